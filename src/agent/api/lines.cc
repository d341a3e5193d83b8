/*
 * Carries an unfinished line across reads of the reply, so an event split between two `feed` calls
 * reaches the sink whole, and `finish` flushes what is left.
 */
#include "agent/api/lines.h"

#include "common/text.h"

namespace orvantis::api {

std::optional<Json> parse_event_line(std::string_view raw) {
  std::string decoded = text::decode_lossy(raw);
  std::string_view line = text::trim_view(decoded);
  constexpr std::string_view PREFIX = "data: ";
  // Trimming came first, so "data: " with nothing after it has shrunk to "data:" and fails here.
  if (!line.starts_with(PREFIX)) return std::nullopt;
  return parse_json(line.substr(PREFIX.size()));
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string whole = std::move(partial_);
      // A moved-from string has an unspecified value; without this, leftovers could prefix the
      // next line.
      partial_.clear();
      line(whole);
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (partial_.empty()) return;
  std::string whole = std::move(partial_);
  partial_.clear();
  line(whole);
}

void LineSplitter::line(std::string_view raw) {
  if (std::optional<Json> event = parse_event_line(raw)) sink_(std::move(*event));
}

}  // namespace orvantis::api
