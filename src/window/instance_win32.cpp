// The single-instance lock on Windows: a named mutex per data folder, held
// for the life of the process, and beside it a named pipe of the same name
// on which the first instance takes a later start's request to show its UI
// (its window, or another Edge window when it has none). Only this user
// may open the pipe. When the pipe cannot be reached, the later start
// brings the first one's window forward by its title. Built only for Windows.
// Asio's headers go first: they need winsock2.h before windows.h.
#include <boost/asio/post.hpp>

#include "app/app.h"
#include "window/instance.h"

#include <windows.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "window/utf16_win32.h"

namespace yarvo {

namespace {

constexpr char kAsk[] = "show";
constexpr char kDone[] = "shown";
// How long a later start waits for the first one, which answers only once
// its start-up has finished.
constexpr DWORD kAskMs = 10000;
// How long the first one waits for a connected caller to say something.
constexpr DWORD kReadMs = 2000;

std::wstring pipeName(const std::string& name) { return L"\\\\.\\pipe\\" + win::wide(name); }

// A DACL that lets in this process's user alone, no one else (not even
// administrators by group). Kept for the life of the lock.
struct userOnly {
  std::vector<BYTE> user;  // TOKEN_USER
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};

  bool build() {
    HANDLE tok = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
    DWORD n = 0;
    GetTokenInformation(tok, TokenUser, nullptr, 0, &n);
    user.resize(n);
    bool ok = n > 0 && GetTokenInformation(tok, TokenUser, user.data(), n, &n);
    CloseHandle(tok);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* a = reinterpret_cast<ACL*>(acl.data());
    if (!InitializeAcl(a, static_cast<DWORD>(acl.size()), ACL_REVISION)) return false;
    if (!AddAccessAllowedAce(a, ACL_REVISION, GENERIC_ALL, sid)) return false;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE)) return false;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    return true;
  }
};

HANDLE createPipe(const std::wstring& name, SECURITY_ATTRIBUTES* sa) {
  // The first instance of the name or nothing: a pipe someone else made
  // first is not ours to serve on.
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
  DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE h = CreateNamedPipeW(name.c_str(), open, mode, 1, 64, 64, 0, sa);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
    h = CreateNamedPipeW(name.c_str(), open, mode & ~PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0, sa);
  return h;
}

// Waits for an overlapped call on h to finish, up to ms or until stop is set.
// True when it finished well; the call is cancelled otherwise.
bool finish(HANDLE h, OVERLAPPED& ov, DWORD ms, HANDLE stop, DWORD* got) {
  HANDLE evs[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop ? 2 : 1, evs, FALSE, ms);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(h, &ov, &ignored, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, got, FALSE) != FALSE;
}

bool readMsg(HANDLE h, HANDLE ev, char* buf, DWORD cap, DWORD ms, HANDLE stop, DWORD* got) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ResetEvent(ev);
  if (ReadFile(h, buf, cap, got, &ov)) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  return finish(h, ov, ms, stop, got);
}

bool writeMsg(HANDLE h, HANDLE ev, const char* data, DWORD n, DWORD ms) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ResetEvent(ev);
  DWORD put = 0;
  if (!WriteFile(h, data, n, &put, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING || !finish(h, ov, ms, nullptr, &put)) return false;
  }
  return put == n;
}

// The later start's side: true when the first instance said it has shown
// its UI.
bool askFirst(const std::wstring& name) {
  ULONGLONG deadline = GetTickCount64() + kAskMs;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the owner of the pipe may learn who asks, never
    // act as us.
    h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    ULONGLONG now = GetTickCount64();
    if (GetLastError() != ERROR_PIPE_BUSY || now >= deadline) return false;
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(deadline - now));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  // We were just started by the user, so the foreground is ours to give:
  // without this Windows would only flash the first one's taskbar button.
  if (ULONG pid = 0; GetNamedPipeServerProcessId(h, &pid)) AllowSetForegroundWindow(pid);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool ok = false;
  if (ev && writeMsg(h, ev, kAsk, sizeof kAsk - 1, kAskMs)) {
    char buf[16];
    DWORD got = 0;
    ULONGLONG now = GetTickCount64();
    DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    ok = readMsg(h, ev, buf, sizeof buf, left, nullptr, &got) && std::string_view(buf, got) == kDone;
  }
  if (ev) CloseHandle(ev);
  CloseHandle(h);
  return ok;
}

class pipeLock final : public instanceLock {
 public:
  pipeLock(HANDLE mutex, HANDLE pipe) : mutex_(mutex), pipe_(pipe) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~pipeLock() override {
    if (stop_) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    if (stop_) CloseHandle(stop_);
    (void)mutex_;  // never closed: the mutex lives as long as the process
  }

  void serve(Executor ex, std::function<void()> onRaise) override {
    if (pipe_ == INVALID_HANDLE_VALUE || !stop_ || thread_.joinable()) return;
    thread_ = std::thread(run, pipe_, stop_, ex, std::move(onRaise));
  }

 private:
  // One caller at a time, for the rest of the run: blocking pipe waits on a
  // thread of their own, the raise itself on ex.
  static void run(HANDLE pipe, HANDLE stop, Executor ex, std::function<void()> onRaise) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return;
    for (;;) {
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      OVERLAPPED ov{};
      ov.hEvent = ev;
      ResetEvent(ev);
      bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
      if (!connected) {
        DWORD e = GetLastError();
        DWORD ignored = 0;
        if (e == ERROR_PIPE_CONNECTED)
          connected = true;
        else if (e == ERROR_IO_PENDING)
          connected = finish(pipe, ov, INFINITE, stop, &ignored);
      }
      if (!connected) {
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
        DisconnectNamedPipe(pipe);
        // A pipe that keeps failing must not spin.
        if (WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) break;
        continue;
      }
      char buf[16];
      DWORD got = 0;
      if (readMsg(pipe, ev, buf, sizeof buf, kReadMs, stop, &got) && std::string_view(buf, got) == kAsk) {
        boost::asio::post(ex, onRaise);
        (void)writeMsg(pipe, ev, kDone, sizeof kDone - 1, kReadMs);
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(ev);
  }

  HANDLE mutex_;
  HANDLE pipe_;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

}  // namespace

// Windows paths ignore letter case, so the folder's name is lower-cased,
// with the system's own case mapping.
std::string canonicalDataDir(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(win::wide(dataDir), ec);
  if (ec) p = win::wide(dataDir);
  std::wstring w = p.lexically_normal().wstring();
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  return win::narrow(w);
}

std::unique_ptr<instanceLock> singleInstance(const std::string& dataDir, const std::string&) {
  std::string name = instanceName(canonicalDataDir(dataDir));
  HANDLE m = CreateMutexW(nullptr, FALSE, win::wide(name).c_str());
  if (m && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!askFirst(pipeName(name))) {
      if (HWND w = FindWindowW(nullptr, win::wide(kWindowTitle).c_str())) {
        ShowWindow(w, SW_SHOW);
        ShowWindow(w, SW_RESTORE);
        SetForegroundWindow(w);
      }
    }
    return nullptr;
  }
  // The pipe is made now, before start-up goes on, so that a later start
  // finds it and waits for serve rather than missing it.
  userOnly sec;
  HANDLE pipe = sec.build() ? createPipe(pipeName(name), &sec.sa) : INVALID_HANDLE_VALUE;
  return std::make_unique<pipeLock>(m, pipe);
}

}  // namespace yarvo
