#pragma once
// The local clipboard, Unicode text only.
//
// Contract:
//  - One object per process stands for the desktop's clipboard; sessions share
//    it through a shared_ptr. Every method is safe from any thread.
//  - seq() never blocks and makes no round trip: it is a counter that changes
//    whenever the clipboard's content changes, by any program, ourselves
//    included. Only "changed or not" carries meaning, never the value.
//  - readClip() and writeClip() may block for up to the read time-out (the
//    other program has to answer, or the clipboard is locked), so tasks call
//    them through offload(), never on the I/O threads.
//  - readClip(): the clipboard's text as UTF-8, or nullopt when it holds no
//    text (an image, files), could not be read in time, or is larger than the
//    backend reads. An empty text is a successful read. Text from other
//    programs is cut at its first zero character, and invalid sequences
//    become U+FFFD, so callers always get valid UTF-8.
//  - writeClip(text): puts the text on the clipboard, cut at its first zero
//    character (invalid UTF-8 becomes U+FFFD); false when it could not. When
//    it returns true, seq() already counts the change it caused, so a caller
//    that takes seq() right afterwards will not see its own write as new.
//  - Destroying the object stops its worker, if any, and gives up what it
//    owns: on X11 the text we put there goes away with us, as with any X
//    client that quits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo {

class localClipboard {
 public:
  virtual ~localClipboard() = default;
  virtual std::uint32_t seq() = 0;
  virtual std::optional<std::string> readClip() = 0;
  virtual bool writeClip(std::string_view text) = 0;
};

struct clipboardOptions {
  // How long one step of a read may wait for the other program (X11: the
  // owner's answer and each piece of a large text).
  std::chrono::milliseconds readTimeout{1000};
  // Texts larger than this are not read (the peer would refuse them anyway).
  std::size_t maxRead = 4 * 1024 * 1024;
  // Largest piece sent in one go when serving a text; 0 lets the backend pick
  // from what the display server accepts. Larger texts go in pieces (X11 INCR).
  std::size_t chunk = 0;
  // A piecewise transfer whose reader went quiet this long is dropped.
  std::chrono::milliseconds serveTimeout{5000};
};

// The platform's clipboard. display names the X display (empty: $DISPLAY);
// other platforms ignore it.
Result<std::shared_ptr<localClipboard>> newClipboard(const std::string& display = "",
                                                      clipboardOptions opt = {});

}  // namespace yarvo
