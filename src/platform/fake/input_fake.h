#pragma once
// An input sink that only records, for tests of the code above the seam.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/input.h"

namespace yarvo {

class FakeInput : public InputSink {
 public:
  struct Call {
    enum Kind { move, button, wheel, key } kind;
    int x = 0, y = 0;           // move
    MouseButton btn{};          // button
    bool down = false;          // button
    int amount = 0;             // wheel
    std::uint16_t vk = 0, scan = 0;
    bool extended = false, up = false;  // key
    bool operator==(const Call&) const = default;
  };

  void moveTo(int x, int y) override;
  void button(MouseButton b, bool down) override;
  void wheel(int amount) override;
  std::uint16_t scanCode(std::uint16_t vk) override;
  void key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) override;

  // The scan code scanCode() reports for vk; unknown keys report 0.
  void setScanCode(std::uint16_t vk, std::uint16_t scan);

  std::vector<Call> calls() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::uint16_t, std::uint16_t> scans_;
};

}  // namespace yarvo
