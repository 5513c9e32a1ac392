#include "platform/fake/input_fake.h"

namespace yarvo {

void FakeInput::moveTo(int x, int y) {
  std::lock_guard lk(mu_);
  calls_.push_back({.kind = Call::move, .x = x, .y = y});
}

void FakeInput::button(MouseButton b, bool down) {
  std::lock_guard lk(mu_);
  calls_.push_back({.kind = Call::button, .btn = b, .down = down});
}

void FakeInput::wheel(int amount) {
  std::lock_guard lk(mu_);
  calls_.push_back({.kind = Call::wheel, .amount = amount});
}

std::uint16_t FakeInput::scanCode(std::uint16_t vk) {
  std::lock_guard lk(mu_);
  auto it = scans_.find(vk);
  return it == scans_.end() ? 0 : it->second;
}

void FakeInput::key(std::uint16_t vk, std::uint16_t scan, bool extended, bool up) {
  std::lock_guard lk(mu_);
  calls_.push_back({.kind = Call::key, .vk = vk, .scan = scan, .extended = extended, .up = up});
}

void FakeInput::setScanCode(std::uint16_t vk, std::uint16_t scan) {
  std::lock_guard lk(mu_);
  scans_[vk] = scan;
}

std::vector<FakeInput::Call> FakeInput::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeInput::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace yarvo
