// DXGI desktop duplication: the fast path of the Windows screen. The
// desktop's own image comes from the graphics driver as a texture, copied
// to a CPU-readable one only when the system says the desktop changed.
// Anything duplication cannot serve (a rotated display, a rectangle across
// displays, a lost duplication while the secure desktop shows, a mode
// change) is copied by GDI instead, so a capture never fails for want of
// this path. Where duplication does not exist at all (Wine, some remote
// sessions, no Direct3D 11) the screen is GDI alone.
//
// The frame wait is also the change signal. While someone watches, the
// watch threads (one per display, dupwatch_win32.h) are the only callers of
// AcquireNextFrame: each copies every new frame into the display's staging
// texture before it reports it, and captures read that copy without
// waiting for frames themselves.
#include <windows.h>
#include <d3d10.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/dupwatch_win32.h"
#include "platform/win32/screen_win32.h"

namespace yarvo {
namespace {

template <class T>
struct com {
  T* p = nullptr;
  com() = default;
  com(const com&) = delete;
  com& operator=(const com&) = delete;
  ~com() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class heapStorage : public ImageStorage {
 public:
  std::vector<std::uint8_t> bytes;
};

// One display's duplication and the copy of its latest frame.
struct output {
  com<IDXGIOutput1> out;
  com<IDXGIOutputDuplication> dup;
  com<ID3D11Texture2D> staging;
  Rect bounds;
  bool haveFrame = false;
  bool watched = false;  // a watch thread owns the frame wait
};

class dupScreen : public Screen {
 public:
  int displayCount() override { return static_cast<int>(win32Displays().size()); }
  Rect displayBounds(int i) override { return gdi_->displayBounds(i); }

  Error capture(const Rect& r, CapturedImage& out) override {
    {
      std::lock_guard lk(mu_);
      if (captureLocked(r, out)) return Error::none();
    }
    return gdi_->capture(r, out);
  }

  // Only where every display is duplicated: a display left to GDI would
  // have no signal, and the host polls instead.
  bool watch(ScreenWatcher* w) override {
    std::lock_guard wl(watchMu_);
    if (watches_.empty()) {
      if (outputs_.size() != win32Displays().size()) return false;
      {
        std::lock_guard lk(mu_);
        for (auto& o : outputs_) o->watched = true;
      }
      for (auto& o : outputs_)
        watches_.push_back(std::make_unique<dupWatch>(std::make_unique<source>(*this, *o), watchers_));
    }
    watchers_.add(w);
    return true;
  }

  // Joined under watchMu_, so that a watch() meanwhile cannot start threads
  // that the flags below would then leave competing with captures for the
  // frames.
  void unwatch(ScreenWatcher* w) override {
    std::lock_guard wl(watchMu_);
    if (!watchers_.remove(w) || watches_.empty()) return;
    watches_.clear();
    std::lock_guard lk(mu_);
    for (auto& o : outputs_) o->watched = false;
  }

  // Builds the device and one duplication per display; false when the
  // system has none to give.
  bool init() {
    D3D_FEATURE_LEVEL got{};
    if (FAILED(::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                   dev_.put(), &got, ctx_.put())))
      return false;
    // The watch threads wait for frames while captures map the staging
    // textures; the immediate context is then used from two threads, so it
    // serialises itself (the copies and maps are under mu_ besides).
    com<ID3D10Multithread> mt;
    if (SUCCEEDED(ctx_->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(mt.put()))))
      mt->SetMultithreadProtected(TRUE);
    com<IDXGIDevice> dxdev;
    if (FAILED(dev_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxdev.put())))) return false;
    com<IDXGIAdapter> adapter;
    if (FAILED(dxdev->GetAdapter(adapter.put()))) return false;
    for (UINT i = 0;; ++i) {
      com<IDXGIOutput> o;
      if (adapter->EnumOutputs(i, o.put()) == DXGI_ERROR_NOT_FOUND) break;
      auto slot = std::make_unique<output>();
      if (FAILED(o->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(slot->out.put())))) continue;
      if (!duplicate(*slot)) continue;
      outputs_.push_back(std::move(slot));
    }
    return !outputs_.empty();
  }

 private:
  bool duplicate(output& o) {
    o.dup.reset();
    o.staging.reset();
    o.haveFrame = false;
    DXGI_OUTPUT_DESC d{};
    if (FAILED(o.out->GetDesc(&d)) || !d.AttachedToDesktop) return false;
    o.bounds = {d.DesktopCoordinates.left, d.DesktopCoordinates.top, d.DesktopCoordinates.right,
                d.DesktopCoordinates.bottom};
    if (FAILED(o.out->DuplicateOutput(dev_.p, o.dup.put()))) return false;
    DXGI_OUTDUPL_DESC dd{};
    o.dup->GetDesc(&dd);
    // A rotated display hands out its unrotated image; GDI serves those.
    if (dd.Rotation != DXGI_MODE_ROTATION_IDENTITY && dd.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
      o.dup.reset();
      return false;
    }
    return true;
  }

  // Takes the newest frame into the staging texture, waiting for the first
  // one; false when this display's duplication cannot serve now. Not while
  // the display is watched: its thread takes the frames then.
  bool refreshLocked(output& o) {
    if (!o.dup && !duplicate(o)) return false;
    DXGI_OUTDUPL_FRAME_INFO info{};
    com<IDXGIResource> res;
    HRESULT hr = o.dup->AcquireNextFrame(o.haveFrame ? 0 : 500, &info, res.put());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return o.haveFrame;  // nothing new: the last copy stands
    if (FAILED(hr)) {
      // Lost (a mode change, the secure desktop, another session): made
      // again at the next capture.
      o.dup.reset();
      o.haveFrame = false;
      return false;
    }
    bool ok = copyFrameLocked(o, res.p);
    o.dup->ReleaseFrame();
    return ok;
  }

  // Copies an acquired frame into the display's staging texture.
  bool copyFrameLocked(output& o, IDXGIResource* res) {
    bool ok = false;
    com<ID3D11Texture2D> tex;
    if (SUCCEEDED(res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(tex.put())))) {
      D3D11_TEXTURE2D_DESC td{};
      tex->GetDesc(&td);
      if (o.staging) {
        D3D11_TEXTURE2D_DESC sd{};
        o.staging->GetDesc(&sd);
        if (sd.Width != td.Width || sd.Height != td.Height || sd.Format != td.Format) o.staging.reset();
      }
      if (!o.staging) {
        D3D11_TEXTURE2D_DESC sd = td;
        sd.Usage = D3D11_USAGE_STAGING;
        sd.BindFlags = 0;
        sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        sd.MiscFlags = 0;
        sd.MipLevels = 1;
        sd.ArraySize = 1;
        sd.SampleDesc = {1, 0};
        ok = td.Format == DXGI_FORMAT_B8G8R8A8_UNORM && SUCCEEDED(dev_->CreateTexture2D(&sd, nullptr, o.staging.put()));
      } else {
        ok = true;
      }
      if (ok) ctx_->CopyResource(o.staging.p, tex.p);
    }
    o.haveFrame = ok;
    return ok;
  }

  // One display's frame wait for its watch thread. The wait itself runs
  // without mu_, so captures go on meanwhile; the duplication is only
  // replaced by this thread while the display is watched.
  class source : public dupSource {
   public:
    source(dupScreen& s, output& o) : s_(s), o_(o) {}

    got next(unsigned ms, std::vector<Rect>& where) override {
      IDXGIOutputDuplication* dup;
      {
        std::lock_guard lk(s_.mu_);
        dup = o_.dup.p;
      }
      if (!dup) return got::lost;
      DXGI_OUTDUPL_FRAME_INFO info{};
      com<IDXGIResource> res;
      HRESULT hr = dup->AcquireNextFrame(ms, &info, res.put());
      if (hr == DXGI_ERROR_WAIT_TIMEOUT) return got::idle;
      if (FAILED(hr)) {
        std::lock_guard lk(s_.mu_);
        o_.dup.reset();
        o_.haveFrame = false;
        return got::lost;
      }
      got r = got::idle;
      // No present time: only the pointer moved, and it is not in the
      // picture.
      if (info.LastPresentTime.QuadPart != 0) {
        Rect bounds;
        {
          std::lock_guard lk(s_.mu_);
          s_.copyFrameLocked(o_, res.p);
          bounds = o_.bounds;
        }
        where = changedArea(*dup, info, bounds);
        r = got::frame;
      }
      dup->ReleaseFrame();
      return r;
    }

    bool recreate() override {
      std::lock_guard lk(s_.mu_);
      return s_.duplicate(o_);
    }

   private:
    // The frame's metadata, or the whole display when it has none or
    // cannot be read.
    std::vector<Rect> changedArea(IDXGIOutputDuplication& dup, const DXGI_OUTDUPL_FRAME_INFO& info,
                                  const Rect& bounds) {
      if (info.TotalMetadataBufferSize == 0) return {bounds};
      meta_.resize(info.TotalMetadataBufferSize);
      UINT moveBytes = 0, dirtyBytes = 0;
      if (FAILED(dup.GetFrameMoveRects(static_cast<UINT>(meta_.size()),
                                       reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(meta_.data()), &moveBytes)))
        return {bounds};
      // The dirty rectangles follow the moves, at a RECT's alignment.
      std::size_t at = (moveBytes + alignof(RECT) - 1) / alignof(RECT) * alignof(RECT);
      if (at > meta_.size()) return {bounds};
      if (FAILED(dup.GetFrameDirtyRects(static_cast<UINT>(meta_.size() - at),
                                        reinterpret_cast<RECT*>(meta_.data() + at), &dirtyBytes)))
        return {bounds};
      return dupChangedArea(
          bounds,
          {reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(meta_.data()), moveBytes / sizeof(DXGI_OUTDUPL_MOVE_RECT)},
          {reinterpret_cast<const RECT*>(meta_.data() + at), dirtyBytes / sizeof(RECT)});
    }

    dupScreen& s_;
    output& o_;
    std::vector<std::uint8_t> meta_;  // 8-byte aligned by the allocator
  };

  bool captureLocked(const Rect& r, CapturedImage& out) {
    out.clear();
    if (r.empty()) return false;
    for (auto& o : outputs_) {
      const Rect& b = o->bounds;
      if (r.minX < b.minX || r.minY < b.minY || r.maxX > b.maxX || r.maxY > b.maxY) continue;
      if (!(o->watched ? o->haveFrame : refreshLocked(*o))) return false;
      D3D11_MAPPED_SUBRESOURCE m{};
      if (FAILED(ctx_->Map(o->staging.p, 0, D3D11_MAP_READ, 0, &m))) return false;
      auto* st = dynamic_cast<heapStorage*>(out.storage.get());
      if (!st) {
        out.storage = std::make_unique<heapStorage>();
        st = static_cast<heapStorage*>(out.storage.get());
      }
      int w = r.width(), h = r.height();
      st->bytes.resize(static_cast<std::size_t>(w) * h * 4);
      const auto* src = static_cast<const std::uint8_t*>(m.pData);
      for (int y = 0; y < h; ++y)
        std::memcpy(st->bytes.data() + static_cast<std::size_t>(y) * w * 4,
                    src + static_cast<std::size_t>(r.minY - b.minY + y) * m.RowPitch + (r.minX - b.minX) * 4,
                    static_cast<std::size_t>(w) * 4);
      ctx_->Unmap(o->staging.p, 0);
      out.data = st->bytes.data();
      out.width = w;
      out.height = h;
      out.stride = w * 4;
      out.format = PixelFormat::bgrx;
      return true;
    }
    return false;
  }

  std::mutex mu_;
  std::unique_ptr<Screen> gdi_ = newGdiScreen();
  com<ID3D11Device> dev_;
  com<ID3D11DeviceContext> ctx_;
  std::vector<std::unique_ptr<output>> outputs_;  // fixed after init(): the watch threads hold references
  screenWatchers watchers_;
  std::mutex watchMu_;  // guards watches_; taken before mu_ and the watchers' own lock
  std::vector<std::unique_ptr<dupWatch>> watches_;  // last: stopped before what they use goes
};

}  // namespace

std::unique_ptr<Screen> newDuplicationScreen() {
  auto s = std::make_unique<dupScreen>();
  if (!s->init()) return nullptr;
  return s;
}

}  // namespace yarvo
