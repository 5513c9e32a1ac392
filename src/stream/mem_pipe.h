#pragma once
// Two connected in-memory streams, for running sessions without sockets
// (tests, the fuzz target, benchmarks). Bytes written to one end are read
// from the other; close() on either end ends both directions.
#include <utility>

#include "stream/stream.h"

namespace yarvo {

std::pair<StreamPtr, StreamPtr> memPipe(Executor ex, std::string addrA = "mem:1", std::string addrB = "mem:2");

}  // namespace yarvo
