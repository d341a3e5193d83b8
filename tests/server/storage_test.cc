// The storage on both engines: the same cases run on SQLite (a file in a temporary
// folder) and on a real PostgreSQL server started for the test run.
#include "server/storage/storage.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pg_cluster.h"
#include "support/support.h"

namespace orvantis::server::storage {
namespace {

using servertest::PgCluster;

// What `n` threads racing for one code worth 300, each for an account of its own,
// came to. Thread i redeems through stores[i % stores.size()]: several stores on one
// database stand for several server instances.
struct Race {
  int wins = 0;
  std::vector<std::string> failures;   // the messages of the redemptions that failed
  std::int64_t credited = 0;           // the accounts' balances, summed
};

Race race_for_one_code(const std::vector<Store*>& stores, int n = 50) {
  Store& first = *stores.front();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(*first.create_account("u" + std::to_string(i) + "@x.org", "h", 0, 1));
  first.add_codes({{"race", 300}}, 1);
  std::atomic<int> wins{0};
  std::mutex mutex;
  Race out;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      try {
        if (stores[static_cast<std::size_t>(i) % stores.size()]->redeem("race", ids[i], 2)) ++wins;
      } catch (const StorageError& e) {
        std::lock_guard lock(mutex);
        out.failures.push_back(e.what());
      }
    });
  for (auto& t : threads) t.join();
  out.wins = wins.load();
  for (auto id : ids) out.credited += first.balance(id);
  return out;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A fresh store; for PostgreSQL, a fresh database. `again` opens a second store on
  // the same database, as a second server instance would.
  std::unique_ptr<Store> open(bool again = false) {
    if (GetParam() == "sqlite") return open_sqlite(dir_.path() / "db" / "store.db");
    PgCluster* pg = PgCluster::get();
    if (!pg) return nullptr;
    if (!again || conninfo_.empty()) conninfo_ = pg->new_database();
    return open_postgres(conninfo_, 16);
  }
  void SetUp() override {
    if (GetParam() == "postgres" && !PgCluster::get()) GTEST_SKIP() << PgCluster::why_not();
    store_ = open();
    store_->init();
    store_->init();   // a second init changes nothing
  }
  orvantis::testing::TempDir dir_;
  std::string conninfo_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, AccountsAreUniqueByEmailAndStartWithTheirGrant) {
  auto id = store_->create_account("a@example.com", "hash-a", 100, 1000);
  ASSERT_TRUE(id);
  EXPECT_FALSE(store_->create_account("a@example.com", "hash-b", 100, 1001));
  EXPECT_EQ(store_->balance(*id), 100);
  auto a = store_->find_account("a@example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->password_hash, "hash-a");
  EXPECT_FALSE(a->disabled);
  auto none = store_->create_account("b@example.com", "h", 0, 1000);
  EXPECT_EQ(store_->balance(*none), 0);
  EXPECT_TRUE(store_->ledger(*none).empty());
  EXPECT_EQ(store_->accounts().size(), 2u);
}

TEST_P(StoreTest, BalanceIsTheSumOfTheLedger) {
  auto id = *store_->create_account("a@example.com", "h", 100, 1000);
  EXPECT_EQ(store_->append(id, 50, "adjust", "bonus", 1001), 150);
  EXPECT_EQ(store_->charge(id, "m1", 1200, 300, 7, 1002), 143);
  EXPECT_EQ(store_->charge(id, "m1", 10, 0, 0, 1003), 143);   // usage recorded, no ledger entry
  EXPECT_EQ(store_->append(id, -200, "adjust", "refund", 1004), -57);
  std::vector<LedgerEntry> l = store_->ledger(id);
  ASSERT_EQ(l.size(), 4u);
  std::int64_t sum = 0;
  for (const LedgerEntry& e : l) sum += e.amount;
  EXPECT_EQ(sum, store_->balance(id));
  EXPECT_EQ(l[0].kind, "signup");
  EXPECT_EQ(l[2].kind, "task");
  EXPECT_EQ(l[2].amount, -7);
  EXPECT_EQ(l[3].reason, "refund");
  EXPECT_EQ(store_->ledger(id, 2).front().amount, -7);   // the newest two, oldest first

  std::vector<ModelUsage> u = store_->usage(id);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].tasks, 2);
  EXPECT_EQ(u[0].input_tokens, 1210);
  EXPECT_EQ(u[0].credits, 7);
}

TEST_P(StoreTest, TokensExpireAndGoWithADisabledAccount) {
  auto id = *store_->create_account("a@example.com", "h", 0, 1000);
  store_->add_token("t1", id, 1000, 2000);
  store_->add_token("t2", id, 1000, 5000);
  EXPECT_TRUE(store_->token_account("t1", 1999));
  EXPECT_FALSE(store_->token_account("t1", 2000));
  EXPECT_FALSE(store_->token_account("nope", 1000));
  store_->drop_tokens(3000);
  EXPECT_TRUE(store_->token_account("t2", 3000));
  EXPECT_TRUE(store_->set_disabled(id, true));
  EXPECT_FALSE(store_->token_account("t2", 3000));
  EXPECT_TRUE(store_->find_account("a@example.com")->disabled);
  EXPECT_FALSE(store_->set_disabled(id + 100, true));
}

TEST_P(StoreTest, ACodeIsRedeemedOnce) {
  auto a = *store_->create_account("a@example.com", "h", 10, 1000);
  auto b = *store_->create_account("b@example.com", "h", 10, 1000);
  store_->add_codes({{"hash1", 500}, {"hash2", 20}}, 1000);
  auto r = store_->redeem("hash1", a, 1001);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 500);
  EXPECT_EQ(r->balance, 510);
  EXPECT_FALSE(store_->redeem("hash1", b, 1002));
  EXPECT_FALSE(store_->redeem("hash1", a, 1002));
  EXPECT_FALSE(store_->redeem("unknown", a, 1002));
  EXPECT_EQ(store_->balance(b), 10);
  EXPECT_THROW(store_->add_codes({{"hash3", 1}, {"hash2", 1}}, 1003), StorageError);   // all or none
  EXPECT_FALSE(store_->redeem("hash3", a, 1004));
}

// Fifty threads, each with a different account, race for one code: one wins, and
// the balances add up to exactly one credit of it.
TEST_P(StoreTest, FiftyConcurrentRedemptionsCreditOnce) {
  Race r = race_for_one_code({store_.get()});
  EXPECT_EQ(r.wins, 1);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  EXPECT_EQ(r.credited, 300);
}

// Two stores on one database stand for two server instances: a code raced from both
// is credited once, and concurrent spending keeps the balance equal to the ledger.
TEST_P(StoreTest, TwoInstancesOnOneDatabaseStayConsistent) {
  std::unique_ptr<Store> other = open(true);
  auto id = *store_->create_account("a@example.com", "h", 1000, 1);
  store_->add_codes({{"shared", 70}}, 1);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      Store& s = i % 2 ? *other : *store_;
      if (s.redeem("shared", id, 2)) ++wins;
      s.charge(id, "m", 10, 10, 3, 3);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(store_->balance(id), 1000 + 70 - 20 * 3);
  EXPECT_EQ(other->balance(id), store_->balance(id));
  EXPECT_EQ(other->ledger(id).size(), 1u + 1u + 20u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A session of the test's own on a PostgreSQL database, for what the store is not
// asked to do: holding locks, reading the server's views.
class Session {
 public:
  explicit Session(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(c_);
      PQfinish(c_);
      throw std::runtime_error(why);
    }
  }
  ~Session() { PQfinish(c_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement; the first value of its first row, "" when it returns none.
  std::string run(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    std::string out = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    std::string why = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + why);
    return out;
  }
  // Sends one statement without waiting for it to end; `wait` does.
  void send(const std::string& sql) {
    if (!PQsendQuery(c_, sql.c_str())) throw std::runtime_error(sql + ": " + PQerrorMessage(c_));
    sent_ = sql;
  }
  void wait() {
    std::string why;
    while (PGresult* r = PQgetResult(c_)) {
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) why = PQresultErrorMessage(r);
      PQclear(r);
    }
    if (!why.empty()) throw std::runtime_error(sent_ + ": " + why);
  }

 private:
  PGconn* c_;
  std::string sent_;
};

// Waits until `n` sessions on the database wait for a lock; false when that does not
// come. `watch` must be in no transaction, as the server's view of its sessions stays
// as it was first read for the rest of one.
bool lock_waiters(Session& watch, int n) {
  for (int i = 0; i < 3000; ++i) {
    if (watch.run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'") == std::to_string(n))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PgCluster::get();
    if (!pg_) GTEST_SKIP() << PgCluster::why_not();
  }
  PgCluster* pg_ = nullptr;
};

// The store's statements are written for READ COMMITTED; a database whose sessions
// default to a stricter level (an administrator's choice) changes no outcome: a raced
// code is still credited once with no redemption failing, and concurrent spending
// from one account neither fails nor loses an entry.
TEST_F(PostgresStoreTest, TheDatabasesDefaultIsolationChangesNoOutcome) {
  for (const char* level : {"repeatable read", "serializable"}) {
    SCOPED_TRACE(level);
    std::unique_ptr<Store> store =
        open_postgres(pg_->new_database({std::string("default_transaction_isolation = '") + level + "'"}), 16);
    store->init();
    Race r = race_for_one_code({store.get()});
    EXPECT_EQ(r.wins, 1);
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    EXPECT_EQ(r.credited, 300);

    auto id = *store->create_account("spender@x.org", "h", 1000, 1);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([&] {
        try {
          store->charge(id, "m", 10, 10, 3, 3);
        } catch (const StorageError& e) {
          std::lock_guard lock(mutex);
          failures.push_back(e.what());
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(store->balance(id), 1000 - 20 * 3);
    EXPECT_EQ(store->ledger(id).size(), 1u + 20u);
  }
}

// Two instances with pools of 16 on a database whose role may hold only 3
// connections: the pools cannot grow as far as they would, and the requests that find
// no room wait for a connection the pool has instead of failing.
TEST_F(PostgresStoreTest, PoolsLargerThanTheDatabaseAllowsWaitInsteadOfFailing) {
  std::string conninfo = pg_->new_database({}, 3);
  std::unique_ptr<Store> a = open_postgres(conninfo, 16);
  std::unique_ptr<Store> b = open_postgres(conninfo, 16);
  a->init();
  Race r = race_for_one_code({a.get(), b.get()});
  EXPECT_EQ(r.wins, 1);
  EXPECT_EQ(r.failures, std::vector<std::string>{});
  EXPECT_EQ(r.credited, 300);
  // The pools grew as far as the role allows, so the race met the refusal: one more
  // connection is refused.
  EXPECT_THROW(Session extra(conninfo), std::runtime_error);
}

// A deadlock the database breaks by undoing the store's transaction is not the
// caller's failure: the transaction runs again and its change lands once. Two
// sessions of the test's own set the deadlock up: `row` holds the account's row, so a
// charge that has written its usage row waits there; `tables` holds the ledger, then
// asks for the usage table and so waits for the charge. Once `row` lets go, the
// charge goes on to the ledger and closes the circle with a new wait of its own, and
// as only the store's sessions look for deadlocks quickly, that wait is the one that
// finds it and the charge's transaction is the one undone.
TEST_F(PostgresStoreTest, ATransactionUndoneForADeadlockRunsAgainAndLandsOnce) {
  std::string conninfo = pg_->new_database({"deadlock_timeout = '20ms'"});
  std::unique_ptr<Store> store = open_postgres(conninfo, 4);
  store->init();
  auto id = *store->create_account("a@x.org", "h", 100, 1);
  Session watch(conninfo), row(conninfo), tables(conninfo);
  tables.run("SET deadlock_timeout = '1h'");
  row.run("BEGIN");
  row.run("SELECT id FROM accounts WHERE id = " + std::to_string(id) + " FOR UPDATE");
  tables.run("BEGIN");
  tables.run("LOCK TABLE ledger IN SHARE MODE");

  std::optional<std::int64_t> balance;
  std::string error;
  std::thread spender([&] {
    try {
      balance = store->charge(id, "m", 5, 5, 7, 2);
    } catch (const StorageError& e) {
      error = e.what();
    }
  });
  bool charge_waits = lock_waiters(watch, 1);
  EXPECT_TRUE(charge_waits) << "the charge never waited for the account's row";
  bool both_wait = false;
  if (charge_waits) {
    tables.send("LOCK TABLE usage IN SHARE MODE");
    both_wait = lock_waiters(watch, 2);
    EXPECT_TRUE(both_wait) << "the test's session never waited for the charge";
  }
  row.run("COMMIT");
  if (charge_waits) tables.wait();   // ends once the charge is undone
  tables.run("COMMIT");
  spender.join();

  EXPECT_EQ(error, "");
  EXPECT_EQ(balance, 93);
  std::vector<LedgerEntry> ledger = store->ledger(id);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[1].amount, -7);
  std::vector<ModelUsage> usage = store->usage(id);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].tasks, 1);
}

}  // namespace
}  // namespace orvantis::server::storage
