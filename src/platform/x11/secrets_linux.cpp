// The Linux store: AES-256-GCM through OpenSSL under a random 32-byte key
// that lives in the Secret Service (gnome-keyring, KWallet's bridge, ...).
// The sealed bytes are a version byte, a 12-byte nonce, the ciphertext and
// the 16-byte tag. The keyring is never asked to unlock: a prompt could
// hang start-up on a PC nobody is sitting at, and a locked keyring only
// means "not now", never "forget the sign-in".
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "codec/codec.h"
#include "platform/secrets.h"

namespace yarvo {

namespace {

// Seals and opens a short secret with a key kept in the desktop keyring, one key per data folder.
// protect and unprotect each connect to the keyring afresh and look the key up by folder; nothing
// but the folder string is kept between calls. protect makes and saves a key when none is found,
// then encrypts, while unprotect never creates one, since a new key could not open old bytes.
// Failures carry a flag that separates a keyring which cannot answer now from a definite failure.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
// Authenticated along with the ciphertext but not stored in it, so seal and open must feed in the
// same text: changing it makes every secret sealed earlier fail to open.
constexpr std::string_view kAAD = "yarvo account token";

const SecretSchema* keySchema() {
  // With no flags set, libsecret matches on the schema name as well as the folder attribute, so
  // renaming either would hide keys already stored. The null entry ends the attribute list.
  static const SecretSchema s = {"net.yarvo.AccountKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The flag says whose failure it is: true means the keyring could not be reached or used now and a
// later try may work, false means this attempt's answer is final.
sealResult fail(std::string why, bool unavailable) { return {{}, Error::of(std::move(why)), unavailable}; }

// Without a session bus address GLib would try to launch a bus of its own;
// a keyring that is not running is simply not there.
bool busKnown() {
  // A variable that is set but empty counts as unset, and the socket in the runtime directory is
  // tried next.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return false;
  struct stat st{};
  return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Takes over e and frees it, so callers must not touch it afterwards. A null e still yields a
// message.
std::string gerrorText(GError* e, const char* what) {
  std::string t = std::string(what) + ": " + (e && e->message ? e->message : "unknown error");
  if (e) g_error_free(e);
  return t;
}

// Owns one GObject reference and drops it at scope exit, which covers the early returns. Pass it
// by reference: a copy would unref the same object twice.
template <class T>
struct gobj {
  T* p = nullptr;
  ~gobj() {
    if (p) g_object_unref(p);
  }
};

// Three outcomes: found with a key, not found with err empty, or err set. Check err first, because
// only a clean "not found" may lead to a new key.
struct keyLookup {
  std::string key;  // 32 bytes when found
  bool found = false;
  sealResult err;  // set when the keyring could not answer
};

class secretServiceStore final : public secretStore {
 public:
  explicit secretServiceStore(std::string folder) : folder_(std::move(folder)) {}

  sealResult protect(std::string_view plain) override {
    if (plain.empty()) return fail("empty", false);
    gobj<SecretService> svc;
    if (auto bad = connect(svc)) return *bad;
    auto k = lookup(svc.p);
    if (k.err.err) return k.err;
    if (!k.found) {
      auto made = store(svc.p);
      if (made.err) return made;
      // store hands back the raw key in the value field, not sealed bytes.
      k.key = std::move(made.value);
    }
    return seal(k.key, plain);
  }

  sealResult unprotect(std::string_view sealed) override {
    if (sealed.empty()) return fail("empty", false);
    gobj<SecretService> svc;
    if (auto bad = connect(svc)) return *bad;
    auto k = lookup(svc.p);
    if (k.err.err) return k.err;
    if (!k.found) {
      // A locked default collection may simply be hiding the key.
      if (auto locked = defaultLocked(svc.p)) return *locked;
      return fail("no key for this data folder in the keyring", false);
    }
    return open(k.key, sealed);
  }

 private:
  // The table borrows both strings and has no free functions, so it must not outlive this store.
  // The caller unrefs it.
  GHashTable* attrs() {
    GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(a, const_cast<char*>("folder"), const_cast<char*>(folder_.c_str()));
    return a;
  }

  std::optional<sealResult> connect(gobj<SecretService>& svc) {
    if (!busKnown()) return fail("no session bus", true);
    GError* e = nullptr;
    svc.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!svc.p) return fail(gerrorText(e, "secret service"), true);
    return std::nullopt;
  }

  keyLookup lookup(SecretService* svc) {
    keyLookup out;
    GError* e = nullptr;
    GHashTable* a = attrs();
    // No unlock flag is passed, so a locked item comes back still locked, without its secret.
    GList* items = secret_service_search_sync(svc, keySchema(), a, SECRET_SEARCH_LOAD_SECRETS, nullptr, &e);
    g_hash_table_unref(a);
    if (e) {
      out.err = fail(gerrorText(e, "keyring search"), true);
      return out;
    }
    bool locked = false;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (out.found) continue;
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* v = secret_item_get_secret(item);
      if (!v) continue;
      gsize n = 0;
      const gchar* text = secret_value_get(v, &n);
      std::string hex(text, n);
      std::string key;
      // The key is kept as text: 32 bytes make 64 lowercase hex digits. Anything else is passed
      // over as if absent, and protect then goes on to store a new key.
      if (isLowerHex(hex, 2 * kKeyBytes) && hexDecode(hex, key)) {
        out.key = std::move(key);
        out.found = true;
      }
      secret_value_unref(v);
    }
    g_list_free_full(items, g_object_unref);
    // Reporting "not found" here would let protect make a second key, leaving secrets sealed under
    // the locked one unreadable.
    if (!out.found && locked) out.err = fail("the keyring is locked", true);
    return out;
  }

  std::optional<sealResult> defaultLocked(SecretService* svc) {
    GError* e = nullptr;
    gobj<SecretCollection> c;
    c.p = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    // A null collection without an error means no default is set; that is not a lock, so the
    // caller goes on to report a missing key.
    if (e) return fail(gerrorText(e, "keyring"), true);
    if (c.p && secret_collection_get_locked(c.p)) return fail("the keyring is locked", true);
    return std::nullopt;
  }

  sealResult store(SecretService* svc) {
    GError* e = nullptr;
    gobj<SecretCollection> c;
    c.p = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    if (e) return fail(gerrorText(e, "keyring"), true);
    if (!c.p) return fail("the keyring has no default collection", true);
    if (secret_collection_get_locked(c.p)) return fail("the keyring is locked", true);
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
      return fail("no random bytes", false);
    std::string hex = hexEncode(key);
    SecretValue* v = secret_value_new(hex.c_str(), static_cast<gssize>(hex.size()), "text/plain");
    // The secret value holds its own copy of the text, so this one can be wiped at once.
    OPENSSL_cleanse(hex.data(), hex.size());
    GHashTable* a = attrs();
    std::string label = "Yarvo account key (" + folder_ + ")";
    gobj<SecretItem> item;
    item.p = secret_item_create_sync(c.p, keySchema(), a, label.c_str(), v, SECRET_ITEM_CREATE_REPLACE, nullptr, &e);
    g_hash_table_unref(a);
    secret_value_unref(v);
    // The key is returned only once the keyring has accepted it; otherwise something could be
    // sealed under a key that is lost on exit.
    if (!item.p) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail(gerrorText(e, "keyring store"), true);
    }
    return {std::move(key), Error::none(), false};
  }

  static sealResult seal(const std::string& key, std::string_view plain) {
    // GCM ciphertext is as long as its input: 20 plain bytes give 1 + 12 + 20 + 16 = 49, with
    // ciphertext from offset 13 and the tag from 33.
    std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = kVersion;
    // Fresh for each call, because repeating a nonce under the same key breaks GCM.
    if (RAND_bytes(o + 1, kNonceBytes) != 1) return fail("no random bytes", false);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The order matters: cipher, nonce length, key and nonce, then the extra text (null output),
    // the data, and the tag only after the final step. The chain stops at the first failure,
    // including a null context.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), o + 1) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                                static_cast<int>(kAAD.size())) == 1 &&
              EVP_EncryptUpdate(ctx, o + 1 + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, o + 1 + kNonceBytes + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + 1 + kNonceBytes + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return fail("encryption failed", false);
    return {std::move(out), Error::none(), false};
  }

  static sealResult open(const std::string& key, std::string_view sealed) {
    // The shortest accepted input is 29 bytes, which also keeps the subtraction for n from
    // wrapping below zero.
    if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kVersion)
      return fail("the saved bytes are not a sealed secret", false);
    auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
    std::size_t n = sealed.size() - 1 - kNonceBytes - kTagBytes;
    std::string out(n, '\0');
    unsigned char tag[kTagBytes];
    std::memcpy(tag, s + 1 + kNonceBytes + n, kTagBytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Mirrors seal, except that the tag is set before the final step, which is where it is
    // checked. Until that succeeds, out holds unverified plaintext.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), s + 1) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                                static_cast<int>(kAAD.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, s + 1 + kNonceBytes,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      // Wrong key, altered bytes or a failed call all end here, and whatever was decrypted is
      // wiped rather than returned.
      OPENSSL_cleanse(out.data(), out.size());
      return fail("the saved bytes do not open with this PC's key", false);
    }
    return {std::move(out), Error::none(), false};
  }

  // Part of the key's identity in the keyring: the same folder spelled differently would look up a
  // different key.
  const std::string folder_;
};

}  // namespace

// Resolves relative paths and symlinks so that different routes to one folder share a key. Parts
// that do not exist yet are allowed; if resolving fails, the path is used as given.
std::shared_ptr<secretStore> newSecretStore(const std::string& dataDir) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDir, ec), ec);
  return std::make_shared<secretServiceStore>(ec ? dataDir : real.string());
}

}  // namespace yarvo
