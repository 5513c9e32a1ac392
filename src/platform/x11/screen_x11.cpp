// The X11 screen: RandR monitors as displays, pixels through MIT-SHM where
// the server shares memory with us, a plain GetImage where it cannot (a
// remote server, or a segment the server failed to attach), and the DAMAGE
// extension on the root window as the change signal.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/screen.h"
#include "platform/x11/xerrors.h"

namespace yarvo {
namespace {

// A capture of a rectangle that has just left the screen (a mode change
// between reading bounds and copying) must come back as an error, not end
// the process: protocol errors on our connections raised while this thread
// holds a trap are recorded, and the rest go on to the previous handler.
thread_local int* trapped = nullptr;

// A lost server sets `dead`, so captures fail as values.
void joinErrors(Display* d, bool& dead) {
  joinXErrors(d, {[](const XErrorEvent& ev) {
                    if (!trapped) return false;
                    *trapped = ev.error_code;
                    return true;
                  },
                  [&dead] { dead = true; }});
}

struct errorTrap {
  int code = 0;
  errorTrap() { trapped = &code; }
  ~errorTrap() { trapped = nullptr; }
  errorTrap(const errorTrap&) = delete;
  errorTrap& operator=(const errorTrap&) = delete;
};

// The connection outlives the screen while captured images still hold a
// segment attached to it.
struct xconn {
  std::mutex mu;
  Display* dpy = nullptr;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool randr = false;
  bool shm = false;
  bool dead = false;  // set by Xlib's exit handler, under mu (Xlib calls run only under it)
  ~xconn() {
    if (dpy) closeXDisplay(dpy);
  }
};

class shmStorage : public ImageStorage {
 public:
  shmStorage(std::shared_ptr<xconn> c) : conn(std::move(c)) {}
  ~shmStorage() override {
    if (!img && !info.shmaddr) return;
    std::lock_guard lk(conn->mu);
    releaseLocked();
  }
  // Makes a w x h image backed by a fresh segment; false when the server
  // cannot use it.
  bool createLocked(int w, int h) {
    releaseLocked();
    img = XShmCreateImage(conn->dpy, conn->visual, conn->depth, ZPixmap, nullptr, &info, w, h);
    if (!img) return false;
    // Owner-only: the segment holds what is on the user's screen.
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (info.shmid < 0) return releaseLocked(), false;
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      info.shmaddr = img->data = nullptr;
      shmctl(info.shmid, IPC_RMID, nullptr);
      return releaseLocked(), false;
    }
    info.readOnly = False;
    errorTrap trap;
    bool ok = XShmAttach(conn->dpy, &info);
    XSync(conn->dpy, False);
    attached = ok && trap.code == 0;
    // Marked for removal now, so the segment goes away with its last user
    // even if this process dies.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!attached) return releaseLocked(), false;
    return true;
  }
  void releaseLocked() {
    if (attached && !conn->dead) {
      errorTrap trap;
      XShmDetach(conn->dpy, &info);
      XSync(conn->dpy, False);
    }
    attached = false;
    if (info.shmaddr) shmdt(info.shmaddr);
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
    img = nullptr;
    info = XShmSegmentInfo{};
    info.shmid = -1;
  }

  std::shared_ptr<xconn> conn;
  XShmSegmentInfo info{0, -1, nullptr, False};
  XImage* img = nullptr;
  bool attached = false;
};

class plainStorage : public ImageStorage {
 public:
  ~plainStorage() override {
    if (img) XDestroyImage(img);
  }
  XImage* img = nullptr;
};

Result<PixelFormat> formatOf(const XImage* img) {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->green_mask == 0xff00) {
    if (img->red_mask == 0xff0000 && img->blue_mask == 0xff) return {PixelFormat::bgrx, Error::none()};
    if (img->red_mask == 0xff && img->blue_mask == 0xff0000) return {PixelFormat::rgbx, Error::none()};
  }
  return {PixelFormat::bgrx, Error::of("unsupported screen pixel format")};
}

// The change signal: DAMAGE on the root window, on a connection of its own,
// so that its thread can sleep in poll() on that socket without the capture
// connection's lock, and no capture ever reads (and hides) its events.
// "Non-empty" reporting sends one event when the damage stops being empty;
// the thread then takes the whole region in one subtract and fetch, so a
// burst of drawing costs one round trip per batch, not one event per
// primitive.
class damageWatch {
 public:
  // Null when the server has no DAMAGE, or no XFixes regions to read it by.
  static std::unique_ptr<damageWatch> start(const std::string& name, screenWatchers& out) {
    auto w = std::unique_ptr<damageWatch>(new damageWatch(out));
    w->dpy_ = XOpenDisplay(name.c_str());
    if (!w->dpy_) return nullptr;
    joinErrors(w->dpy_, w->dead_);
    int dErr, fEv, fErr, major = 2, minor = 0;
    if (!XDamageQueryExtension(w->dpy_, &w->damageEvent_, &dErr) || !XFixesQueryExtension(w->dpy_, &fEv, &fErr) ||
        !XFixesQueryVersion(w->dpy_, &major, &minor) || major < 2)
      return nullptr;
    major = 1, minor = 1;
    XDamageQueryVersion(w->dpy_, &major, &minor);
    Window root = DefaultRootWindow(w->dpy_);
    int rErr;
    if (XRRQueryExtension(w->dpy_, &w->randrEvent_, &rErr))
      XRRSelectInput(w->dpy_, root, RRScreenChangeNotifyMask);
    else
      w->randrEvent_ = -1;
    errorTrap trap;
    w->damage_ = XDamageCreate(w->dpy_, root, XDamageReportNonEmpty);
    w->region_ = XFixesCreateRegion(w->dpy_, nullptr, 0);
    XSync(w->dpy_, False);
    if (trap.code || w->dead_) return nullptr;
    w->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stopFd_ < 0) return nullptr;
    w->th_ = std::thread([p = w.get()] { p->run(); });
    return w;
  }

  ~damageWatch() {
    if (th_.joinable()) {
      std::uint64_t one = 1;
      (void)!write(stopFd_, &one, sizeof one);
      th_.join();
    }
    if (stopFd_ >= 0) close(stopFd_);
    closeDisplay();
  }

 private:
  explicit damageWatch(screenWatchers& out) : out_(out) {}

  // More rectangles than this are reported as their bounding box: the
  // capturer marks tiles either way, and a flood of tiny ones is slower to
  // walk than the few extra tiles the box adds.
  static constexpr int maxRects = 256;

  void closeDisplay() {
    if (!dpy_) return;
    // Closing the connection frees the damage object and the region.
    closeXDisplay(dpy_);
    dpy_ = nullptr;
  }

  void run() {
    loop();
    // A connection that broke while this thread waited for its events can
    // only be closed from this thread: from any other, Xlib waits forever.
    if (dead_) closeDisplay();
  }

  void loop() {
    errorTrap trap;  // this thread talks to this connection only
    std::vector<Rect> rects;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (!dead_) {
      bool damaged = false, modeChanged = false;
      while (!dead_ && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) {
          damaged = true;
        } else if (randrEvent_ >= 0 && ev.type == randrEvent_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          modeChanged = true;
        }
      }
      if (dead_) break;
      if (damaged) {
        XDamageSubtract(dpy_, damage_, None, region_);
        int n = 0;
        XRectangle box{};
        XRectangle* r = XFixesFetchRegionAndBounds(dpy_, region_, &n, &box);
        rects.clear();
        if (r && n > maxRects) {
          rects.push_back(Rect{box.x, box.y, box.x + box.width, box.y + box.height});
        } else if (r) {
          for (int i = 0; i < n; ++i) rects.push_back(Rect{r[i].x, r[i].y, r[i].x + r[i].width, r[i].y + r[i].height});
        }
        if (r) XFree(r);
        if (dead_) break;
        // A mode change is reported below as "anything", which covers these.
        if (!rects.empty() && !modeChanged) out_.report(rects);
      }
      if (modeChanged) out_.report({});
      // The fetch's reply may have brought more events along.
      if (XEventsQueued(dpy_, QueuedAlready) > 0) continue;
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
  }

  screenWatchers& out_;
  Display* dpy_ = nullptr;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damageEvent_ = 0;
  int randrEvent_ = -1;
  int stopFd_ = -1;
  bool dead_ = false;  // set by Xlib's exit handler, on the watch thread
  std::thread th_;
};

class x11Screen : public Screen {
 public:
  x11Screen(std::shared_ptr<xconn> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}

  bool watch(ScreenWatcher* w) override {
    std::lock_guard lk(watchMu_);
    if (!watch_) watch_ = damageWatch::start(name_, watchers_);
    if (!watch_) return false;
    watchers_.add(w);
    return true;
  }

  void unwatch(ScreenWatcher* w) override {
    std::unique_ptr<damageWatch> stop;
    {
      std::lock_guard lk(watchMu_);
      if (watchers_.remove(w)) stop = std::move(watch_);
    }
    // Joined outside watchMu_: a watch() meanwhile starts a fresh thread, and
    // a late report from this one reaches its watchers as a harmless hint.
    stop.reset();
  }

  int displayCount() override {
    std::lock_guard lk(c_->mu);
    if (c_->dead) return 0;
    return static_cast<int>(monitorsLocked().size());
  }

  Rect displayBounds(int i) override {
    std::lock_guard lk(c_->mu);
    if (c_->dead) return Rect{};
    auto mons = monitorsLocked();
    if (i < 0 || i >= static_cast<int>(mons.size())) return Rect{};
    return mons[i];
  }

  Error capture(const Rect& r, CapturedImage& out) override {
    out.clear();
    if (r.empty()) return Error::of("empty capture rectangle");
    std::lock_guard lk(c_->mu);
    if (c_->dead) return Error::of("display server gone");
    if (c_->shm) {
      if (auto err = captureShmLocked(r, out); !err || c_->shm) return err;
    }
    // A segment left from before shared memory failed is dropped under the
    // lock we already hold.
    if (auto* st = dynamic_cast<shmStorage*>(out.storage.get()); st && st->conn == c_) st->releaseLocked();
    return capturePlainLocked(r, out);
  }

 private:
  // Monitors in the server's order; the whole root window when RandR lists
  // none. Read fresh on every call, so a mode change shows at the next grab.
  std::vector<Rect> monitorsLocked() {
    std::vector<Rect> out;
    if (c_->randr) {
      int n = 0;
      errorTrap trap;
      XRRMonitorInfo* m = XRRGetMonitors(c_->dpy, c_->root, True, &n);
      for (int i = 0; m && i < n; ++i) out.push_back(Rect{m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
      if (m) XRRFreeMonitors(m);
    }
    if (out.empty()) {
      Window rootRet;
      int x, y;
      unsigned w = 0, h = 0, bw, depth;
      errorTrap trap;
      if (XGetGeometry(c_->dpy, c_->root, &rootRet, &x, &y, &w, &h, &bw, &depth))
        out.push_back(Rect{0, 0, static_cast<int>(w), static_cast<int>(h)});
    }
    return out;
  }

  Error captureShmLocked(const Rect& r, CapturedImage& out) {
    auto* st = dynamic_cast<shmStorage*>(out.storage.get());
    if (!st || st->conn != c_) {
      out.storage = std::make_unique<shmStorage>(c_);
      st = static_cast<shmStorage*>(out.storage.get());
    }
    if (!st->img || st->img->width != r.width() || st->img->height != r.height()) {
      if (!st->createLocked(r.width(), r.height())) {
        // The server cannot attach our memory (most likely it is remote):
        // copy through the protocol from now on. Released here, under the
        // lock we hold, so the storage's destructor does not take it again.
        st->releaseLocked();
        out.storage.reset();
        c_->shm = false;
        return Error::of("shared memory not available");
      }
    }
    errorTrap trap;
    bool ok = XShmGetImage(c_->dpy, c_->root, st->img, r.minX, r.minY, AllPlanes);
    if (!ok || trap.code || c_->dead) return Error::of(c_->dead ? "display server gone" : "screen copy failed");
    return fill(st->img, out);
  }

  Error capturePlainLocked(const Rect& r, CapturedImage& out) {
    auto st = std::make_unique<plainStorage>();
    errorTrap trap;
    st->img = XGetImage(c_->dpy, c_->root, r.minX, r.minY, r.width(), r.height(), AllPlanes, ZPixmap);
    if (!st->img || trap.code || c_->dead) return Error::of(c_->dead ? "display server gone" : "screen copy failed");
    out.storage = std::move(st);
    return fill(static_cast<plainStorage*>(out.storage.get())->img, out);
  }

  static Error fill(XImage* img, CapturedImage& out) {
    auto fmt = formatOf(img);
    if (fmt.err) return fmt.err;
    out.data = reinterpret_cast<const std::uint8_t*>(img->data);
    out.width = img->width;
    out.height = img->height;
    out.stride = img->bytes_per_line;
    out.format = fmt.value;
    return Error::none();
  }

  std::shared_ptr<xconn> c_;
  std::string name_;
  screenWatchers watchers_;
  std::mutex watchMu_;  // guards watch_; taken before the watchers' own lock
  std::unique_ptr<damageWatch> watch_;  // after watchers_: stopped before they go
};

}  // namespace

std::unique_ptr<Screen> newScreen(const std::string& display) {
  auto c = std::make_shared<xconn>();
  c->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!c->dpy) return nullptr;
  joinErrors(c->dpy, c->dead);
  int scr = DefaultScreen(c->dpy);
  c->root = RootWindow(c->dpy, scr);
  c->visual = DefaultVisual(c->dpy, scr);
  c->depth = DefaultDepth(c->dpy, scr);
  int ev, err, major = 0, minor = 0;
  c->randr = XRRQueryExtension(c->dpy, &ev, &err) && XRRQueryVersion(c->dpy, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
  c->shm = XShmQueryExtension(c->dpy);
  std::string name = DisplayString(c->dpy);
  return std::make_unique<x11Screen>(std::move(c), std::move(name));
}

}  // namespace yarvo
