#include <sqlite3.h>

#include <map>
#include <mutex>

#include "server/sql.h"

namespace yarvo::server {

namespace {

class sqliteTx;

class sqliteDB : public sqlDB {
 public:
  explicit sqliteDB(sqlite3* db) : db_(db) {}
  ~sqliteDB() override { close(); }
  sqlEngine engine() const override { return sqlEngine::sqlite; }

  Result<std::vector<sqlRow>> query(const std::string& sql, const std::vector<sqlValue>& args) override {
    std::lock_guard lk(mu_);
    return queryLocked(sql, args);
  }

  Error transaction(const std::function<Error(sqlDB&)>& fn) override;

  void close() override {
    std::lock_guard lk(mu_);
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  Result<std::vector<sqlRow>> queryLocked(const std::string& sql, const std::vector<sqlValue>& args) {
    using R = Result<std::vector<sqlRow>>;
    if (!db_) return R{{}, Error::of("database closed", errKind::closed)};
    // Our SQL is a small fixed set of constants: each is prepared once.
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      cache_.erase(sql);
      return R{{}, Error::of(std::string("sqlite: ") + sqlite3_errmsg(db_))};
    }
    struct rewind {
      sqlite3_stmt* s;
      ~rewind() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } guard{st};
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Our SQL is written with PostgreSQL's $N; SQLite reads "$N" as a named
      // parameter, so look each one up by its name.
      std::string name = "$" + std::to_string(i + 1);
      int idx = sqlite3_bind_parameter_index(st, name.c_str());
      if (idx == 0) return R{{}, Error::of("sqlite: no parameter " + name)};
      int rc = SQLITE_OK;
      if (auto* n = std::get_if<std::int64_t>(&args[i])) rc = sqlite3_bind_int64(st, idx, *n);
      else if (auto* s = std::get_if<std::string>(&args[i]))
        rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else rc = sqlite3_bind_null(st, idx);
      if (rc != SQLITE_OK) return R{{}, Error::of(std::string("sqlite: ") + sqlite3_errmsg(db_))};
    }
    std::vector<sqlRow> rows;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return R{{}, Error::of(std::string("sqlite: ") + sqlite3_errmsg(db_))};
      sqlRow row;
      int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.emplace_back(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
      }
      rows.push_back(std::move(row));
    }
    return R{std::move(rows), Error::none()};
  }

 private:
  std::mutex mu_;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The connection as seen from inside a transaction: the lock is already held.
class sqliteTx : public sqlDB {
 public:
  explicit sqliteTx(sqliteDB& db) : db_(db) {}
  sqlEngine engine() const override { return sqlEngine::sqlite; }
  Result<std::vector<sqlRow>> query(const std::string& sql, const std::vector<sqlValue>& args) override {
    return db_.queryLocked(sql, args);
  }
  Error transaction(const std::function<Error(sqlDB&)>& fn) override { return fn(*this); }
  void close() override {}

 private:
  sqliteDB& db_;
};

Error sqliteDB::transaction(const std::function<Error(sqlDB&)>& fn) {
  std::lock_guard lk(mu_);
  // IMMEDIATE takes the write lock at once, so a second server process on the
  // same file waits (busy_timeout) instead of failing halfway through.
  if (auto r = queryLocked("BEGIN IMMEDIATE", {}); r.err) return r.err;
  sqliteTx tx(*this);
  Error e;
  try {
    e = fn(tx);
  } catch (...) {
    queryLocked("ROLLBACK", {});
    throw;
  }
  if (e) {
    queryLocked("ROLLBACK", {});
    return e;
  }
  if (auto r = queryLocked("COMMIT", {}); r.err) {
    queryLocked("ROLLBACK", {});
    return r.err;
  }
  return Error::none();
}

}  // namespace

Result<std::unique_ptr<sqlDB>> openSQLite(const std::string& path) {
  using R = Result<std::unique_ptr<sqlDB>>;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close_v2(db);
    return R{nullptr, Error::of("open " + path + ": " + msg)};
  }
  sqlite3_busy_timeout(db, 5000);
  auto out = std::make_unique<sqliteDB>(db);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL",
                             "PRAGMA secure_delete=ON"}) {
    if (auto r = out->query(pragma, {}); r.err) return R{nullptr, Error::of("open " + path + ": " + r.err.message())};
  }
  return R{std::move(out), Error::none()};
}

}  // namespace yarvo::server
