#pragma once
// The screen stream's decisions, kept apart from its I/O so they can be
// checked case by case: when a sharp refresh is due, how an update's size
// moves the quiet count, and how an acknowledgement's round trip steers the
// JPEG quality.
#include <chrono>
#include <cstddef>

namespace yarvo {

struct streamRules {
  std::size_t largeUpdate = 20480;   // counts as activity; can mark the stream degraded
  int degradedBelow = 60;            // a large update below this quality is degraded
  int quietBeforeSharp = 10;         // quiet cycles before a sharp refresh
  int sharpQuality = 80;
  std::size_t steerAbove = 40960;    // only updates larger than this steer quality
  std::chrono::milliseconds slowAck{300};
  std::chrono::milliseconds fastAck{120};
  int minQuality = 35;
  int maxQuality = 70;
  int slowStep = 10;
  int fastStep = 5;
};

struct streamState {
  bool full = true;  // the next grab sends every tile
  int quiet = 0;     // cycles in a row with an update under largeUpdate
  bool degraded = false;

  bool sharpDue(const streamRules& r) const { return degraded && quiet >= r.quietBeforeSharp && !full; }

  // After a grab that produced `size` bytes at `quality`.
  void afterGrab(const streamRules& r, std::size_t size, int quality, bool sharp) {
    if (sharp) {
      quiet = 0;
      degraded = false;
    } else if (size >= r.largeUpdate) {
      quiet = 0;
      if (quality < r.degradedBelow) degraded = true;
    } else {
      quiet++;
    }
  }
};

// An idle stream that follows the screen's change signal sleeps instead of
// grabbing empty cycles. So that the sharp refresh still comes after the
// same quiet time, the sleep counts as the empty cycles a polling loop would
// have run in it: one every `pace` from `from`, the earliest moment the next
// cycle could have started.
struct idleSpan {
  std::chrono::steady_clock::time_point from;
  std::chrono::steady_clock::duration pace;

  int quietBy(std::chrono::steady_clock::time_point now) const {
    return now <= from ? 0 : static_cast<int>((now - from) / pace);
  }
  // When the quiet count, `quiet` at the start of the sleep, reaches the
  // sharp refresh of a degraded stream; max() when no refresh waits.
  std::chrono::steady_clock::time_point sharpAt(const streamRules& r, bool degraded, int quiet) const {
    if (!degraded) return std::chrono::steady_clock::time_point::max();
    return quiet >= r.quietBeforeSharp ? from : from + (r.quietBeforeSharp - quiet) * pace;
  }
};

// The quality to store after an acknowledged update; `current` when the
// update does not steer.
inline int steerQuality(const streamRules& r, int grabQuality, int current, std::size_t size,
                        std::chrono::steady_clock::duration roundTrip, bool sharp) {
  if (sharp || size <= r.steerAbove) return current;
  if (roundTrip > r.slowAck) return grabQuality - r.slowStep < r.minQuality ? r.minQuality : grabQuality - r.slowStep;
  if (roundTrip < r.fastAck) return grabQuality + r.fastStep > r.maxQuality ? r.maxQuality : grabQuality + r.fastStep;
  return current;
}

}  // namespace yarvo
