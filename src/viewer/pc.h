#pragma once
// What the viewer asks of the PC it runs on, and no more: the program's App
// answers, a test or benchmark may hand in its own. Safe from any thread.
#include <memory>
#include <string>

namespace yarvo {

class network;

class viewerPC {
 public:
  virtual ~viewerPC() = default;
  // This PC's ID (it may change once, at the first registration) and its
  // name (which may change at any time), both sent in the hello.
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // The network to dial through as it is now; null while none is chosen.
  virtual std::shared_ptr<network> Net() const = 0;
};

}  // namespace yarvo
