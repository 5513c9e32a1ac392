// The Windows store: the data-protection API for the current user, no
// description, no extra entropy, never a prompt. The key is the user's own,
// so a folder copied to another user or PC does not open there; the data
// folder plays no part.
#include <windows.h>
#include <dpapi.h>

#include "platform/secrets.h"

namespace yarvo {

namespace {

sealResult dpapi(std::string_view in, bool protect) {
  if (in.empty()) return {{}, Error::of("empty"), false};
  DATA_BLOB src{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect ? CryptProtectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    DWORD code = GetLastError();
    return {{}, Error::of((protect ? "CryptProtectData: error " : "CryptUnprotectData: error ") + std::to_string(code)),
            false};
  }
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return {std::move(bytes), Error::none(), false};
}

class dpapiStore final : public secretStore {
 public:
  sealResult protect(std::string_view plain) override { return dpapi(plain, true); }
  sealResult unprotect(std::string_view sealed) override { return dpapi(sealed, false); }
};

}  // namespace

std::shared_ptr<secretStore> newSecretStore(const std::string&) { return std::make_shared<dpapiStore>(); }

}  // namespace yarvo
