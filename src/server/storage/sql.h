// The engine side of the storage: a connection that runs one SQL statement with
// numbered parameters ($1, $2, ...) and gives every value back as text, and a driver
// that lends connections and spells the schema for its engine. Both engines accept
// the same statements otherwise (RETURNING, ON CONFLICT DO NOTHING).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvantis::server::storage {

using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<std::optional<std::string>>;   // nullopt: SQL NULL

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement; the rows it returns. Throws StorageError.
  virtual std::vector<Row> query(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // Starts a transaction that will write (SQLite takes the write lock at once, so
  // two writers never deadlock upgrading).
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // True when the last statement that failed lost a conflict with a concurrent
  // transaction (a serialization failure or a deadlock the engine broke): the engine
  // undid the transaction, so running it again from the start is safe.
  virtual bool lost_conflict() const noexcept { return false; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string_view engine() const = 0;
  // CREATE statements, each safe to run again.
  virtual std::vector<std::string> schema() const = 0;
  // Lends a connection to `fn` for its duration, for its use alone.
  virtual void with_connection(const std::function<void(Connection&)>& fn) = 0;
};

}  // namespace orvantis::server::storage
