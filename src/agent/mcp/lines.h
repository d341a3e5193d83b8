// The server's side of the conversation, without any I/O: cutting standard output into
// lines, telling which line answers a request, and turning a tool call's result into the
// text the model gets. The connection (wire.cc) feeds it what the pipe gives; being free
// of the loop, it can also be driven directly with arbitrary bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace orvantis::mcp::detail {

// Standard output not yet taken as lines.
class LineBuffer {
 public:
  enum class Step { line, more, too_long };

  void add(std::string_view bytes) { out_ += bytes; }
  // The next whole line, without its LF, into `line`. `more` when no line is complete.
  // `too_long` (once) when the incomplete line has passed `max` bytes: its bytes are
  // dropped up to and including its LF, and reading goes on after it.
  Step take(std::size_t max, std::string& line);
  // At the end of the stream: a last line without LF, or nullopt.
  std::optional<std::string> rest();

 private:
  std::string out_;
  std::size_t scanned_ = 0;  // how much of `out_` is known to hold no LF
  bool skip_line_ = false;   // dropping the rest of an over-long line
};

// One line of standard output taken as it arrives, never held whole when it is long.
// Up to HELD bytes the line is kept as it came. Past that, it is kept cut instead: its
// JSON text is copied with every string cut to STRING_MAX bytes (on a character's
// start, never inside an escape) and, once the copy passes HELD bytes, cut back to the
// end of its last complete member or element and closed there. A long reply thus keeps
// its shape and the start of each text (more than a tool result ever shows), and what
// it costs to hold and parse is bounded by the cut, not by the line.
class LongLine {
 public:
  static constexpr std::size_t HELD = 512 * 1024;
  static constexpr std::size_t STRING_CHARS = 24000;  // as many as a tool result shows

  // More of the line (without its LF).
  void add(std::string_view bytes);
  // Bytes of the line seen so far.
  std::size_t seen() const { return seen_; }
  bool empty() const { return seen_ == 0; }
  // The line, or its cut form; starts the next line.
  std::string take();
  // Forgets the line; starts the next.
  void clear();

 private:
  void cut(std::string_view bytes);
  void mark_safe();

  std::size_t seen_ = 0;
  bool cutting_ = false;
  std::string out_;
  // The cutter's state.
  enum class In { value, string, escape, skip_string, skip_escape, full };
  In in_ = In::value;
  std::size_t string_kept_ = 0;  // characters of the current string
  int hex_left_ = 0;       // digits of a four-digit escape still to come
  unsigned hex_ = 0;
  bool need_low_ = false;  // a high surrogate waits for its low half
  std::string open_;          // containers open at this point: '{' or '['
  std::size_t safe_len_ = 0;  // `out_` may be cut back to here...
  std::string safe_open_;     // ...and closed with these
};

// An event stream (text/event-stream) taken apart into events. Bytes go in as they
// arrive; each complete event (ended by a blank line) comes out with its data lines
// joined by LF and the last `id:` seen. Comment lines and other fields are passed over.
class EventParser {
 public:
  struct Event {
    std::string id;    // empty when the event carried none
    std::string data;
  };
  // The events completed by `bytes`. A line longer than `max` bytes is dropped whole.
  std::vector<Event> add(std::string_view bytes, std::size_t max);
  // The id of the last event that carried one: where a resumed stream picks up.
  const std::string& last_id() const { return last_id_; }

 private:
  LineBuffer lines_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
};

// What `line` means to the request with `id` of server `name`: nullopt when it is not
// the reply (not JSON, nested too deep, another id or none); the `result` object (an
// empty object when blank) when it is. Throws MCPError for an error reply, and
// std::invalid_argument for a message that is no object, an error that is no object and a
// result that is no object.
std::optional<Json> reply_for(std::string_view line, const Json& id, const std::string& name);
// The same for a message already parsed into a JSON object; the rvalue form moves the
// result out of `message` when it is the reply, and leaves `message` whole when not.
std::optional<Json> reply_for(const Json& message, const Json& id, const std::string& name);
std::optional<Json> reply_for(Json&& message, const Json& id, const std::string& name);

// The text of a `tools/call` result: the pieces of `content` joined with LF (text items
// as their text; resource links and embedded resources as readable lines, with an
// embedded text resource's text; other objects as "[{type}]"), then the
// `structuredContent` as JSON when no text piece already carries it; cut to 24000
// characters. The result as one line of JSON, cut to 4000, when there are no pieces.
std::string call_text(const Json& result);

}  // namespace orvantis::mcp::detail
