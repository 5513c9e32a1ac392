#pragma once
// The one owner of Xlib's process-wide error handlers, for every X11 backend.
//
// Xlib has a single protocol-error handler and a single I/O-error handler
// for the whole process, and the stock ones end it. So each connection of
// ours joins here with what it does about its own errors, and errors of any
// other connection (GTK's, say) go to the handlers that were there before.
//
// Order: join right after XOpenDisplay; leave before XCloseDisplay, or let
// closeXDisplay do both. Xlib may hand a freed Display's address to the next
// XOpenDisplay, so an entry must be gone before its Display is: otherwise the
// old owner's late leave would strip the new connection's protection.
//
// The callbacks run on the thread whose Xlib call met the error, under the
// registry's lock: keep them to recording and setting flags. None of them
// runs once leaveXErrors has returned.
#include <X11/Xlib.h>

#include <functional>

namespace yarvo {

struct xErrorClient {
  // A protocol error on this connection: true when handled here, false to
  // hand it on to the previous handler. Empty: always handed on.
  std::function<bool(const XErrorEvent&)> onError;
  // The connection broke. Called once; from then on every Xlib call on it
  // fails instead of ending the process.
  std::function<void()> onLost;
};

void joinXErrors(Display* d, xErrorClient c);
void leaveXErrors(Display* d);
// Leaves, then closes; errors that the close itself meets are swallowed.
void closeXDisplay(Display* d);
// Puts our handlers back in front after a toolkit installed its own (GTK
// does when it opens its display), chaining to the toolkit's for the
// connections that are not ours. Without it a protocol error on a capture
// connection would reach the toolkit's handler, which ends the process.
void xErrorsToFront();

}  // namespace yarvo
