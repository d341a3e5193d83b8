// A real PostgreSQL server for the storage tests: a temporary cluster made with
// Debian's initdb and started with pg_ctl on a free port, removed at the end. When the
// tests run as root the cluster runs as the unprivileged "postgres" (or "nobody")
// user, as PostgreSQL refuses root. Each test gets a database of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvantis::servertest {

class PgCluster {
 public:
  // The shared cluster, started on first use; nullptr when PostgreSQL is not
  // installed (the reason is in `why_not`). Throws std::runtime_error, with the end of
  // its log, when it is installed but does not start.
  static PgCluster* get();
  static const std::string& why_not();
  ~PgCluster();

  // A new empty database; its libpq connection string. `settings` are the database's
  // own defaults for every session on it ("name = value", as ALTER DATABASE ... SET
  // takes them). With `connection_limit` >= 0 the database belongs to a new role that
  // may hold at most that many connections at once, and the string logs in as it (the
  // cluster's superuser is held to no limit).
  std::string new_database(const std::vector<std::string>& settings = {}, int connection_limit = -1);

 private:
  PgCluster() = default;
  std::string dir_, bin_, user_;
  int port_ = 0;
  int next_ = 0;
};

}  // namespace orvantis::servertest
