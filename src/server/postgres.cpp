#include <libpq-fe.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "server/sql.h"

namespace yarvo::server {

namespace {

std::string pqError(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return "postgresql: " + m;
}

Result<std::vector<sqlRow>> runOn(PGconn* c, const std::string& sql, const std::vector<sqlValue>& args) {
  using R = Result<std::vector<sqlRow>>;
  std::vector<std::string> text(args.size());
  std::vector<const char*> vals(args.size(), nullptr);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto* n = std::get_if<std::int64_t>(&args[i])) text[i] = std::to_string(*n), vals[i] = text[i].c_str();
    else if (auto* s = std::get_if<std::string>(&args[i])) vals[i] = s->c_str();
  }
  PGresult* res = PQexecParams(c, sql.c_str(), static_cast<int>(args.size()), nullptr, vals.data(), nullptr,
                               nullptr, 0);
  std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
  auto st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string m = res ? PQresultErrorMessage(res) : pqError(c);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return R{{}, Error::of("postgresql: " + m)};
  }
  std::vector<sqlRow> rows;
  int nr = PQntuples(res), nc = PQnfields(res);
  for (int r = 0; r < nr; ++r) {
    sqlRow row;
    for (int f = 0; f < nc; ++f) {
      if (PQgetisnull(res, r, f)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(res, r, f), static_cast<std::size_t>(PQgetlength(res, r, f))));
    }
    rows.push_back(std::move(row));
  }
  return R{std::move(rows), Error::none()};
}

// One pooled connection lent to a transaction.
class pgTx : public sqlDB {
 public:
  explicit pgTx(PGconn* c) : c_(c) {}
  sqlEngine engine() const override { return sqlEngine::postgresql; }
  Result<std::vector<sqlRow>> query(const std::string& sql, const std::vector<sqlValue>& args) override {
    return runOn(c_, sql, args);
  }
  Error transaction(const std::function<Error(sqlDB&)>& fn) override { return fn(*this); }
  void close() override {}

 private:
  PGconn* c_;
};

class pgDB : public sqlDB {
 public:
  pgDB(std::string url, std::vector<PGconn*> conns) : url_(std::move(url)), free_(std::move(conns)) {
    total_ = free_.size();
  }
  ~pgDB() override { close(); }
  sqlEngine engine() const override { return sqlEngine::postgresql; }

  Result<std::vector<sqlRow>> query(const std::string& sql, const std::vector<sqlValue>& args) override {
    PGconn* c = take();
    if (!c) return {{}, Error::of("database closed", errKind::closed)};
    auto r = runOn(c, sql, args);
    give(c);
    return r;
  }

  Error transaction(const std::function<Error(sqlDB&)>& fn) override {
    PGconn* c = take();
    if (!c) return Error::of("database closed", errKind::closed);
    Error e = runOn(c, "BEGIN", {}).err;
    if (!e) {
      pgTx tx(c);
      try {
        e = fn(tx);
      } catch (...) {
        runOn(c, "ROLLBACK", {});
        give(c);
        throw;
      }
      if (!e) e = runOn(c, "COMMIT", {}).err;
      if (e) runOn(c, "ROLLBACK", {});
    }
    give(c);
    return e;
  }

  void close() override {
    std::unique_lock lk(mu_);
    closed_ = true;
    // Connections out on loan are closed when they come back.
    for (auto* c : free_) PQfinish(c);
    total_ -= free_.size();
    free_.clear();
    cv_.notify_all();
  }

 private:
  PGconn* take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !free_.empty(); });
    if (closed_) return nullptr;
    PGconn* c = free_.back();
    free_.pop_back();
    lk.unlock();
    // A connection the server dropped (restart, fail-over) is reopened once
    // here rather than failing every later request.
    if (PQstatus(c) != CONNECTION_OK) PQreset(c);
    return c;
  }
  void give(PGconn* c) {
    std::lock_guard lk(mu_);
    if (closed_) {
      PQfinish(c);
      --total_;
      return;
    }
    free_.push_back(c);
    cv_.notify_one();
  }

  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> free_;
  std::size_t total_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<sqlDB>> openPostgres(const std::string& url, int connections) {
  using R = Result<std::unique_ptr<sqlDB>>;
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      // The connection string may carry a password: name the failure, not the string.
      Error e = Error::of(pqError(c));
      PQfinish(c);
      for (auto* o : conns) PQfinish(o);
      return R{nullptr, e};
    }
    // NOTICE lines ("already exists, skipping") would go to standard error.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    conns.push_back(c);
  }
  return R{std::make_unique<pgDB>(url, std::move(conns)), Error::none()};
}

}  // namespace yarvo::server

// ---- LISTEN

namespace yarvo::server {

namespace {

class pgListener : public sqlListener {
 public:
  pgListener(std::string url, std::vector<std::string> channels, notifyFn fn, std::function<void()> reconnected)
      : url_(std::move(url)), channels_(std::move(channels)), fn_(std::move(fn)), reconnected_(std::move(reconnected)) {}
  ~pgListener() override { stop(); }

  Error connect() {
    if (c_) PQfinish(c_);
    c_ = PQconnectdb(url_.c_str());
    if (PQstatus(c_) != CONNECTION_OK) return Error::of(pqError(c_));
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    for (const auto& ch : channels_) {
      // Channel names are ours (letters, digits, "_"), never a client's.
      if (auto r = runOn(c_, "LISTEN " + ch, {}); r.err) return r.err;
    }
    return Error::none();
  }

  void run() {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (PQstatus(c_) != CONNECTION_OK) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          if (stop_ || connect()) continue;
          if (reconnected_) reconnected_();
        }
        pollfd p{PQsocket(c_), POLLIN, 0};
        int n = ::poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) continue;
        if (n > 0 && PQconsumeInput(c_) == 0) continue;  // the status check above reconnects
        while (PGnotify* m = PQnotifies(c_)) {
          std::string ch = m->relname, payload = m->extra ? m->extra : "";
          PQfreemem(m);
          fn_(ch, payload);
        }
      }
    });
  }

  void stop() override {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    if (c_) PQfinish(c_);
    c_ = nullptr;
  }

 private:
  std::string url_;
  std::vector<std::string> channels_;
  notifyFn fn_;
  std::function<void()> reconnected_;
  PGconn* c_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<sqlListener>> listenPostgres(const std::string& url, const std::vector<std::string>& channels,
                                                    notifyFn fn, std::function<void()> reconnected) {
  auto l = std::make_unique<pgListener>(url, channels, std::move(fn), std::move(reconnected));
  if (auto e = l->connect()) return {nullptr, e};
  l->run();
  return {std::move(l), Error::none()};
}

}  // namespace yarvo::server
