/*
 * Draws random bytes from the platform layer and spells byte strings out as text. `uuid4_hex`
 * chains the steps: it fills a raw 16-byte buffer, stamps two bytes and hands the result to `hex`.
 * No function keeps state between calls, and the encoders go by the view's length, so zero bytes
 * are data like the rest.
 */
#include "common/random.h"

#include "platform/platform.h"

namespace orvantis::random {

std::string secure_bytes(std::size_t n) {
  std::string out(n, '\0');
  platform::random_bytes(out.data(), n);
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // Unused low bits stay zero: the single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, hence
  // "_w".
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

std::string uuid4_hex() {
  std::string b = secure_bytes(16);
  // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8: 0xAB
  // becomes 0x4B, 0xFF becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return hex(b);
}

}  // namespace orvantis::random
