// Secure random values: the local token, approval ids and conversation ids all
// come from the operating system's cryptographic source.
#pragma once

#include <string>

namespace orvantis::random {

std::string secure_bytes(std::size_t n);
std::string hex(std::string_view bytes);               // lower-case
std::string base64url(std::string_view bytes);         // no "=" padding
std::string uuid4_hex();                               // 32 lower-case hex digits

}  // namespace orvantis::random
