// The browser test's look into the keyring, as the signed-in user could:
// prints the account token that a data folder's "acct_tok" holds, so the
// test can search every file for it. Usage: signin_peek DATA_DIR
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "platform/secrets.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(std::string(argv[1]) + "/config.json");
  auto cfg = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!cfg.is_object() || !cfg.contains("acct_tok")) return 1;
  std::string sealed;
  if (!yarvo::base64Decode(cfg["acct_tok"].get<std::string>(), sealed)) return 1;
  auto r = yarvo::newSecretStore(argv[1])->unprotect(sealed);
  if (r.err) {
    std::fprintf(stderr, "peek: %s\n", r.err.message().c_str());
    return 1;
  }
  std::printf("%s\n", r.value.c_str());
  return 0;
}
