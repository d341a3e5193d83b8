// Credits: top-up codes and the price of a turn. The ledger itself lives in storage
// (append-only; the balance is its sum); this module mints codes, redeems them and
// prices token usage.
//
// Codes are 20 characters from a 32-letter alphabet without look-alikes (no 0/O,
// 1/I), 100 random bits, shown in groups of four. They are printed once
// when minted and stored only as a hash; redeeming accepts any case and ignores
// blanks and dashes, so a code read aloud or retyped still works.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.h"
#include "server/storage/storage.h"

namespace orvantis::server {

inline constexpr const char* BAD_CODE = "兑换码无效或已被使用";

// Makes `count` codes worth `credits` each and stores them (all or none). Returns
// the codes in their printed form.
std::vector<std::string> mint_codes(storage::Store& store, std::int64_t credits, int count);

// The code reduced to its stored form (upper case, no blanks or dashes); empty when
// it cannot be a code.
std::string normal_code(std::string_view code);

// Redeems for the account; throws Refusal(400, BAD_CODE) when unknown or used.
storage::Redeemed redeem_code(storage::Store& store, std::int64_t account_id, std::string_view code);

// The credits a turn costs: tokens priced per 1000, rounded up; 0 for no tokens.
std::int64_t price_credits(const Price& p, std::int64_t input_tokens, std::int64_t output_tokens);

}  // namespace orvantis::server
