#pragma once
// The application object: one per process, built at start-up and alive
// until the process ends. It holds this PC's own state (the settings, the
// passwords, the tray, the account fields) and answers the small interfaces
// the host and the viewer take (hostPC, viewerPC); main hands it to them as
// those, so neither sees the rest of it.
//
// Locks: `mu` guards cfg, pass, tray and the account fields. It is the program's innermost lock:
// code holding it takes no other lock and does no network or UI call, no
// key derivation and no file write: a change derives first, then swaps the
// result in under mu and takes a numbered snapshot of cfg, which is saved
// after mu is let go (see configWriter).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/config.h"
#include "app/tray.h"
#include "host/pc.h"
#include "task/error.h"
#include "viewer/pc.h"

namespace yarvo {

class network;

inline constexpr const char* kVersion = YARVO_VERSION;
inline constexpr const char* kWindowTitle = "Yarvo - remote desktop";

// Input messages received from viewers and phones, for the UI state.
extern std::atomic<std::uint64_t> inputCount;

class App : public hostPC, public viewerPC {
 public:
  App(std::string dataDir, Config cfg);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string dataDir;
  Config cfg;                            // mu
  // The network this PC is reached through, chosen once at start-up
  // before any task starts (what is behind it changes with the account).
  std::shared_ptr<network> net;
  std::string token;                     // set once; never logged
  mutable std::mutex mu;
  std::string pass;                      // mu
  std::function<void()> raise;           // set once by the window, before its page loads
  std::shared_ptr<yarvo::tray> tray;     // mu
  std::string acctTok;                   // mu
  bool acctBusy = false;                 // mu
  std::string acctErr;                   // mu
  std::function<void()> acctCancel;      // mu
  int acctRun = 0;                       // mu
  std::string acctURL;                   // mu: a sign-in's start address, once the page should offer it

  // The ID changes once at most: when the network finds it owned by
  // another account at the first registration (ChangeID).
  std::string ID() const override;
  // What others type to reach this PC: the direct test mode's address, else the ID.
  std::string Reachable() const;
  // Read anew at every use: the Options page may change it at any time.
  std::string Name() const override;
  // The Options page's "This PC's name": trimmed and checked (app/pcname.h),
  // then saved. The error is a sentence for the page; nothing changes then.
  Error SetName(const std::string& typed);
  // Makes id this PC's ID, saves it and shows it in the tray. Writes the
  // settings, so it runs off the I/O threads.
  void ChangeID(const std::string& id);

  std::string Password() const;
  void NewPassword();

  bool HasFixedPass() const;
  // Empty clears; otherwise 8 code points to 100 bytes. The derivation
  // takes a while, so run it off the I/O threads.
  Error SetFixedPass(const std::string& pw);
  // The session password or the fixed one. Derives outside the lock.
  bool CheckPass(const std::string& pw) const override;

  bool HasPhonePass() const;
  // Also renews (or clears) the relay room.
  Error SetPhonePass(const std::string& pw);
  // The phone password alone; the session password does not open phone mode.
  bool CheckPhonePass(const std::string& pw) const;
  std::string PhoneRoom() const;
  void setPhoneOn(bool on);
  int PhonePort() const;
  void setPhonePort(int port);

  bool Background() const;
  // Writes or removes the login entry first; only when that worked is the
  // setting changed and saved.
  Error SetBackground(bool on);

  // A copy of cfg to save once mu is let go, numbered in the order taken.
  struct configSnap {
    Config c;
    std::uint64_t seq = 0;
  };
  configSnap snapshotConfigLocked();
  // Errors are ignored: the settings stay in force in memory for this run.
  void saveSnapshot(const configSnap& s);

  void Notify(const std::string& title, const std::string& text) override;
  void Raise() override;
  void countInput() override { inputCount.fetch_add(1, std::memory_order_relaxed); }
  std::shared_ptr<network> Net() const override { return net; }

 private:
  std::uint64_t cfgSeq_ = 0;  // mu
  configWriter writer_;
};

}  // namespace yarvo
