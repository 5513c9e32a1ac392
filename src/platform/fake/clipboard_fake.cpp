#include "platform/fake/clipboard_fake.h"

namespace yarvo {

std::uint32_t fakeClipboard::seq() {
  std::lock_guard lk(mu_);
  ++seqCalls_;
  return seq_;
}

std::optional<std::string> fakeClipboard::readClip() {
  std::function<void()> hook;
  std::optional<std::string> got;
  {
    std::lock_guard lk(mu_);
    if (failReads_) return std::nullopt;
    got = text_;
    hook = duringRead_;
  }
  if (hook) hook();
  return got;
}

bool fakeClipboard::writeClip(std::string_view text) {
  std::lock_guard lk(mu_);
  if (failWrites_) return false;
  text_ = std::string(text.substr(0, text.find('\0')));
  ++seq_;
  ++writes_;
  return true;
}

void fakeClipboard::copyText(std::string text) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  ++seq_;
}

void fakeClipboard::copyImage() {
  std::lock_guard lk(mu_);
  text_.reset();
  ++seq_;
}

std::optional<std::string> fakeClipboard::current() {
  std::lock_guard lk(mu_);
  return text_;
}

int fakeClipboard::seqCalls() {
  std::lock_guard lk(mu_);
  return seqCalls_;
}

int fakeClipboard::writes() {
  std::lock_guard lk(mu_);
  return writes_;
}

void fakeClipboard::failReads(bool on) {
  std::lock_guard lk(mu_);
  failReads_ = on;
}

void fakeClipboard::failWrites(bool on) {
  std::lock_guard lk(mu_);
  failWrites_ = on;
}

void fakeClipboard::duringRead(std::function<void()> f) {
  std::lock_guard lk(mu_);
  duringRead_ = std::move(f);
}

}  // namespace yarvo
