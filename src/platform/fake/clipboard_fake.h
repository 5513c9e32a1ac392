#pragma once
// An in-memory clipboard for tests. It keeps the localClipboard contract
// (writes cut at the first zero character and count as a change), and lets a
// test play the other programs on the desktop: copy a text or an image, make
// the clipboard unreadable or unwritable, or step in during a read.
#include <functional>
#include <mutex>

#include "platform/clipboard.h"

namespace yarvo {

class fakeClipboard : public localClipboard {
 public:
  std::uint32_t seq() override;
  std::optional<std::string> readClip() override;
  bool writeClip(std::string_view text) override;

  // Another program copies text (or something that is not text).
  void copyText(std::string text);
  void copyImage();
  // What is on the clipboard now; nullopt when it holds no text.
  std::optional<std::string> current();
  int writes();

  void failReads(bool on);
  void failWrites(bool on);
  // Runs inside every readClip after the text was taken and outside the
  // fake's lock, so a test can land another write while a read is under way.
  void duringRead(std::function<void()> f);
  // How often seq() was asked: a watcher asks once per tick, so tests wait
  // for ticks instead of for wall-clock time.
  int seqCalls();

 private:
  std::mutex mu_;
  std::uint32_t seq_ = 1;
  std::optional<std::string> text_;
  int writes_ = 0;
  bool failReads_ = false;
  bool failWrites_ = false;
  int seqCalls_ = 0;
  std::function<void()> duringRead_;
};

}  // namespace yarvo
