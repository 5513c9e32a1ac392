#include "platform/fake/secrets_fake.h"

namespace yarvo {

namespace {
constexpr std::string_view kMark = "fake1:";
constexpr unsigned char kMask = 0xa5;

std::string flip(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kMask);
  return out;
}
}  // namespace

sealResult fakeSecretStore::protect(std::string_view plain) {
  ++calls;
  if (plain.empty()) return {{}, Error::of("empty"), false};
  if (unavailable) return {{}, Error::of("the keyring is locked"), true};
  return {std::string(kMark) + flip(plain), Error::none(), false};
}

sealResult fakeSecretStore::unprotect(std::string_view sealed) {
  ++calls;
  if (sealed.empty()) return {{}, Error::of("empty"), false};
  if (unavailable) return {{}, Error::of("the keyring is locked"), true};
  if (broken || sealed.substr(0, kMark.size()) != kMark) return {{}, Error::of("the saved bytes do not open"), false};
  return {flip(sealed.substr(kMark.size())), Error::none(), false};
}

}  // namespace yarvo
