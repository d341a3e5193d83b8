// The PostgreSQL engine through libpq: a small pool of connections, each lent to one
// caller at a time. Parameters travel apart from the statement text (PQexecParams),
// every value as text. A connection found broken when it is lent is reset first, so
// a restarted database server costs one failed request at most.
//
// Transactions run at READ COMMITTED whatever the server's default: the store's
// statements are written for it (an UPDATE that waited for a racing one re-checks its
// condition on the newest row instead of failing). A database that refuses the pool
// another connection (its own or its role's limit, shared with other server
// instances) makes the caller wait for one the pool already has, not fail.
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>

#include "server/storage/sql.h"
#include "server/storage/storage.h"

namespace orvantis::server::storage {
namespace {

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      throw StorageError("连不上 PostgreSQL：" + why);
    }
    set_up_session();
  }
  ~PgConnection() override { PQfinish(conn_); }

  void ensure_alive() {
    if (PQstatus(conn_) == CONNECTION_OK) return;
    PQreset(conn_);
    // A reset opens a new session: what the old one was told is gone.
    if (PQstatus(conn_) == CONNECTION_OK) set_up_session();
  }

  std::vector<Row> query(std::string_view sql, const std::vector<Param>& params) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto* n = std::get_if<std::int64_t>(&params[i]))
        texts[i] = std::to_string(*n), values[i] = texts[i].c_str();
      else if (auto* s = std::get_if<std::string>(&params[i]))
        values[i] = s->c_str();
    }
    sqlstate_.clear();
    std::string statement(sql);
    PGresult* res = PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      if (const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr) sqlstate_ = code;
      throw StorageError(std::string("数据库出错：") + (res ? PQresultErrorMessage(res) : PQerrorMessage(conn_)));
    }
    std::vector<Row> rows;
    int n = PQntuples(res), m = PQnfields(res);
    rows.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
      Row row;
      for (int c = 0; c < m; ++c) {
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void begin() override { query("BEGIN ISOLATION LEVEL READ COMMITTED", {}); }
  void commit() override { query("COMMIT", {}); }
  void rollback() noexcept override {
    PGresult* res = PQexec(conn_, "ROLLBACK");
    PQclear(res);
  }
  // 40001: serialization failure; 40P01: deadlock detected.
  bool lost_conflict() const noexcept override { return sqlstate_ == "40001" || sqlstate_ == "40P01"; }

 private:
  void set_up_session() { query("SET client_min_messages = WARNING", {}); }

  PGconn* conn_ = nullptr;
  std::string sqlstate_;   // of the last failed statement
};

class PgDriver final : public Driver {
 public:
  PgDriver(std::string conninfo, int pool) : conninfo_(std::move(conninfo)), limit_(pool < 1 ? 1 : pool) {
    idle_.push_back(std::make_unique<PgConnection>(conninfo_));   // fail now when unreachable
    made_ = 1;
  }

  std::string_view engine() const override { return "postgres"; }

  std::vector<std::string> schema() const override {
    return {
        // Several instances may run `init` at once; the lock makes them take turns.
        "SELECT pg_advisory_xact_lock(7215963)",
        "CREATE TABLE IF NOT EXISTS accounts (id BIGSERIAL PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
        "password_hash TEXT NOT NULL, disabled BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tokens (token_hash TEXT PRIMARY KEY, account_id BIGINT NOT NULL "
        "REFERENCES accounts(id), created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account_id)",
        "CREATE TABLE IF NOT EXISTS ledger (id BIGSERIAL PRIMARY KEY, account_id BIGINT NOT NULL "
        "REFERENCES accounts(id), amount BIGINT NOT NULL, kind TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', "
        "created_at BIGINT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS ledger_account ON ledger(account_id)",
        "CREATE OR REPLACE FUNCTION ledger_append_only() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'the ledger is append-only'; END$$",
        "DROP TRIGGER IF EXISTS ledger_append_only ON ledger",
        "CREATE TRIGGER ledger_append_only BEFORE UPDATE OR DELETE ON ledger "
        "FOR EACH ROW EXECUTE FUNCTION ledger_append_only()",
        "CREATE TABLE IF NOT EXISTS codes (code_hash TEXT PRIMARY KEY, credits BIGINT NOT NULL, "
        "created_at BIGINT NOT NULL, redeemed_by BIGINT REFERENCES accounts(id), redeemed_at BIGINT)",
        "CREATE TABLE IF NOT EXISTS usage (id BIGSERIAL PRIMARY KEY, account_id BIGINT NOT NULL "
        "REFERENCES accounts(id), model TEXT NOT NULL, input_tokens BIGINT NOT NULL, "
        "output_tokens BIGINT NOT NULL, credits BIGINT NOT NULL, created_at BIGINT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS usage_account ON usage(account_id)",
    };
  }

  void with_connection(const std::function<void(Connection&)>& fn) override {
    std::unique_ptr<PgConnection> conn = take();
    struct Return {
      PgDriver* self;
      std::unique_ptr<PgConnection>& c;
      ~Return() { self->give_back(std::move(c)); }
    } give_back_on_exit{this, conn};
    conn->ensure_alive();
    fn(*conn);
  }

 private:
  std::unique_ptr<PgConnection> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (made_ < limit_ && !refused_) {
        ++made_;
        lock.unlock();
        try {
          return std::make_unique<PgConnection>(conninfo_);
        } catch (const StorageError&) {
          lock.lock();
          --made_;
          if (made_ == 0) {
            freed_.notify_one();
            throw;
          }
          // The database refuses one more while the pool's own are busy: wait for one
          // of them instead of failing, and try to grow again only once one is back.
          // Some may have come back while this one tried: look again before waiting.
          refused_ = true;
          continue;
        } catch (...) {
          lock.lock();
          --made_;
          freed_.notify_one();
          throw;
        }
      }
      freed_.wait(lock);
    }
  }

  void give_back(std::unique_ptr<PgConnection> c) {
    std::lock_guard lock(mutex_);
    refused_ = false;
    if (c) idle_.push_back(std::move(c));
    else --made_;
    freed_.notify_one();
  }

  std::string conninfo_;
  int limit_;
  int made_ = 0;
  bool refused_ = false;   // the last try to open one more failed; none came back since
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
};

}  // namespace

std::unique_ptr<Store> open_postgres(const std::string& conninfo, int pool) {
  return std::make_unique<Store>(std::make_unique<PgDriver>(conninfo, pool));
}

}  // namespace orvantis::server::storage
