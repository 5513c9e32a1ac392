#pragma once
// A clipboard that counts how often its change counter is read, so a test
// can wait until a watcher has taken its starting point before it copies
// anything (what is there when a session starts is never sent).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/clipboard.h"

namespace yarvo::test {

class watchedClipboard : public localClipboard {
 public:
  explicit watchedClipboard(std::shared_ptr<localClipboard> in) : in_(std::move(in)) {}
  std::uint32_t seq() override {
    reads_++;
    return in_->seq();
  }
  std::optional<std::string> readClip() override { return in_->readClip(); }
  bool writeClip(std::string_view text) override { return in_->writeClip(text); }

  // Waits until the watcher has read the counter twice more from now: its
  // starting point and at least one tick after it.
  bool waitWatched(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    int start = reads_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (reads_ < start + 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reads_ >= start + 2;
  }

 private:
  std::shared_ptr<localClipboard> in_;
  std::atomic<int> reads_{0};
};

}  // namespace yarvo::test
