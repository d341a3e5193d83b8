// The storage on both engines: the same cases run on SQLite (a file in a temporary
// folder) and on a real PostgreSQL server started for the test run.
#include "server/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pg_cluster.h"
#include "support/support.h"

namespace orvantis::server::storage {
namespace {

using servertest::PgCluster;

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
  constexpr int N = 50;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < N; ++i) ids.push_back(*store_->create_account("u" + std::to_string(i) + "@x.org", "h", 0, 1));
  store_->add_codes({{"race", 300}}, 1);
  std::atomic<int> wins{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      try {
        if (store_->redeem("race", ids[i], 2)) ++wins;
      } catch (const StorageError& e) {
        std::lock_guard lock(mutex);
        failures.push_back(e.what());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::int64_t total = 0;
  for (auto id : ids) total += store_->balance(id);
  EXPECT_EQ(total, 300);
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

}  // namespace
}  // namespace orvantis::server::storage
