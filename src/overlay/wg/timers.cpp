#include "overlay/wg/timers.h"

namespace yarvo::overlay {

TimerActions decideTimers(const PeerTimes& t, Clock::time_point now, const WgTimings& w) {
  TimerActions a;
  if (t.attemptStarted && t.lastInitiation) {
    if (now - *t.lastInitiation >= w.rekeyTimeout + t.jitter) {
      if (now - *t.attemptStarted >= w.rekeyAttemptTime)
        a.giveUp = true;
      else
        a.sendInitiation = true;
    }
  } else if (t.sentUnanswered && now - *t.sentUnanswered >= w.keepaliveTimeout + w.rekeyTimeout) {
    // We spoke and heard nothing back: the session may be dead on their side.
    a.sendInitiation = true;
  }
  if (t.receivedUnanswered && now - *t.receivedUnanswered >= w.keepaliveTimeout) a.sendKeepalive = true;
  if (t.persistentKeepalive > Clock::duration::zero() && t.newestKey &&
      (!t.lastSent || now - *t.lastSent >= t.persistentKeepalive))
    a.sendKeepalive = true;
  if (t.newestKey && now - *t.newestKey >= 3 * w.rejectAfterTime) {
    a = TimerActions{};
    a.zeroAllKeys = true;
  }
  return a;
}

bool keyUsable(const KeyUse& k, Clock::time_point now, const WgTimings& w) {
  return now - k.created < w.rejectAfterTime && k.sendCounter < w.rejectAfterMessages;
}

bool rekeyOnSend(const KeyUse& k, Clock::time_point now, const WgTimings& w) {
  if (k.sendCounter >= w.rekeyAfterMessages) return true;
  return k.weInitiated && now - k.created >= w.rekeyAfterTime;
}

bool rekeyOnReceive(const KeyUse& k, Clock::time_point now, const WgTimings& w) {
  return k.weInitiated && now - k.created >= w.rejectAfterTime - w.keepaliveTimeout - w.rekeyTimeout;
}

}  // namespace yarvo::overlay
