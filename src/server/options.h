#pragma once
// yarvo-server's command line, in the program's single-dash style
// ("-listen 127.0.0.1:7480" or "-listen=127.0.0.1:7480"), read by
// codec/cmdline.h; unlike the program's, a word that is no option is refused
// ("unexpected argument"). The OpenID client
// secret is never an option (it would show in the process list): it comes
// from YARVO_OIDC_SECRET.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/limits.h"

namespace yarvo::server {

struct serverOptions {
  std::string listen = "127.0.0.1:7480";
  std::string data;       // default: defaultServerData()
  std::string publicURL;  // default: from -listen and TLS
  std::string db;         // default: sqlite:DATA/yarvo-server.db
  std::string keyFile;    // seals TOTP seeds; default: DATA/yarvo-server.key
  std::string tlsCert, tlsKey;
  std::string issuer = "https://accounts.google.com";
  std::string clientID;   // none: no OpenID sign-in
  std::string oidcName;   // the button's "Sign in with NAME"; default from the issuer's host
  // The server's own accounts; on by default when there is no client ID.
  bool localAccounts = false;
  bool openSignup = false;  // anyone may make an account of those on the sign-in page
  int signupsPerDay = 20;   // ... this many in 24 hours, server-wide
  std::vector<cidr> trusted;
  std::string relayKeys;  // file of relay keys, one a line; none: only signed-in PCs register
  std::string roomDomain;  // lower case; rooms at ROOM.DOMAIN (scheme of publicURL); none: /r/p/ROOM/, keys only
  std::string stun;  // default: port 3478 on the listen host; "off" for none
  bool stunGiven = false;  // the default is best effort: a taken port is logged, not fatal
  int stunRate = 20;       // STUN answers a second per source block (IPv4 /24, IPv6 /48)
  // The phone relay's rooms, per owner (an account or a relay key).
  int roomsOnline = 8;
  int roomsClaimed = 50;
  int roomsUnusedDays = 180;
  // The front's and the phone relay's bounds on what a client may hold.
  std::chrono::milliseconds headTime{10000};  // a whole request head
  std::chrono::milliseconds bodyGap{10000};   // a relayed body's next byte
  std::uint64_t bodyRate = 64 * 1024;         // a relayed body's bytes a minute, on average
  std::uint64_t bodyFree = 16 * 1024;         // ... after its first bytes
  std::uint64_t roomStreams = 256, keptStreams = 128, groupStreams = 16, blockStreams = 64;
  std::uint64_t addressConns = 64;  // open phone connections per address group
  std::uint64_t maxConns = 0;       // 0: the descriptor limit less connReserve
  std::uint64_t connReserve = 256;

  // The coordination service and its packet relay.
  std::int64_t relayQueueBytes = 1 << 20;  // what waits for one relay receiver
  std::int64_t relayQueueFrames = 512;
  std::int64_t relayWriteSeconds = 10;     // a relay write without progress ends the connection
  std::int64_t accountNodes = 100;         // nodes per account
  std::int64_t accountNewKeys = 20;        // new node keys per account per hour
  std::int64_t signinFinishes = 10;        // sign-ins completed per address group per minute
  std::int64_t addressHoldDays = 30;       // a removed node's address waits for its name
  std::int64_t addressTries = 16;          // random address indexes a registration tries
  std::int64_t nodeLookups = 60;           // per node per minute
  std::int64_t accountLookups = 300;       // per account per minute
  std::int64_t lookupConfirmSeconds = 60;  // a looked-up pair without a handshake ends
};

struct parsedServerArgs {
  serverOptions o;
  int exit = -1;    // >= 0: end with this status after printing out / err
  std::string out;  // for standard output (-h)
  std::string err;  // for standard error
};

std::string serverUsage();
std::string defaultServerData();
// "Google" for https://accounts.google.com: the name of the issuer host's
// domain, capitalised; the host itself when it is an address or one word.
std::string issuerName(const std::string& issuer);
// Fills in the defaults that depend on other options.
parsedServerArgs parseServerOptions(const std::vector<std::string>& args);

}  // namespace yarvo::server
