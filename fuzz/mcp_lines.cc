// An MCP server's standard output on arbitrary bytes: cut into lines (in chunks picked by
// the first byte, with a small line limit so that over-long lines happen), each line read
// as a possible reply to request 1, and every result turned into the model's text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/mcp/lines.h"
#include "agent/mcp/mcp.h"

using namespace orvantis;
using mcp::detail::LineBuffer;

namespace {

void read_reply(const std::string& line) {
  try {
    if (std::optional<Json> result = mcp::detail::reply_for(std::string_view(line), Json(1), "fuzz")) {
      std::string text = mcp::detail::call_text(*result);
      if (text.size() > 4 * 24000) __builtin_trap();  // cut to 24000 characters of at most 4 bytes
    }
  } catch (const mcp::MCPError&) {
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 61;
  std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t MAX = 512;
  LineBuffer buf;
  std::string line;
  auto drain = [&] {
    for (;;) {
      LineBuffer::Step step = buf.take(MAX, line);
      if (step == LineBuffer::Step::more) return;
      if (step == LineBuffer::Step::too_long) continue;
      if (line.find('\n') != std::string::npos) __builtin_trap();
      read_reply(line);
    }
  };
  for (std::size_t i = 0; i < out.size(); i += chunk) {
    buf.add(out.substr(i, chunk));
    drain();
  }
  if (std::optional<std::string> last = buf.rest()) read_reply(*last);
  return 0;
}
