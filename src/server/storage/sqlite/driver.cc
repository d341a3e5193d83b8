// The SQLite engine: one connection in WAL mode, lent to one caller at a time.
// SQLite runs one writer at a time anyway; WAL lets readers of other processes (an
// operator command while the server runs) go on meanwhile, and the busy time-out
// makes a second process wait for the write lock instead of failing.
#include <sqlite3.h>

#include <mutex>

#include "server/storage/sql.h"
#include "server/storage/storage.h"

namespace orvantis::server::storage {
namespace {

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::filesystem::path& path) {
    std::error_code ec;
    // The error code is dropped on purpose here: if the folder could not be made, the open below
    // fails and reports it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails. Its message must be copied
      // before the close, and the close must happen here because a throwing constructor never runs
      // the destructor.
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError("打不开数据库 " + path.string() + "：" + why);
    }
    // In milliseconds, and set first, since the switch to WAL may itself have to wait for another
    // process.
    sqlite3_busy_timeout(db_, 10000);
    query("PRAGMA journal_mode=WAL", {});
    // In WAL mode this syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but does not corrupt the file.
    query("PRAGMA synchronous=NORMAL", {});
    // SQLite leaves foreign keys off by default on each connection; without this the REFERENCES
    // clauses in the schema are not enforced.
    query("PRAGMA foreign_keys=ON", {});
  }
  ~SqliteConnection() override { sqlite3_close(db_); }

  std::vector<Row> query(std::string_view sql, const std::vector<Param>& params) override {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled. A trigger with its inner semicolons still
    // counts as one.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      fail("SQL");
    // Finalizes on every way out, also when fail() throws; fail() has read the error message by
    // then.
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite treats $1 as a name, not a position, so params[0] is looked up as "$1". A name used
      // twice has one index and is bound once.
      std::string name = "$" + std::to_string(i + 1);
      int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (index == 0) continue;   // a parameter the statement does not use
      const Param& p = params[i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(p))
        rc = sqlite3_bind_null(stmt, index);
      else if (auto* n = std::get_if<std::int64_t>(&p))
        rc = sqlite3_bind_int64(stmt, index, *n);
      else {
        const std::string& s = std::get<std::string>(p);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail("bind");
    }
    std::vector<Row> rows;
    for (;;) {
      // Runs to SQLITE_DONE even when the caller ignores the rows: outside a transaction, a write
      // commits only once its statement has finished.
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail("step");
      Row row;
      int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          // The text call must precede the byte count, because it converts the value: the integer
          // 42 becomes "42", then measured as 2 bytes.
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void begin() override { query("BEGIN IMMEDIATE", {}); }
  void commit() override { query("COMMIT", {}); }
  // Uses sqlite3_exec since query() can throw. The result is ignored: after some errors SQLite has
  // already ended the transaction, and this then has nothing to undo.
  void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  [[noreturn]] void fail(const char* what) {
    throw StorageError(std::string("数据库出错（") + what + "）：" + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(const std::filesystem::path& path) : conn_(path) {}

  std::string_view engine() const override { return "sqlite"; }

  std::vector<std::string> schema() const override {
    // IF NOT EXISTS skips a table that is already there, so editing a column here does not change
    // existing databases. The two triggers make the ledger append-only for every client of the
    // file.
    return {
        "CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
        "password_hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tokens (token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL "
        "REFERENCES accounts(id), created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account_id)",
        "CREATE TABLE IF NOT EXISTS ledger (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL "
        "REFERENCES accounts(id), amount INTEGER NOT NULL, kind TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', "
        "created_at INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS ledger_account ON ledger(account_id)",
        "CREATE TRIGGER IF NOT EXISTS ledger_no_update BEFORE UPDATE ON ledger "
        "BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END",
        "CREATE TRIGGER IF NOT EXISTS ledger_no_delete BEFORE DELETE ON ledger "
        "BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END",
        "CREATE TABLE IF NOT EXISTS codes (code_hash TEXT PRIMARY KEY, credits INTEGER NOT NULL, "
        "created_at INTEGER NOT NULL, redeemed_by INTEGER REFERENCES accounts(id), redeemed_at INTEGER)",
        "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL "
        "REFERENCES accounts(id), model TEXT NOT NULL, input_tokens INTEGER NOT NULL, "
        "output_tokens INTEGER NOT NULL, credits INTEGER NOT NULL, created_at INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS usage_account ON usage(account_id)",
    };
  }

  void with_connection(const std::function<void(Connection&)>& fn) override {
    // Held for the whole of `fn`, hence for a whole transaction, and released if it throws. The
    // mutex is not recursive, so `fn` must not call back into the store.
    std::lock_guard lock(mutex_);
    fn(conn_);
  }

 private:
  std::mutex mutex_;
  SqliteConnection conn_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite(const std::filesystem::path& path) {
  // The file is opened here and may throw; the tables appear only once Store::init() runs.
  return std::make_unique<Store>(std::make_unique<SqliteDriver>(path));
}

}  // namespace orvantis::server::storage
