#include "overlay/wg/cookie.h"

#include <cstring>

namespace yarvo::overlay {

CookieChecker::CookieChecker(const Key32& ourMac1Key, const Key32& ourCookieKey, Clock::duration secretLifetime)
    : mac1Key_(ourMac1Key), cookieKey_(ourCookieKey), lifetime_(secretLifetime) {}

bool CookieChecker::checkMac1(Bytes msg, std::size_t macAt) const {
  Mac16 want = mac(mac1Key_, msg.first(macAt));
  return ctEqual(want, msg.subspan(macAt, 16));
}

Mac16 CookieChecker::cookieFor(Bytes source, Clock::time_point now) {
  if (!haveSecret_ || now - secretMade_ >= lifetime_) {
    randomBytes(secret_);
    secretMade_ = now;
    haveSecret_ = true;
  }
  return mac(secret_, source);
}

bool CookieChecker::checkMac2(Bytes msg, std::size_t macAt, Bytes source, Clock::time_point now) {
  Secret<16> cookie;
  Mac16 c = cookieFor(source, now);
  std::memcpy(cookie.data(), c.data(), 16);
  wipe(c.data(), 16);
  Mac16 want = mac(cookie, msg.first(macAt + 16));
  return ctEqual(want, msg.subspan(macAt + 16, 16));
}

CookieReply CookieChecker::makeReply(Bytes msg, std::size_t macAt, std::uint32_t receiver, Bytes source,
                                     Clock::time_point now) {
  CookieReply r;
  r.receiver = receiver;
  randomBytes(r.nonce);
  Secret<16> cookie;
  Mac16 c = cookieFor(source, now);
  std::memcpy(cookie.data(), c.data(), 16);
  wipe(c.data(), 16);
  xaeadSeal(cookieKey_, r.nonce, cookie, msg.subspan(macAt, 16), r.encCookie);
  return r;
}

CookieMaker::CookieMaker(const Key32& peerMac1Key, const Key32& peerCookieKey, Clock::duration cookieLifetime)
    : mac1Key_(peerMac1Key), cookieKey_(peerCookieKey), lifetime_(cookieLifetime) {}

bool CookieMaker::haveCookie(Clock::time_point now) const { return haveCookie_ && now - cookieTime_ < lifetime_; }

void CookieMaker::addMacs(MutBytes msg, std::size_t macAt, Clock::time_point now) {
  lastMac1_ = mac(mac1Key_, msg.first(macAt));
  lastMac1Valid_ = true;
  std::memcpy(msg.data() + macAt, lastMac1_.data(), 16);
  Mac16 m2{};
  if (haveCookie(now)) m2 = mac(cookie_, msg.first(macAt + 16));
  std::memcpy(msg.data() + macAt + 16, m2.data(), 16);
}

bool CookieMaker::consumeReply(const CookieReply& r, Clock::time_point now) {
  if (!lastMac1Valid_) return false;
  Secret<16> cookie;
  if (!xaeadOpen(cookieKey_, r.nonce, r.encCookie, lastMac1_, cookie)) return false;
  cookie_ = cookie;
  cookieTime_ = now;
  haveCookie_ = true;
  // One reply per message: a captured reply cannot be fed back later.
  lastMac1Valid_ = false;
  return true;
}

std::array<std::uint8_t, 18> sourceBytes(const asio::ip::udp::endpoint& ep) {
  std::array<std::uint8_t, 18> b{};
  auto a = ep.address();
  if (a.is_v4()) {
    auto v = a.to_v4().to_bytes();
    std::memcpy(b.data(), v.data(), 4);
  } else {
    auto v = a.to_v6().to_bytes();
    std::memcpy(b.data(), v.data(), 16);
  }
  b[16] = static_cast<std::uint8_t>(ep.port() >> 8);
  b[17] = static_cast<std::uint8_t>(ep.port());
  return b;
}

}  // namespace yarvo::overlay
