// SKILL.md text on arbitrary bytes: the front matter and body split, and the one-line
// folding applied to names before they reach the prompt's index, which must leave no
// line break of any kind and no control character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/skills/contain.h"
#include "agent/skills/skills.h"

using namespace orvantis::skills;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  SkillText t = parse_skill_text(raw);
  if (t.body.find('\r') != std::string::npos) __builtin_trap();
  for (const auto& [key, value] : t.entries) {
    std::string folded = detail::one_line(value);
    for (unsigned char c : folded) {
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
    if (folded.find("\u2028") != std::string::npos || folded.find("\u2029") != std::string::npos ||
        folded.find("\u0085") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
