#pragma once
// The thin seam between the store and its two database engines.
//
// SQL text is always a constant of ours, with $1, $2, ... placeholders; the
// values travel separately as bound parameters, so nothing a client sends is
// ever read as SQL. Every call blocks: callers reach it through offload(),
// never from an I/O thread. Both engines are safe to call from several
// threads at once (SQLite serialises on one connection, PostgreSQL hands out
// pooled connections).
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "task/error.h"

namespace yarvo::server {

using sqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using sqlRow = std::vector<std::optional<std::string>>;

enum class sqlEngine { sqlite, postgresql };

// A cell read back: as a number (0 when NULL or not one), as text ("" when NULL).
inline std::int64_t cellNum(const std::optional<std::string>& cell) {
  std::int64_t v = 0;
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), v);
  return v;
}
inline std::string cellText(const std::optional<std::string>& cell) { return cell ? *cell : std::string(); }

class sqlDB {
 public:
  virtual ~sqlDB() = default;
  virtual sqlEngine engine() const = 0;
  // Runs one statement; the rows it returns (RETURNING or SELECT).
  virtual Result<std::vector<sqlRow>> query(const std::string& sql, const std::vector<sqlValue>& args = {}) = 0;
  // Runs fn inside one transaction on one connection, committing when fn
  // returns no error and rolling back otherwise. fn gets the connection
  // to use; calls on the outer object from inside fn would deadlock.
  virtual Error transaction(const std::function<Error(sqlDB&)>& fn) = 0;
  virtual void close() = 0;
};

// LISTEN on a connection of its own: each notification goes to fn on the
// listener's own thread until stop(). After losing the server it connects
// again and calls reconnected (what came meanwhile is lost).
class sqlListener {
 public:
  virtual ~sqlListener() = default;
  virtual void stop() = 0;
};
using notifyFn = std::function<void(const std::string& channel, const std::string& payload)>;
Result<std::unique_ptr<sqlListener>> listenPostgres(const std::string& url, const std::vector<std::string>& channels,
                                                    notifyFn fn, std::function<void()> reconnected);

// "path" for SQLite (WAL mode, one connection, which is the one writer).
Result<std::unique_ptr<sqlDB>> openSQLite(const std::string& path);
// A libpq connection string or URL ("postgresql://user@host:port/db").
Result<std::unique_ptr<sqlDB>> openPostgres(const std::string& url, int connections = 4);

}  // namespace yarvo::server
