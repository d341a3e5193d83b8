// The parts of accounts and credits that are pure rules: the log-in slow-down, the
// stored forms of e-mails and codes, the price of a turn, and password hashing.
#include "server/accounts.h"

#include <gtest/gtest.h>

#include "server/ledger.h"

namespace orvantis::server {
namespace {

TEST(Throttle, WaitsGrowAfterTheFreeFailuresAndAreCappedAndCleared) {
  Throttle t(Throttle::Policy{.free_failures = 3, .first_wait = std::chrono::seconds(2), .max_wait = std::chrono::seconds(60)});
  auto now = Throttle::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.wait_for("k", now), 0);
    t.failed("k", now);
  }
  EXPECT_EQ(t.wait_for("k", now), 2);
  EXPECT_EQ(t.wait_for("k", now + std::chrono::seconds(2)), 0);
  t.failed("k", now);
  EXPECT_EQ(t.wait_for("k", now), 4);
  for (int i = 0; i < 20; ++i) t.failed("k", now);
  EXPECT_EQ(t.wait_for("k", now), 60);                                 // never more than the cap
  EXPECT_EQ(t.wait_for("k", now + std::chrono::minutes(16)), 0);       // a quiet window forgives
  EXPECT_EQ(t.wait_for("other", now), 0);
  for (int i = 0; i < 5; ++i) t.failed("k", now);
  t.clear("k");
  EXPECT_EQ(t.wait_for("k", now), 0);
}

TEST(StoredForms, EmailsAndCodesAreNormalisedOrRefused) {
  EXPECT_EQ(normal_email("  Ann@Example.COM "), "ann@example.com");
  for (const char* bad : {"", "ann", "@x.org", "ann@", "a@b@c", "a b@c.d"}) EXPECT_EQ(normal_email(bad), "") << bad;
  EXPECT_EQ(normal_code("abcd-efgh jkmn-pqrs-tuvw"), "ABCDEFGHJKMNPQRSTUVW");
  EXPECT_EQ(normal_code("ABCD-EFGH-JKMN-PQRS-TUV"), "");    // too short
  EXPECT_EQ(normal_code("ABCD-EFGH-JKMN-PQRS-TUV0"), "");   // 0 is not in the alphabet
}

TEST(Price, TokensArePricedPerThousandAndRoundedUp) {
  Price p{.input = 0.5, .output = 1.5};
  EXPECT_EQ(price_credits(p, 0, 0), 0);
  EXPECT_EQ(price_credits(p, 1, 0), 1);
  EXPECT_EQ(price_credits(p, 2000, 0), 1);
  EXPECT_EQ(price_credits(p, 2000, 1000), 3);
  EXPECT_EQ(price_credits(p, 2001, 1000), 3);
  EXPECT_EQ(price_credits(Price{0, 0}, 5000, 5000), 0);
}

TEST(Passwords, AreHashedWithArgon2idAndSecretsHashedApart) {
  std::string h = hash_password("密码 with spaces");
  EXPECT_TRUE(h.starts_with("$argon2id$"));
  EXPECT_TRUE(verify_password(h, "密码 with spaces"));
  EXPECT_FALSE(verify_password(h, "密码 with space"));
  EXPECT_NE(hash_password("x1234567"), hash_password("x1234567"));   // salted
  EXPECT_EQ(secret_hash("t").size(), 64u);
  EXPECT_NE(secret_hash("t"), secret_hash("u"));
}

}  // namespace
}  // namespace orvantis::server
