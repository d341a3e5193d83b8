/*
 * Mints and redeems credit codes and works out what a turn costs. A code's clear form leaves only
 * through mint_codes' return value; the store gets its hash. Both paths hash the same form,
 * capitals without dashes, so the two must change together.
 */
#include "server/ledger.h"

#include <cmath>

#include "common/random.h"
#include "server/accounts.h"
#include "server/refusal.h"

namespace orvantis::server {
namespace {
// 32 signs, so a random byte maps onto them evenly.
constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t CODE_LENGTH = 20;
}  // namespace

std::string normal_code(std::string_view code) {
  std::string out;
  for (char ch : code) {
    if (ch == '-' || ch == ' ' || ch == '\t') continue;
    // Done before the lookup, since ALPHABET has capitals only.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ALPHABET.find(ch) == std::string_view::npos) return "";
    out += ch;
  }
  return out.size() == CODE_LENGTH ? out : "";
}

std::vector<std::string> mint_codes(storage::Store& store, std::int64_t credits, int count) {
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, std::int64_t>> stored;
  for (int i = 0; i < count; ++i) {
    std::string bytes = random::secure_bytes(CODE_LENGTH);
    std::string code;
    // 256 is 8 times 32, so every sign stands for exactly 8 byte values; byte 200 gives index 8.
    for (unsigned char b : bytes) code += ALPHABET[b % ALPHABET.size()];
    std::string shown;
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k && k % 4 == 0) shown += '-';
      shown += code[k];
    }
    stored.emplace_back(secret_hash(code), credits);
    printed.push_back(shown);
  }
  store.add_codes(stored, unix_now());
  return printed;
}

storage::Redeemed redeem_code(storage::Store& store, std::int64_t account_id, std::string_view code) {
  std::string normal = normal_code(code);
  if (normal.empty()) throw Refusal(400, BAD_CODE);
  std::optional<storage::Redeemed> r = store.redeem(secret_hash(normal), account_id, unix_now());
  if (!r) throw Refusal(400, BAD_CODE);
  return *r;
}

std::int64_t price_credits(const Price& p, std::int64_t input_tokens, std::int64_t output_tokens) {
  double cost = (static_cast<double>(input_tokens) * p.input + static_cast<double>(output_tokens) * p.output) / 1000.0;
  if (cost <= 0) return 0;
  // Rounds up, less a sliver for floating-point noise: 1200 input and 300 output tokens at 1 and 2
  // cost 1.8, so 2 credits, while a hair above 2 stays 2.
  return static_cast<std::int64_t>(std::ceil(cost - 1e-9));
}

}  // namespace orvantis::server
