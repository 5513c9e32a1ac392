#pragma once
// A small process-wide pool for the capturer's CPU work (tile hashing and
// JPEG encoding), separate from the blocking pool so that a grab running
// there never waits behind its own helpers.
#include <functional>

namespace yarvo {

// Runs job(0) .. job(n - 1), spread over the calling thread and up to
// `helpers` pool threads; returns when every job has finished. Jobs must
// touch disjoint data.
void parallelFor(int n, int helpers, const std::function<void(int)>& job);

// How many pool threads parallelFor can use at most.
int poolHelpers();

}  // namespace yarvo
