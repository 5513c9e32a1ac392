#include "server/seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "server/util.h"

namespace yarvo::server {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyText = 2 * kKeyBytes + 1;  // hex and a newline
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr char kVersion = 1;

std::string sysErr() { return std::strerror(errno); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string modeText(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

Result<sealKey> readKey(const std::string& path) {
  Result<sealKey> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      r.err = Error::of("The key file " + path + " is a symbolic link; put the key file itself there.");
    else
      r.err = Error::of("Cannot open the key file " + path + ": " + sysErr() + ".");
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.err = Error::of("The key file " + path + " is not a regular file.");
    return r;
  }
  // Unlike the program's own files, this one is not quietly narrowed: whoever
  // could read it may have copied it already, and the operator should know.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    r.err = Error::of("The key file " + path + " can be read or changed by other users (mode " +
                      modeText(st.st_mode) + "); allow only the server's own user (chmod 600 " + path +
                      ") and, if others may have copied it, reset the TOTP of every account.");
    return r;
  }
  std::string text(kKeyText + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  std::string raw;
  // The newline may be missing in a key an operator wrote by hand.
  auto len = static_cast<std::size_t>(n < 0 ? 0 : n);
  bool good = (len == kKeyText ? text[kKeyText - 1] == '\n' : len == kKeyText - 1) &&
              hexDecode(std::string_view(text.data(), kKeyText - 1), raw) && raw.size() == kKeyBytes;
  wipe(text);
  if (!good) {
    wipe(raw);
    r.err = Error::of("The key file " + path +
                      " is not a yarvo-server key (64 hex digits on one line); restore it from a backup. "
                      "Without it the accounts' TOTP seeds cannot be read.");
    return r;
  }
  r.value = sealKey::fromBytes(raw);
  wipe(raw);
  return r;
}

}  // namespace

std::string sealKeyPath(const std::string& dataDir) { return dataDir + "/yarvo-server.key"; }

Result<sealKey> sealKey::load(const std::string& path, bool mayMake) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return readKey(path);
  Result<sealKey> r;
  if (!mayMake) {
    r.err = Error::of("The key file " + path +
                      " is missing, but the database holds secrets sealed with it; restore it from a backup "
                      "(or reset the TOTP of every account to start without it).");
    return r;
  }
  std::string raw(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no secure random bytes");
  std::string text = hexEncode(raw) + "\n";
  // Written whole under a name of its own and linked into place, so no
  // instance reads half a key, and when two start at once both use the one
  // linked first.
  std::string tmp = path + ".new-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipe(raw);
    wipe(text);
    r.err = Error::of("Cannot make the key file " + path + ": " + sysErr() + ".");
    return r;
  }
  bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  wipe(text);
  ::close(fd);
  int linked = wrote ? ::link(tmp.c_str(), path.c_str()) : -1;
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!wrote || (linked != 0 && linkErr != EEXIST)) {
    wipe(raw);
    errno = linkErr;
    r.err = Error::of("Cannot make the key file " + path + ": " + sysErr() + ".");
    return r;
  }
  if (linked != 0) {
    wipe(raw);
    return readKey(path);
  }
  r.value = fromBytes(raw);
  wipe(raw);
  return r;
}

sealKey sealKey::fromBytes(std::string_view raw) {
  // Separate keys for separate jobs: a MAC handed out never helps against
  // the cipher, and neither use shows the file's key.
  sealKey k;
  k.aes_ = hmacSHA256(raw, "yarvo-server seal aes-256-gcm v1");
  k.mac_ = hmacSHA256(raw, "yarvo-server seal hmac-sha256 v1");
  return k;
}

std::string sealKey::seal(std::string_view plain, std::string_view aad) const {
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  out[0] = kVersion;
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  // A random 96-bit nonce per seal: the few seals an account server makes
  // under one key stay far from the 2^32 where random nonces get risky.
  if (RAND_bytes(nonce, kNonce) != 1) throw std::runtime_error("no secure random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonce);
  int n = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(aes_.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + plain.size()) == 1;
  if (!ok) throw std::runtime_error("aes-256-gcm failed");
  return out;
}

std::optional<std::string> sealKey::open(std::string_view sealed, std::string_view aad) const {
  if (aes_.empty() || sealed.size() < 1 + kNonce + kTag || sealed[0] != kVersion) return std::nullopt;
  std::size_t len = sealed.size() - 1 - kNonce - kTag;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 1);
  const auto* ct = nonce + kNonce;
  std::string tag(sealed.substr(1 + kNonce + len));
  std::string plain(len, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(aes_.data()), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), pt, &n, ct, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), pt + n, &fin) == 1;
  if (!ok) {
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

std::string sealKey::mac(std::string_view data) const { return hmacSHA256(mac_, data); }

namespace {

std::string seedAAD(std::int64_t accountID) { return "yarvo-server totp seed\naccount " + std::to_string(accountID); }

}  // namespace

std::string sealTotpSeed(const sealKey& k, std::int64_t accountID, std::string_view seed) {
  return k.seal(seed, seedAAD(accountID));
}

std::optional<std::string> openTotpSeed(const sealKey& k, std::int64_t accountID, std::string_view sealed) {
  return k.open(sealed, seedAAD(accountID));
}

}  // namespace yarvo::server
