#pragma once
// mac1, mac2 and the cookie reply: the handshake's defence against floods.
//
// mac1 proves the sender knows our public key and costs one keyed hash to
// check, so a message with a bad mac1 costs nothing else. Under load a
// handshake message must also carry mac2, made with a cookie we handed to
// its source address; one without it gets a cookie reply and no DH.
//
// Not thread-safe: the device owns one CookieChecker and one CookieMaker per
// peer and uses them from its own executor.
#include <array>
#include <cstdint>
#include <optional>

#include "overlay/wg/crypto.h"
#include "overlay/wg/messages.h"
#include "task/task.h"

namespace yarvo::overlay {

// The responder's side: checks MACs of incoming handshake messages and
// makes cookie replies. The cookie secret changes every lifetime.
class CookieChecker {
 public:
  CookieChecker(const Key32& ourMac1Key, const Key32& ourCookieKey, Clock::duration secretLifetime);

  // msg is a whole initiation or response; macAt is where its mac1 starts.
  bool checkMac1(Bytes msg, std::size_t macAt) const;
  bool checkMac2(Bytes msg, std::size_t macAt, Bytes source, Clock::time_point now);
  CookieReply makeReply(Bytes msg, std::size_t macAt, std::uint32_t receiver, Bytes source, Clock::time_point now);

 private:
  Mac16 cookieFor(Bytes source, Clock::time_point now);

  Key32 mac1Key_, cookieKey_;
  Clock::duration lifetime_;
  SecretKey secret_;
  Clock::time_point secretMade_{};
  bool haveSecret_ = false;
};

// The initiator's side, one per peer: puts mac1 and mac2 on outgoing
// messages and takes in the cookie replies that answer them.
class CookieMaker {
 public:
  CookieMaker(const Key32& peerMac1Key, const Key32& peerCookieKey, Clock::duration cookieLifetime);

  // Writes mac1 and, with a fresh cookie, mac2 into msg.
  void addMacs(MutBytes msg, std::size_t macAt, Clock::time_point now);
  // A reply is taken only for the last message we sent with a mac1, once.
  bool consumeReply(const CookieReply& r, Clock::time_point now);
  bool haveCookie(Clock::time_point now) const;

 private:
  Key32 mac1Key_, cookieKey_;
  Clock::duration lifetime_;
  Secret<16> cookie_;
  Clock::time_point cookieTime_{};
  bool haveCookie_ = false;
  Mac16 lastMac1_{};
  bool lastMac1Valid_ = false;
};

// The bytes that name a source for cookies and rate limits: the address and
// the port, as the paper's "IP address and UDP port" of the sender.
std::array<std::uint8_t, 18> sourceBytes(const asio::ip::udp::endpoint& ep);

}  // namespace yarvo::overlay
