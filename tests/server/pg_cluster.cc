/*
 * Builds a throwaway PostgreSQL cluster and hands out databases on it. The first `get` finds the
 * programs, makes a folder, runs initdb and starts the server; once that has ended, later calls
 * return the same object, or the same nullptr. `new_database` then reaches the server through
 * libpq on the port kept at start. The programs run through the shell, so an exit status and a log
 * file are what tells success from failure, and the destructor works from the stored paths and
 * user.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support.h"

namespace orvantis::servertest {
namespace {

std::string& reason() {
  static std::string r;
  return r;
}

std::string find_bin() {
  for (const char* v : {"17", "16", "15", "14", "13"}) {
    std::string dir = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (std::filesystem::exists(dir + "/initdb") && std::filesystem::exists(dir + "/pg_ctl")) return dir;
  }
  return "";
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A cluster that cannot start on a machine that has PostgreSQL is a failure, not a
// reason to skip: the message carries the end of the log that says why.
[[noreturn]] void fail(const std::string& what, const std::string& log_file) {
  std::ifstream in(log_file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  throw std::runtime_error(what + ":\n" + log);
}

}  // namespace

// The initialiser runs once even when several threads call, and a nullptr result is kept too. If
// it throws, the static stays unset and the next call starts over with a new folder.
PgCluster* PgCluster::get() {
  static std::unique_ptr<PgCluster> cluster = []() -> std::unique_ptr<PgCluster> {
    std::string bin = find_bin();
    if (bin.empty()) {
      reason() = "PostgreSQL's initdb and pg_ctl are not installed (Debian package postgresql)";
      return nullptr;
    }
    std::unique_ptr<PgCluster> c(new PgCluster);
    c->bin_ = bin;
    char tmpl[] = "/tmp/orvantis-pg-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder for PostgreSQL");
    // From here on a throw also cleans up: `c` is destroyed, and its destructor removes this
    // folder.
    c->dir_ = tmpl;
    std::string run_as;
    if (geteuid() == 0) {
      for (const char* u : {"postgres", "nobody"}) {
        if (passwd* pw = getpwnam(u)) {
          // mkdtemp makes the folder for its owner alone, so it must change hands before initdb
          // runs as the other user.
          if (chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) == 0) {
            c->user_ = u;
            break;
          }
        }
      }
      if (c->user_.empty()) throw std::runtime_error("running as root and no unprivileged user to run PostgreSQL as");
      run_as = "runuser -u " + c->user_ + " -- ";
    }
    std::string data = c->dir_ + "/data";
    if (sh(run_as + bin + "/initdb -D " + data + " -A trust -U orvantis -E UTF8 --no-sync >" + c->dir_ +
           "/initdb.log 2>&1") != 0)
      fail("initdb failed", c->dir_ + "/initdb.log");
    // A port free when it is picked may be taken by another process before the server
    // listens on it: the server then cannot bind it, and a new port is tried.
    for (int attempt = 1;; ++attempt) {
      c->port_ = orvantis::testing::free_port();
      std::string opts = "-p " + std::to_string(c->port_) + " -k " + c->dir_ +
                         " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200";
      // One log per attempt, so the search for the bind error below cannot match an earlier
      // attempt's text.
      std::string log = c->dir_ + "/server-" + std::to_string(attempt) + ".log";
      if (sh(run_as + bin + "/pg_ctl -D " + data + " -o '" + opts + "' -l " + log + " -w -t 60 start >/dev/null 2>&1") == 0)
        break;
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (attempt == 3 || ss.str().find("could not bind") == std::string::npos) fail("pg_ctl start failed", log);
    }
    return c;
  }();
  return cluster.get();
}

const std::string& PgCluster::why_not() { return reason(); }

PgCluster::~PgCluster() {
  std::string run_as = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
  // Immediate mode skips the shutdown checkpoint, as the data is deleted next; -w waits for the
  // server to end before its files go.
  sh(run_as + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::new_database(const std::vector<std::string>& settings, int connection_limit) {
  std::string base = "host=127.0.0.1 port=" + std::to_string(port_);
  PGconn* c = PQconnectdb((base + " user=orvantis dbname=postgres").c_str());
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(next_++);
  std::string user = "orvantis";
  std::vector<std::string> statements;
  if (connection_limit >= 0) {
    user = name + "_owner";
    // The role comes first, as CREATE DATABASE names it as owner. A limit of 0 takes this branch
    // too.
    statements.push_back("CREATE ROLE " + user + " LOGIN CONNECTION LIMIT " + std::to_string(connection_limit));
    statements.push_back("CREATE DATABASE " + name + " OWNER " + user);
  } else {
    statements.push_back("CREATE DATABASE " + name);
  }
  for (const std::string& s : settings) statements.push_back("ALTER DATABASE " + name + " SET " + s);
  std::string failed;
  // Sent one by one, as CREATE DATABASE cannot run in a transaction block, which one joined string
  // would form. Without a connection PQexec gives a null result, whose status is an error, so that
  // failure ends up here too.
  for (const std::string& s : statements) {
    PGresult* r = PQexec(c, s.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
      failed = s + ": " + PQerrorMessage(c);
      break;
    }
  }
  PQfinish(c);
  if (!failed.empty()) throw std::runtime_error(failed);
  return base + " user=" + user + " dbname=" + name;
}

}  // namespace orvantis::servertest
