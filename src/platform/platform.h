#pragma once
// The platform pieces a session needs, handed down from start-up (the real
// backend) or from a test (the fakes). Plain references to objects that
// outlive every session; each seam's own header gives its threading rules.
#include <functional>
#include <memory>

namespace yarvo {

class Screen;
class InputSink;
class localClipboard;

struct Platform {
  Screen* screen = nullptr;
  InputSink* input = nullptr;
  std::shared_ptr<localClipboard> clipboard;
  // The system's information beep, for a viewer asking to be let in.
  std::function<void()> beep;
};

}  // namespace yarvo
