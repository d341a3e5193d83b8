// The event-stream reader's parser: bytes in, events out. The reply is cut into lines
// at "\n" only; each line is decoded as UTF-8 (invalid bytes replaced) and stripped of
// white space at both ends. Only a line that then starts with "data: " — with the
// blank — carries an event: the rest of it is one JSON value. Blank lines, comments,
// other fields ("event:", "id:", "data:" without the blank) and data lines that do not
// parse are dropped without a word. Lines are never joined: one data line is one
// event, delivered the moment its line is complete.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace orvantis::api {

// The event of one line, or nullopt when the line carries none.
std::optional<Json> parse_event_line(std::string_view line);

class LineSplitter {
 public:
  using Sink = std::function<void(Json event)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the reply; every line they complete is handled now.
  void feed(std::string_view bytes);
  // The reply ended: a last line without a line break is handled too.
  void finish();

 private:
  void line(std::string_view raw);
  Sink sink_;
  std::string partial_;
};

}  // namespace orvantis::api
