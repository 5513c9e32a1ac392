// The Windows clipboard, Unicode text only (CF_UNICODETEXT). Change
// detection is GetClipboardSequenceNumber: a counter the system bumps on
// every change, ours included, and that costs no round trip.
#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/clipboard.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {
namespace {

// Another program may hold the clipboard open for a moment: 8 tries 25 ms
// apart, about 200 ms in all, then give up.
bool openClip() {
  for (int i = 0; i < 8; ++i) {
    if (::OpenClipboard(nullptr)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class win32Clipboard : public localClipboard {
 public:
  explicit win32Clipboard(clipboardOptions opt) : opt_(opt) {}

  std::uint32_t seq() override { return ::GetClipboardSequenceNumber(); }

  std::optional<std::string> readClip() override {
    if (!openClip()) return std::nullopt;
    std::optional<std::string> out;
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
      SIZE_T size = ::GlobalSize(h);
      if (size >= 2 && size <= opt_.maxRead) {
        if (const auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
          std::size_t units = size / 2;
          std::size_t n = 0;
          while (n < units && p[n] != 0) ++n;  // cut at the first zero unit
          out = win::narrow(std::wstring_view(p, n));
          ::GlobalUnlock(h);
        }
      }
    }
    ::CloseClipboard();
    return out;
  }

  bool writeClip(std::string_view text) override {
    text = text.substr(0, text.find('\0'));
    std::wstring w = win::wide(text);
    w = w.substr(0, w.find(L'\0'));
    std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return false;
    void* p = ::GlobalLock(block);
    if (!p) {
      ::GlobalFree(block);
      return false;
    }
    std::memcpy(p, w.c_str(), bytes);  // with its terminating zero unit
    ::GlobalUnlock(block);
    if (!openClip()) {
      ::GlobalFree(block);
      return false;
    }
    ::EmptyClipboard();
    bool ok = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!ok) ::GlobalFree(block);  // on success the clipboard owns it
    ::CloseClipboard();
    return ok;
  }

 private:
  clipboardOptions opt_;
};

}  // namespace

Result<std::shared_ptr<localClipboard>> newClipboard(const std::string&, clipboardOptions opt) {
  return {std::make_shared<win32Clipboard>(opt), Error::none()};
}

}  // namespace yarvo
