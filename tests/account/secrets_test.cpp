// The Linux secret store against a real Secret Service: gnome-keyring in a
// private D-Bus session that keyring.sh starts around this program.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "fixture.h"
#include "platform/secrets.h"

namespace yarvo::test {
namespace {

const std::string kTok(64, 't');

bool lockDefault() {
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &e);
  if (!svc) return false;
  SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
  bool ok = false;
  if (c) {
    GList* objs = g_list_append(nullptr, c);
    ok = secret_service_lock_sync(svc, objs, nullptr, nullptr, &e) > 0;
    g_list_free(objs);
    g_object_unref(c);
  }
  if (e) g_error_free(e);
  g_object_unref(svc);
  return ok;
}

TEST(Keyring, SealsPerDataFolder) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through keyring.sh";
  tmpFolder a, b;
  auto sa = newSecretStore(a.path), sb = newSecretStore(b.path);
  auto sealed = sa->protect(kTok);
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  EXPECT_EQ(sealed.value.find(kTok), std::string::npos);
  EXPECT_EQ(sa->unprotect(sealed.value).value, kTok);
  // Sealing again keeps the folder's key: the first blob still opens.
  auto again = sa->protect(kTok);
  EXPECT_NE(again.value, sealed.value);
  EXPECT_EQ(newSecretStore(a.path + "/.")->unprotect(sealed.value).value, kTok);

  // Another folder has a key of its own: the blob does not open there.
  ASSERT_FALSE(sb->protect("other").err);
  auto wrong = sb->unprotect(sealed.value);
  EXPECT_TRUE(wrong.err);
  EXPECT_FALSE(wrong.unavailable);
  // Nor does a changed blob, or one whose folder has no key at all.
  std::string bent = sealed.value;
  bent[bent.size() / 2] ^= 1;
  EXPECT_FALSE(sa->unprotect(bent).unavailable);
  EXPECT_TRUE(sa->unprotect(bent).err);
  tmpFolder c;
  auto none = newSecretStore(c.path)->unprotect(sealed.value);
  EXPECT_TRUE(none.err);
  EXPECT_FALSE(none.unavailable);
  EXPECT_EQ(sa->protect("").err.message(), "empty");

  // A locked keyring is "not now": neither call is a verdict on the blob.
  ASSERT_TRUE(lockDefault());
  auto locked = sa->unprotect(sealed.value);
  EXPECT_TRUE(locked.err && locked.unavailable) << locked.err.message();
  EXPECT_TRUE(newSecretStore(c.path)->protect(kTok).unavailable);
  EXPECT_TRUE(newSecretStore(c.path)->unprotect(sealed.value).unavailable);
}

TEST(Keyring, NoSessionBusIsUnavailable) {
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string rt = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  tmpFolder a;
  auto r = newSecretStore(a.path)->protect(kTok);
  EXPECT_TRUE(r.err && r.unavailable);
  if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
}

}  // namespace
}  // namespace yarvo::test
