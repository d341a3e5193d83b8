// The storage's statements, the same for every engine. Multi-statement changes run in
// one transaction; a failure rolls it back and leaves the store as it was. A
// transaction the engine undid because it lost a conflict with a concurrent one (a
// deadlock, a serialization failure) is run again: the caller sees its outcome, not
// the collision.
#include "server/storage/storage.h"

#include <charconv>
#include <optional>
#include <type_traits>

#include "server/storage/sql.h"

namespace orvantis::server::storage {
namespace {

// NULL reads as 0. Otherwise the whole text must be one integer that fits: "12" gives 12, while
// "12.5", an empty string or an overflowing number throws.
std::int64_t to_int(const std::optional<std::string>& v) {
  if (!v) return 0;
  std::int64_t out = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, out);
  if (ec != std::errc() || p != end) throw StorageError("数据库返回了非整数：" + *v);
  return out;
}

std::string to_text(const std::optional<std::string>& v) { return v.value_or(""); }

// to_account() reads these by position, so the order must match it, and also the prefixed list
// that token_account() writes out itself.
constexpr const char* ACCOUNT_COLUMNS = "id, email, password_hash, disabled, created_at";

Account to_account(const Row& r) {
  return Account{to_int(r.at(0)), to_text(r.at(1)), to_text(r.at(2)), to_int(r.at(3)) != 0, to_int(r.at(4))};
}

// How often a transaction is run in all when it keeps losing conflicts.
constexpr int TRANSACTION_ATTEMPTS = 5;

// Runs `fn` in one transaction and returns what it returns. `fn` may run more than
// once, each time from the start of a new transaction: it must hand its results back
// by returning them, never by changing what it captured.
template <class Fn>
auto in_transaction(Driver& d, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
  using Result = std::invoke_result_t<Fn&, Connection&>;
  using Kept = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  // Each pass borrows a connection anew. Lost conflicts on attempts 1 to 4 lead to another pass;
  // on the fifth the error goes to the caller.
  for (int attempt = 1;; ++attempt) {
    // Filled means the work is finished, empty means run again. A void `fn` stores a bool, since
    // an optional cannot hold void.
    std::optional<Kept> out;
    d.with_connection([&](Connection& c) {
      // Outside the try: if it fails there is no transaction to roll back, and the error is not
      // retried.
      c.begin();
      try {
        if constexpr (std::is_void_v<Result>) {
          fn(c);
          out = true;
        } else {
          // When `fn` itself returns an optional, a nullopt still fills the outer one, so "e-mail
          // taken" ends the loop instead of repeating it.
          out = fn(c);
        }
        c.commit();
      } catch (const StorageError&) {
        // Must happen before the connection goes back to the driver, or its next borrower would
        // start inside this transaction.
        c.rollback();
        if (!c.lost_conflict() || attempt == TRANSACTION_ATTEMPTS) throw;
        // The commit may be what failed, after `out` was filled; keeping it would return the
        // result of an undone transaction.
        out.reset();
      } catch (...) {
        // Other exceptions, such as a failed allocation, are undone in the same way but not
        // retried.
        c.rollback();
        throw;
      }
    });
    if (out) {
      if constexpr (std::is_void_v<Result>) return;
      else return std::move(*out);
    }
  }
}

template <class Fn>
void on_connection(Driver& d, Fn&& fn) {
  // No transaction is opened, so each statement stands alone and a conflict is not retried.
  // Results leave through captured variables, which is fine here because `fn` runs once.
  d.with_connection([&](Connection& c) { fn(c); });
}

// SUM over no rows is NULL, which COALESCE turns into 0, so an unknown account has balance 0
// rather than an error. Within a transaction the sum includes rows it has just inserted.
std::int64_t sum_of(Connection& c, std::int64_t account_id) {
  auto rows = c.query("SELECT COALESCE(SUM(amount), 0) FROM ledger WHERE account_id = $1", {account_id});
  return rows.empty() ? 0 : to_int(rows[0].at(0));
}

// Works on the caller's connection and must run inside its transaction, so that the entry and the
// sum belong together and both vanish on failure.
std::int64_t append_on(Connection& c, std::int64_t account_id, std::int64_t amount, std::string_view kind,
                       std::string_view reason, std::int64_t now) {
  c.query("INSERT INTO ledger (account_id, amount, kind, reason, created_at) VALUES ($1, $2, $3, $4, $5)",
          {account_id, amount, std::string(kind), std::string(reason), now});
  return sum_of(c, account_id);
}

}  // namespace

Store::Store(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}
// Defined here because Driver is only declared in the header, and unique_ptr needs the complete
// type to delete it.
Store::~Store() = default;

std::string_view Store::engine() const { return driver_->engine(); }

void Store::init() {
  in_transaction(*driver_, [&](Connection& c) {
    // All statements share one transaction, so a failure halfway leaves no partial schema.
    for (const std::string& statement : driver_->schema()) c.query(statement);
  });
}

std::optional<Account> Store::find_account(std::string_view email) {
  std::optional<Account> out;
  on_connection(*driver_, [&](Connection& c) {
    // The address is compared as given, with no trimming or case folding here.
    auto rows = c.query(std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM accounts WHERE email = $1",
                        {std::string(email)});
    if (!rows.empty()) out = to_account(rows[0]);
  });
  return out;
}

std::optional<Account> Store::account(std::int64_t id) {
  std::optional<Account> out;
  on_connection(*driver_, [&](Connection& c) {
    auto rows = c.query(std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM accounts WHERE id = $1", {id});
    if (!rows.empty()) out = to_account(rows[0]);
  });
  return out;
}

std::vector<Account> Store::accounts() {
  std::vector<Account> out;
  on_connection(*driver_, [&](Connection& c) {
    for (const Row& r : c.query(std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM accounts ORDER BY id"))
      out.push_back(to_account(r));
  });
  return out;
}

std::optional<std::int64_t> Store::create_account(std::string_view email, std::string_view password_hash,
                                                  std::int64_t grant, std::int64_t now) {
  return in_transaction(*driver_, [&](Connection& c) -> std::optional<std::int64_t> {
    auto rows = c.query(
        "INSERT INTO accounts (email, password_hash, disabled, created_at) VALUES ($1, $2, 0, $3) "
        "ON CONFLICT (email) DO NOTHING RETURNING id",
        {std::string(email), std::string(password_hash), now});
    // DO NOTHING returns no row for a taken address, so this case needs no exception and no
    // separate lookup that another request could overtake.
    if (rows.empty()) return std::nullopt;
    std::int64_t id = to_int(rows[0].at(0));
    if (grant != 0) append_on(c, id, grant, "signup", "注册赠送", now);
    return id;
  });
}

bool Store::set_disabled(std::int64_t id, bool disabled) {
  return in_transaction(*driver_, [&](Connection& c) {
    // RETURNING gives a row for a matching account even if the flag already had this value, so the
    // result means "exists", not "changed".
    bool found = !c.query("UPDATE accounts SET disabled = $1 WHERE id = $2 RETURNING id",
                          {std::int64_t(disabled ? 1 : 0), id}).empty();
    // Disabling ends the account's logins in the same transaction. Enabling it again does not
    // bring the tokens back.
    if (found && disabled) c.query("DELETE FROM tokens WHERE account_id = $1", {id});
    return found;
  });
}

void Store::set_password_hash(std::int64_t id, std::string_view password_hash) {
  in_transaction(*driver_, [&](Connection& c) {
    c.query("UPDATE accounts SET password_hash = $1 WHERE id = $2", {std::string(password_hash), id});
    // A new password ends every existing login; sharing the transaction means the new hash is
    // never stored with the old tokens left behind. An unknown id matches nothing and returns
    // normally.
    c.query("DELETE FROM tokens WHERE account_id = $1", {id});
  });
}

void Store::add_token(std::string_view token_hash, std::int64_t account_id, std::int64_t now,
                      std::int64_t expires_at) {
  on_connection(*driver_, [&](Connection& c) {
    c.query("INSERT INTO tokens (token_hash, account_id, created_at, expires_at) VALUES ($1, $2, $3, $4)",
            {std::string(token_hash), account_id, now, expires_at});
  });
}

std::optional<Account> Store::token_account(std::string_view token_hash, std::int64_t now) {
  std::optional<Account> out;
  on_connection(*driver_, [&](Connection& c) {
    // A token expiring at 100 works at 99 and no longer at 100, the exact complement of the test
    // in drop_tokens(). Disabled accounts are returned too, with their flag set, so the caller has
    // to look at it.
    auto rows = c.query(
        "SELECT a.id, a.email, a.password_hash, a.disabled, a.created_at FROM tokens t "
        "JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1 AND t.expires_at > $2",
        {std::string(token_hash), now});
    if (!rows.empty()) out = to_account(rows[0]);
  });
  return out;
}

void Store::drop_tokens(std::int64_t now, std::optional<std::int64_t> account_id) {
  on_connection(*driver_, [&](Connection& c) {
    c.query("DELETE FROM tokens WHERE expires_at <= $1", {now});
    // The two deletes commit separately. If this one fails, the expired tokens stay deleted, and
    // calling again is harmless.
    if (account_id) c.query("DELETE FROM tokens WHERE account_id = $1", {*account_id});
  });
}

std::int64_t Store::balance(std::int64_t account_id) {
  std::int64_t out = 0;
  on_connection(*driver_, [&](Connection& c) { out = sum_of(c, account_id); });
  return out;
}

std::int64_t Store::append(std::int64_t account_id, std::int64_t amount, std::string_view kind,
                           std::string_view reason, std::int64_t now) {
  // `amount` is added as signed, so a negative one lowers the balance, with no lower bound checked
  // here.
  return in_transaction(*driver_, [&](Connection& c) { return append_on(c, account_id, amount, kind, reason, now); });
}

std::int64_t Store::charge(std::int64_t account_id, std::string_view model, std::int64_t input_tokens,
                           std::int64_t output_tokens, std::int64_t credits, std::int64_t now) {
  return in_transaction(*driver_, [&](Connection& c) {
    c.query("INSERT INTO usage (account_id, model, input_tokens, output_tokens, credits, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {account_id, std::string(model), input_tokens, output_tokens, credits, now});
    // Usage keeps the spend positive and the ledger negates it: charging 50 with 30 left records
    // 50 and -50 and returns -20. A task costing 0 leaves a usage record but no ledger entry.
    return credits != 0 ? append_on(c, account_id, -credits, "task", std::string(model), now) : sum_of(c, account_id);
  });
}

void Store::add_codes(const std::vector<std::pair<std::string, std::int64_t>>& codes, std::int64_t now) {
  in_transaction(*driver_, [&](Connection& c) {
    // One failing insert, such as a repeated hash, throws and undoes the whole batch.
    for (const auto& [hash, credits] : codes)
      c.query("INSERT INTO codes (code_hash, credits, created_at) VALUES ($1, $2, $3)", {hash, credits, now});
  });
}

std::optional<Redeemed> Store::redeem(std::string_view code_hash, std::int64_t account_id, std::int64_t now) {
  return in_transaction(*driver_, [&](Connection& c) -> std::optional<Redeemed> {
    // The condition on redeemed_by makes the second of two racing updates match no
    // row: PostgreSQL re-checks it after waiting for the first one's row lock, and
    // SQLite runs one writer at a time.
    auto rows = c.query(
        "UPDATE codes SET redeemed_by = $1, redeemed_at = $2 WHERE code_hash = $3 AND redeemed_by IS NULL "
        "RETURNING credits",
        {account_id, now, std::string(code_hash)});
    // An unknown code and a used one look alike here.
    if (rows.empty()) return std::nullopt;
    std::int64_t added = to_int(rows[0].at(0));
    // The amount comes from the code's own row: a code worth 500 on a balance of 20 returns 500
    // and 520. If crediting fails, the mark is undone too and the code stays unused.
    return Redeemed{added, append_on(c, account_id, added, "topup", "兑换码", now)};
  });
}

std::vector<LedgerEntry> Store::ledger(std::int64_t account_id, std::size_t limit) {
  std::vector<LedgerEntry> out;
  on_connection(*driver_, [&](Connection& c) {
    auto rows = c.query(
        "SELECT id, amount, kind, reason, created_at FROM ledger WHERE account_id = $1 ORDER BY id DESC LIMIT $2",
        {account_id, static_cast<std::int64_t>(limit)});
    // Descending order lets LIMIT pick the newest rows; reading them backwards restores time
    // order. With ids 1 to 5 and a limit of 3, the query gives 5, 4, 3 and the caller gets 3, 4,
    // 5.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      out.push_back({to_int(it->at(0)), to_int(it->at(1)), to_text(it->at(2)), to_text(it->at(3)), to_int(it->at(4))});
  });
  return out;
}

std::vector<ModelUsage> Store::usage(std::int64_t account_id) {
  std::vector<ModelUsage> out;
  on_connection(*driver_, [&](Connection& c) {
    // COUNT(*) becomes `tasks`, one per charge() call including free ones. Credits are positive
    // here, unlike in the ledger.
    auto rows = c.query(
        "SELECT model, COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
        "COALESCE(SUM(credits), 0) FROM usage WHERE account_id = $1 GROUP BY model ORDER BY model",
        {account_id});
    for (const Row& r : rows)
      out.push_back({to_text(r.at(0)), to_int(r.at(1)), to_int(r.at(2)), to_int(r.at(3)), to_int(r.at(4))});
  });
  return out;
}

}  // namespace orvantis::server::storage
