// The control-plane event-stream reader on arbitrary bytes. The first byte picks a chunk
// size; the rest is the reply. Besides not crashing, the events must not depend on how
// the reply was cut into chunks, and every event can be printed again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/api/lines.h"

using orvantis::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 97;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> whole, pieces;
  orvantis::api::LineSplitter a([&](Json e) { whole.push_back(orvantis::dump_line(e)); });
  a.feed(reply);
  a.finish();
  orvantis::api::LineSplitter b([&](Json e) { pieces.push_back(orvantis::dump_line(e)); });
  for (std::size_t i = 0; i < reply.size(); i += chunk) b.feed(reply.substr(i, chunk));
  b.finish();
  if (whole != pieces) __builtin_trap();
  return 0;
}
