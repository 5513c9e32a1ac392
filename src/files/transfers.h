#pragma once
// File transfers inside one session, for one side of it.
//
// Who calls what:
//  - Send runs on a UI request task (the upload); several may run at once,
//    and they take turns: each waits "queued" until the one before it has
//    ended, so files arrive one after another instead of interleaved (a
//    receiver still takes interleaved files, as an older peer sends them).
//  - Cancel runs on a UI request task: an outgoing file stops with
//    msgFileAbort, an incoming one is refused with msgFileRefuse; either way
//    the receiver deletes what it had.
//  - Handle and CloseAll run on the session's read task, one after another.
//    The disk work of received files runs on the blocking pool through
//    fileWriter, in the order the messages came; Handle waits for it only
//    when a file is created or finished, or when the writer falls behind.
//  - Snapshot runs on UI request tasks.
// `mu` guards the lists, the maps and every transfer's Done, State and f;
// it is never held while waiting for the connection or the disk, and onNew
// is called after it is released, on the read task.
//
// A peer has at most kMaxIncoming files open here at once. A start beyond
// that, or one whose file cannot be created, is answered with msgFileRefuse
// and leaves no trace; a sender that gets one for its transfer stops it.
#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/writer.h"
#include "proto/conn.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

// An incoming file open for writing. The transfer and every write queued
// for it share it, so the descriptor is closed only after the last write.
struct openFile {
  explicit openFile(int fd) : fd(fd) {}
  ~openFile();
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  int fd = -1;
  // Set when the transfer is given up: writes still queued are skipped.
  std::atomic<bool> dropped{false};
};

struct transfer {
  std::uint32_t ID = 0;
  std::string Name;  // outgoing: the cleaned name; incoming: the file name on disk
  std::int64_t Size = 0;
  std::int64_t Done = 0;
  std::string Dir;    // "out" or "in"
  // "queued", "sending", "sent", "receiving", "received", "failed" or "cancelled"
  std::string State;
  std::string Path;   // incoming only
  std::shared_ptr<openFile> f;  // incoming only: the file being written, none once closed
  bool refused = false;         // outgoing only: the peer asked us to stop
  bool cancelled = false;       // outgoing only: our user asked us to stop
  Clock::time_point at{};       // when it was announced (or queued)
  Clock::time_point started{};  // when its first byte could move
};

// The JSON form shown in the UI state ("path" only when set). Given the time
// now, a running transfer also shows "rate" (bytes per second so far) and
// "left" (seconds still to go at that rate) once it has run a moment.
nlohmann::json toJSON(const transfer& t, Clock::time_point now = {});

// The next chunk of an upload (at most 65536 bytes is the contract, larger
// chunks are split); an empty chunk marks the end, an error a failed read.
using ChunkSource = std::function<awaitable<Result<Bytes>>()>;

// Most transfers a session remembers; older finished ones drop out.
inline constexpr std::size_t kMaxTransfers = 30;
// Largest data payload of one file-data message.
inline constexpr std::size_t kChunkSize = 65536;
// Most files a peer may be sending us at once.
inline constexpr std::size_t kMaxIncoming = 16;
// What Send returns when the peer refused the file.
inline constexpr const char* kFileRefused = "The other PC refused the file.";

class transfers {
 public:
  // dir: the folder for received files (normally downloadsDir()); onNew is
  // called when an incoming file is complete and may be empty.
  transfers(std::string dir, std::function<void(const transfer&)> onNew);
  ~transfers();
  transfers(const transfers&) = delete;
  transfers& operator=(const transfers&) = delete;

  // Streams one file to the peer, after the ones before it; none once the
  // end has been queued.
  awaitable<Error> Send(conn& k, std::string name, std::int64_t size, ChunkSource src);
  // Stops transfer id of direction dir ("in" or "out") as our user asked.
  awaitable<Error> Cancel(conn& k, std::uint32_t id, std::string_view dir);
  // True when kind is a file message (7, 8, 9, 16, 17), which it then
  // consumed; a refusal of a start goes back on k.
  awaitable<bool> Handle(conn& k, std::uint8_t kind, std::span<const std::uint8_t> body);
  // Ends every unfinished transfer (partial files are deleted, all "failed")
  // and returns their names, oldest first.
  std::vector<std::string> CloseAll();
  // Copies of the transfers as JSON, newest first.
  nlohmann::json Snapshot();

  void add(std::shared_ptr<transfer> t);
  void setState(const std::shared_ptr<transfer>& t, std::string state);

 private:
  awaitable<Error> stream(conn& k, std::shared_ptr<transfer> t, ChunkSource src);
  awaitable<void> onStart(conn& k, std::span<const std::uint8_t> body);
  awaitable<void> onData(conn& k, std::uint32_t id, std::span<const std::uint8_t> data);
  awaitable<void> onEnd(std::uint32_t id);
  void onAbort(std::uint32_t id);
  void onRefuse(std::uint32_t id);
  // Takes id out of the incoming map; none when it was not there.
  std::shared_ptr<transfer> takeIn(std::uint32_t id);
  // Gives up an incoming transfer: "failed", its queued writes skipped, the
  // partial file deleted.
  void discard(const std::shared_ptr<transfer>& t, const char* state = "failed");
  // The turn of one outgoing file; false when the session ended meanwhile.
  awaitable<bool> takeLane();
  void releaseLane();
  // Moves an outgoing transfer on from "sending" only, so a session end that
  // already marked it failed is not overwritten.
  void finishOut(const std::shared_ptr<transfer>& t, const char* state);
  bool refusedOut(const std::shared_ptr<transfer>& t);

  std::string dir_;
  std::function<void(const transfer&)> onNew_;
  std::atomic<std::uint32_t> next_{0};
  // Shared with the queued disk jobs, which may outlive this object.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<transfer>> list_;
  std::map<std::uint32_t, std::shared_ptr<transfer>> in_;
  std::map<std::uint32_t, std::shared_ptr<transfer>> out_;
  bool laneBusy_ = false;    // mu
  bool laneClosed_ = false;  // mu: CloseAll ran, nobody gets a turn any more
  std::deque<std::shared_ptr<Signal>> laneWait_;  // mu
  fileWriter writer_;
};

// The folder for received files, created (with parents) if missing.
std::string downloadsDir();
// A file name that is safe to create inside the received-files folder.
std::string safeName(std::string_view name);
// The first free path for name in dir: name, then "stem (1).ext", ...
std::string uniquePath(const std::string& dir, const std::string& name);

}  // namespace yarvo
