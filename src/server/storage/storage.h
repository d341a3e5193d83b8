// The control plane's storage: accounts, login tokens, the credits ledger, top-up
// codes and usage records. `Store` is the one interface the rest of the server uses;
// it runs the same SQL over either engine — SQLite in WAL mode (one machine) or
// PostgreSQL (several server instances behind one address). Engines differ only in
// their driver (sql.h): how a connection is lent and how the schema is spelled.
//
// Invariants every engine keeps:
//   - The ledger is append-only (the schema refuses updates and deletes), and an
//     account's balance is the sum of its ledger, computed, never stored apart.
//   - A code is redeemed at most once, whatever the number of concurrent requests
//     or server instances: marking it and crediting the account is one transaction
//     whose update only matches an unused code.
//   - Tokens and codes are stored only as hashes.
// Threads: every member may be called from any thread at once; each call borrows a
// connection for its duration. Calls block. Failures throw StorageError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvantis::server::storage {

ORVANTIS_DEFINE_ERROR(StorageError);

class Driver;

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string password_hash;
  bool disabled = false;
  std::int64_t created_at = 0;   // Unix seconds
};

struct LedgerEntry {
  std::int64_t id = 0;
  std::int64_t amount = 0;       // credits; negative for spending
  std::string kind;              // "signup", "topup", "task", "adjust"
  std::string reason;
  std::int64_t at = 0;
};

struct ModelUsage {
  std::string model;
  std::int64_t tasks = 0;        // agent turns
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t credits = 0;
};

struct Redeemed {
  std::int64_t added = 0;
  std::int64_t balance = 0;
};

class Store {
 public:
  explicit Store(std::unique_ptr<Driver> driver);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // "sqlite" or "postgres".
  std::string_view engine() const;

  // Creates the tables that are missing; safe to run again.
  void init();

  std::optional<Account> find_account(std::string_view email);
  std::optional<Account> account(std::int64_t id);
  std::vector<Account> accounts();

  // Creates the account and, when `grant` is not 0, its sign-up ledger entry, in one
  // transaction. nullopt when the e-mail is taken.
  std::optional<std::int64_t> create_account(std::string_view email, std::string_view password_hash,
                                             std::int64_t grant, std::int64_t now);
  // False when there is no such account.
  bool set_disabled(std::int64_t id, bool disabled);
  void set_password_hash(std::int64_t id, std::string_view password_hash);

  void add_token(std::string_view token_hash, std::int64_t account_id, std::int64_t now, std::int64_t expires_at);
  // The account of an unexpired token; nullopt for an unknown or expired one.
  std::optional<Account> token_account(std::string_view token_hash, std::int64_t now);
  // Removes every expired token and every token of the account (when given).
  void drop_tokens(std::int64_t now, std::optional<std::int64_t> account_id = std::nullopt);

  std::int64_t balance(std::int64_t account_id);
  // Appends one ledger entry and returns the balance after it.
  std::int64_t append(std::int64_t account_id, std::int64_t amount, std::string_view kind,
                      std::string_view reason, std::int64_t now);
  // A task's spend: the ledger entry and the usage record, in one transaction.
  // Returns the balance after it.
  std::int64_t charge(std::int64_t account_id, std::string_view model, std::int64_t input_tokens,
                      std::int64_t output_tokens, std::int64_t credits, std::int64_t now);

  // Stores minted codes (hash, credits). All or none.
  void add_codes(const std::vector<std::pair<std::string, std::int64_t>>& codes, std::int64_t now);
  // Marks the code used by the account and credits it. nullopt when the code is
  // unknown or already used.
  std::optional<Redeemed> redeem(std::string_view code_hash, std::int64_t account_id, std::int64_t now);

  // The newest `limit` entries, oldest first.
  std::vector<LedgerEntry> ledger(std::int64_t account_id, std::size_t limit = 1000);
  std::vector<ModelUsage> usage(std::int64_t account_id);

 private:
  std::unique_ptr<Driver> driver_;
};

// SQLite in WAL mode at `path` (created with its folder when missing).
std::unique_ptr<Store> open_sqlite(const std::filesystem::path& path);
// PostgreSQL: `conninfo` is a libpq connection string or URI; up to `pool` connections.
std::unique_ptr<Store> open_postgres(const std::string& conninfo, int pool = 8);

}  // namespace orvantis::server::storage
