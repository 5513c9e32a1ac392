// The X11 clipboard: the CLIPBOARD selection, owned from a window of our own.
//
// X has no clipboard store: the text lives in the owning client, which must
// answer every request for it. So one worker thread owns a private display
// connection and an unmapped window, serves requests while we own the
// selection, and runs the callers' reads and writes one at a time. Nothing
// else touches that connection, so Xlib needs no locking here.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "log/utf8.h"
#include "platform/clipboard.h"
#include "platform/x11/xerrors.h"

namespace yarvo {
namespace {

// Text as X moves it. UTF8_STRING must be valid UTF-8 and STRING is Latin-1;
// other programs do not always keep to that, so everything passes through
// here on the way in and out.

// Cuts at the first zero character and replaces every invalid sequence
// (overlong forms, surrogates, values past U+10FFFF, stray bytes) by U+FFFD.
std::string cleanText(std::string_view in) {
  in = in.substr(0, in.find('\0'));
  static constexpr char bad[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto ch = utf8At(in, i);
    if (ch.ok) out.append(in.substr(i, ch.len));
    else out += bad;
    i += ch.len;
  }
  return out;
}

std::string latin1ToUtf8(std::string_view in) {
  in = in.substr(0, in.find('\0'));
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// For the rare client that only takes STRING: what Latin-1 cannot hold
// becomes '?'. The input is already clean UTF-8.
std::string utf8ToLatin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == 0xC2 || c == 0xC3) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F));
      i += 2;
    } else {
      out += '?';
      i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
  }
  return out;
}

using textPtr = std::shared_ptr<const std::string>;

// One large text being served piece by piece to one requestor.
struct incrOut {
  Window requestor;
  Atom property;
  Atom type;
  textPtr data;
  std::size_t offset = 0;
  std::chrono::steady_clock::time_point lastActive;
};

class x11Clipboard : public localClipboard {
 public:
  x11Clipboard(Display* dpy, clipboardOptions opt) : dpy_(dpy), opt_(opt) {}
  ~x11Clipboard() override;

  Error start();
  std::uint32_t seq() override { return seq_.load(std::memory_order_acquire); }
  std::optional<std::string> readClip() override;
  bool writeClip(std::string_view text) override;

 private:
  template <class R>
  R call(std::function<R()> f, R fail);
  void wake();
  void loop();
  void runCommands(bool live);
  void handle(XEvent& ev);
  bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out);
  bool waitIdle(int ms);

  std::optional<std::string> doRead();
  std::optional<std::string> convert(Atom target, bool& refused);
  bool doWrite(std::string text);
  void serve(const XSelectionRequestEvent& req);
  bool putData(const XSelectionRequestEvent& req, Atom prop, Atom type, textPtr data);
  void advance(const XPropertyEvent& ev);
  void expireTransfers();

  Display* dpy_;
  clipboardOptions opt_;
  Window win_ = 0;
  int fixesEvent_ = 0;
  int wakeFd_ = -1;
  std::size_t chunk_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, incr_ = 0, timestamp_ = 0, prop_ = 0, stamp_ = 0;

  std::atomic<std::uint32_t> seq_{1};
  std::atomic<bool> dead_{false};

  // The queue of callers' operations; closed_ once the worker has stopped.
  std::mutex qmu_;
  std::deque<std::function<void(bool)>> q_;
  bool stopReq_ = false;
  bool closed_ = false;
  std::thread worker_;

  // Worker-thread state.
  bool owned_ = false;
  textPtr ownedText_;
  Time ownTime_ = CurrentTime;
  std::list<incrOut> out_;
};

Error x11Clipboard::start() {
  // Errors on our connection are expected (a requestor window that vanished
  // mid-transfer) and swallowed; a lost server marks the clipboard dead.
  joinXErrors(dpy_, {[](const XErrorEvent&) { return true; }, [this] { dead_ = true; }});
  int evBase = 0, errBase = 0;
  if (!XFixesQueryExtension(dpy_, &evBase, &errBase)) return Error::of("xfixes missing");
  fixesEvent_ = evBase + XFixesSelectionNotify;

  clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  targets_ = XInternAtom(dpy_, "TARGETS", False);
  text_ = XInternAtom(dpy_, "TEXT", False);
  incr_ = XInternAtom(dpy_, "INCR", False);
  timestamp_ = XInternAtom(dpy_, "TIMESTAMP", False);
  prop_ = XInternAtom(dpy_, "YARVO_CLIP", False);
  stamp_ = XInternAtom(dpy_, "YARVO_STAMP", False);

  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy_, win_, PropertyChangeMask);
  XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);

  long units = XExtendedMaxRequestSize(dpy_);
  if (units <= 0) units = XMaxRequestSize(dpy_);
  std::size_t serverMax = static_cast<std::size_t>(units) * 4 - 1024;
  chunk_ = std::min<std::size_t>(serverMax, 256 * 1024);
  if (opt_.chunk > 0) chunk_ = std::min(opt_.chunk, serverMax);
  XSync(dpy_, False);

  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error::of("eventfd failed");
  worker_ = std::thread([this] { loop(); });
  return Error::none();
}

x11Clipboard::~x11Clipboard() {
  if (worker_.joinable()) {
    {
      std::lock_guard lk(qmu_);
      stopReq_ = true;
    }
    wake();
    worker_.join();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  if (dead_) {
    // XCloseDisplay on a connection that Xlib gave up on waits forever for
    // its own lock; the socket is all there is worth freeing.
    leaveXErrors(dpy_);
    close(ConnectionNumber(dpy_));
  } else {
    closeXDisplay(dpy_);
  }
}

void x11Clipboard::wake() {
  std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is saturated only if the worker is long gone; nothing to do.
  }
}

template <class R>
R x11Clipboard::call(std::function<R()> f, R fail) {
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  {
    std::lock_guard lk(qmu_);
    if (closed_ || stopReq_) return fail;
    q_.push_back([p, f = std::move(f), fail](bool live) {
      try {
        p->set_value(live ? f() : fail);
      } catch (...) {
        p->set_value(fail);
      }
    });
  }
  wake();
  return fut.get();
}

void x11Clipboard::runCommands(bool live) {
  std::deque<std::function<void(bool)>> q;
  {
    std::lock_guard lk(qmu_);
    q.swap(q_);
  }
  for (auto& f : q) f(live && !dead_);
}

void x11Clipboard::loop() {
  for (;;) {
    bool stop;
    {
      std::lock_guard lk(qmu_);
      stop = stopReq_;
    }
    if (stop || dead_) break;
    runCommands(true);
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    if (dead_) break;
    expireTransfers();
    XFlush(dpy_);
    // Flushing can pull events into Xlib's queue, where poll cannot see them.
    if (XQLength(dpy_) > 0) continue;
    waitIdle(250);
  }
  {
    std::lock_guard lk(qmu_);
    closed_ = true;
  }
  runCommands(false);
}

// Sleeps until the display or the wake-up counter has something, or ms pass.
bool x11Clipboard::waitIdle(int ms) {
  pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int n = poll(fds, 2, ms);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t v;
    if (read(wakeFd_, &v, sizeof v) < 0) {
      // Spurious: another read drained it first.
    }
  }
  return n > 0;
}

void x11Clipboard::handle(XEvent& ev) {
  if (ev.type == SelectionRequest) {
    serve(ev.xselectionrequest);
  } else if (ev.type == SelectionClear) {
    if (ev.xselectionclear.selection == clipboard_) {
      owned_ = false;
      ownedText_.reset();
    }
  } else if (ev.type == PropertyNotify) {
    if (ev.xproperty.window != win_) advance(ev.xproperty);
  } else if (ev.type == fixesEvent_) {
    auto& fe = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    // Our own writes are counted when they are made, so that writeClip can
    // promise the count is already up to date when it returns.
    if (fe.selection == clipboard_ && fe.owner != win_) seq_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// Runs the event loop until an event matches, serving everything else in the
// meantime (a read may be asked for our own text while it waits).
bool x11Clipboard::waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out) {
  auto deadline = std::chrono::steady_clock::now() + opt_.readTimeout;
  for (;;) {
    while (!dead_ && XPending(dpy_) > 0) {
      XNextEvent(dpy_, &out);
      if (match(out)) return true;
      handle(out);
    }
    if (dead_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    XFlush(dpy_);
    if (XQLength(dpy_) > 0) continue;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

std::optional<std::string> x11Clipboard::readClip() {
  return call<std::optional<std::string>>([this] { return doRead(); }, std::nullopt);
}

bool x11Clipboard::writeClip(std::string_view text) {
  std::string clean = cleanText(text);
  return call<bool>([this, &clean] { return doWrite(std::move(clean)); }, false);
}

std::optional<std::string> x11Clipboard::doRead() {
  if (owned_ && ownedText_) return *ownedText_;
  if (XGetSelectionOwner(dpy_, clipboard_) == None) return std::nullopt;
  bool refused = false;
  auto got = convert(utf8_, refused);
  if (!got && refused) got = convert(XA_STRING, refused);
  return got;
}

// Asks the owner for the selection as target and collects the answer,
// piecewise when the owner sends it with INCR.
std::optional<std::string> x11Clipboard::convert(Atom target, bool& refused) {
  refused = false;
  XDeleteProperty(dpy_, win_, prop_);
  XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
  XEvent ev;
  bool ok = waitFor(
      [this](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == clipboard_;
      },
      ev);
  if (!ok) return std::nullopt;
  if (ev.xselection.property == None) {
    refused = true;
    return std::nullopt;
  }

  auto take = [this](Atom& type, std::string& into, bool& tooBig) -> bool {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long want = static_cast<long>(opt_.maxRead / 4 + 1);
    if (XGetWindowProperty(dpy_, win_, prop_, 0, want, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success)
      return false;
    if (type == incr_) {
      if (data) XFree(data);
      return true;
    }
    std::size_t bytes = format == 8 ? n : 0;
    if (after > 0 || into.size() + bytes > opt_.maxRead) tooBig = true;
    if (!tooBig && data) into.append(reinterpret_cast<char*>(data), bytes);
    if (data) XFree(data);
    return true;
  };

  Atom type = None;
  std::string body;
  bool tooBig = false;
  if (!take(type, body, tooBig) || tooBig) return std::nullopt;
  if (type == incr_) {
    Atom pieceType = None;
    for (;;) {
      ok = waitFor(
          [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          ev);
      if (!ok) return std::nullopt;
      std::size_t before = body.size();
      if (!take(pieceType, body, tooBig)) return std::nullopt;
      // Giving up here leaves the owner waiting for a delete that never
      // comes; it drops the transfer on its own time-out.
      if (tooBig) return std::nullopt;
      if (body.size() == before) break;
      type = pieceType;
    }
  }
  if (type == XA_STRING) return latin1ToUtf8(body);
  if (type == utf8_ || type == text_) return cleanText(body);
  // Some owners answer every target with their one format (xclip does):
  // an image labelled as what it is must not pass for text.
  refused = true;
  return std::nullopt;
}

bool x11Clipboard::doWrite(std::string text) {
  // Taking a selection wants a real server time, not CurrentTime, so that a
  // late request or clear can be told from a current one. A zero-length
  // append to our own property yields one.
  XChangeProperty(dpy_, win_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  bool ok = waitFor(
      [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == stamp_;
      },
      ev);
  if (!ok) return false;
  Time t = ev.xproperty.time;
  XSetSelectionOwner(dpy_, clipboard_, win_, t);
  if (XGetSelectionOwner(dpy_, clipboard_) != win_) return false;
  owned_ = true;
  ownTime_ = t;
  ownedText_ = std::make_shared<const std::string>(std::move(text));
  seq_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void x11Clipboard::serve(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.property = None;
  reply.time = req.time;
  // Obsolete clients leave the property out and mean the target's name.
  Atom prop = req.property == None ? req.target : req.property;
  if (req.selection == clipboard_ && owned_ && ownedText_) {
    if (req.target == targets_) {
      Atom list[] = {targets_, timestamp_, utf8_, text_, XA_STRING};
      XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 5);
      reply.property = prop;
    } else if (req.target == timestamp_) {
      long t = static_cast<long>(ownTime_);
      XChangeProperty(dpy_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      reply.property = prop;
    } else if (req.target == utf8_ || req.target == text_) {
      if (putData(req, prop, utf8_, ownedText_)) reply.property = prop;
    } else if (req.target == XA_STRING) {
      auto latin = std::make_shared<const std::string>(utf8ToLatin1(*ownedText_));
      if (putData(req, prop, XA_STRING, latin)) reply.property = prop;
    }
  }
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool x11Clipboard::putData(const XSelectionRequestEvent& req, Atom prop, Atom type, textPtr data) {
  if (data->size() <= chunk_) {
    XChangeProperty(dpy_, req.requestor, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return true;
  }
  // Too large for one request: announce the size with INCR, then hand out a
  // piece each time the requestor deletes the property.
  XSelectInput(dpy_, req.requestor, PropertyChangeMask);
  long size = static_cast<long>(data->size());
  XChangeProperty(dpy_, req.requestor, prop, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                  1);
  out_.push_back(incrOut{req.requestor, prop, type, std::move(data), 0, std::chrono::steady_clock::now()});
  return true;
}

void x11Clipboard::advance(const XPropertyEvent& ev) {
  if (ev.state != PropertyDelete) return;
  for (auto it = out_.begin(); it != out_.end(); ++it) {
    if (it->requestor != ev.window || it->property != ev.atom) continue;
    std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->lastActive = std::chrono::steady_clock::now();
    // The zero-length piece ends the transfer; we are done once it is written.
    if (n == 0) {
      Window w = it->requestor;
      out_.erase(it);
      bool more = std::any_of(out_.begin(), out_.end(), [w](const incrOut& o) { return o.requestor == w; });
      if (!more) XSelectInput(dpy_, w, NoEventMask);
    }
    return;
  }
}

void x11Clipboard::expireTransfers() {
  auto now = std::chrono::steady_clock::now();
  out_.remove_if([&](const incrOut& o) { return now - o.lastActive > opt_.serveTimeout; });
}

}  // namespace

Result<std::shared_ptr<localClipboard>> newClipboard(const std::string& display, clipboardOptions opt) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return {nullptr, Error::of("cannot open display " + display)};
  auto cb = std::make_shared<x11Clipboard>(dpy, opt);
  if (auto err = cb->start()) return {nullptr, err};
  return {cb, Error::none()};
}

}  // namespace yarvo
