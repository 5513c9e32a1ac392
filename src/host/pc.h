#pragma once
// What the host asks of the PC it runs on, and no more: the program's App
// answers, a test or benchmark may hand in its own. Called from the host's
// tasks on any I/O thread; none of these waits on the network.
#include <string>

namespace yarvo {

class hostPC {
 public:
  virtual ~hostPC() = default;
  // This PC's name as the viewer is told it; it may change between calls.
  virtual std::string Name() const = 0;
  // The session password or the fixed one. Slow (a key derivation), so the
  // host calls it on its check pool, never on an I/O thread.
  virtual bool CheckPass(const std::string& pw) const = 0;
  // A desktop notice.
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  // Brings the UI to the front, for a caller waiting at the prompt.
  virtual void Raise() = 0;
  // One more input message from a viewer, for the counter the UI shows.
  virtual void countInput() = 0;
};

}  // namespace yarvo
