#pragma once
// File transfers inside one session, for one side of it.
//
// Who calls what:
//  - Send runs on a UI request task (the upload); several may run at once and
//    their chunks interleave on the connection's low queue.
//  - Handle and CloseAll run on the session's read task, one after another, so
//    only that task ever touches the file being received.
//  - Snapshot runs on UI request tasks.
// `mu` guards the list, the incoming map and every transfer's Done and State;
// it is never held while waiting for the connection or writing a file, and
// onNew is called after it is released.
#include <atomic>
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

#include "proto/conn.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

struct transfer {
  std::uint32_t ID = 0;
  std::string Name;  // outgoing: the cleaned name; incoming: the file name on disk
  std::int64_t Size = 0;
  std::int64_t Done = 0;
  std::string Dir;    // "out" or "in"
  std::string State;  // "sending", "sent", "receiving", "received" or "failed"
  std::string Path;   // incoming only
  int f = -1;         // incoming only: the file being written, -1 when none
  Clock::time_point at{};
};

// The JSON form shown in the UI state ("path" only when set).
nlohmann::json toJSON(const transfer& t);

// The next chunk of an upload (at most 65536 bytes is the contract, larger
// chunks are split); an empty chunk marks the end, an error a failed read.
using ChunkSource = std::function<awaitable<Result<Bytes>>()>;

// Most transfers a session remembers; older finished ones drop out.
inline constexpr std::size_t kMaxTransfers = 30;
// Largest data payload of one file-data message.
inline constexpr std::size_t kChunkSize = 65536;

class transfers {
 public:
  // dir: the folder for received files (normally downloadsDir()); onNew is
  // called when an incoming file is complete and may be empty.
  transfers(std::string dir, std::function<void(const transfer&)> onNew);
  ~transfers();
  transfers(const transfers&) = delete;
  transfers& operator=(const transfers&) = delete;

  // Streams one file to the peer; none once the end has been queued.
  awaitable<Error> Send(conn& k, std::string name, std::int64_t size, ChunkSource src);
  // True when kind is a file message (7, 8, 9, 16), which it then consumed.
  bool Handle(std::uint8_t kind, std::span<const std::uint8_t> body);
  // Ends every unfinished transfer: partial files are deleted, all "failed".
  void CloseAll();
  // Copies of the transfers as JSON, newest first.
  nlohmann::json Snapshot();

  void add(std::shared_ptr<transfer> t);
  void setState(const std::shared_ptr<transfer>& t, std::string state);

 private:
  void onStart(std::span<const std::uint8_t> body);
  void onData(std::uint32_t id, std::span<const std::uint8_t> data);
  void onEnd(std::uint32_t id);
  void onAbort(std::uint32_t id);
  std::shared_ptr<transfer> lookup(std::uint32_t id);
  // Closes and deletes a partial file and marks its transfer failed.
  void discard(const std::shared_ptr<transfer>& t);
  // Moves an outgoing transfer on from "sending" only, so a session end that
  // already marked it failed is not overwritten.
  void finishOut(const std::shared_ptr<transfer>& t, const char* state);

  std::string dir_;
  std::function<void(const transfer&)> onNew_;
  std::atomic<std::uint32_t> next_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<transfer>> list_;
  std::map<std::uint32_t, std::shared_ptr<transfer>> in_;
};

// The folder for received files, created (with parents) if missing.
std::string downloadsDir();
// A file name that is safe to create inside the received-files folder.
std::string safeName(std::string_view name);
// The first free path for name in dir: name, then "stem (1).ext", ...
std::string uniquePath(const std::string& dir, const std::string& name);

}  // namespace yarvo
