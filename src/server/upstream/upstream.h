// The upstream model service: any server that speaks the OpenAI-compatible chat
// completions API with streaming (hosted providers, and local servers such as those
// that run open models on one's own machine).
//
// Three parts, each usable alone:
//   - `chat_request` turns an agent turn (the app's conversation items, its tool
//     declarations and system prompt) into a chat-completions request body.
//   - `ChatStream` reads the upstream's reply as it arrives: text pieces are handed
//     on at once; tool calls, whose names and argument fragments are spread over many
//     chunks, are assembled per index; usage and the finish are noted. At the end it
//     gives the turn's tool calls (arguments parsed into objects) and its output
//     items in the app's item format, which later turns send back in `input`.
//   - `exchange` runs the HTTP request with libcurl on the calling thread and can be
//     stopped from another thread at once (a client that closed its stream).
// No libcurl type appears here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace orvantis::server::upstream {

// Item formats (what the app keeps and sends back):
//   {"role": "user"|"assistant"|"system", "content": text or [parts]}
//   {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": ...}]}
//   {"type": "function_call", "call_id": ..., "name": ..., "arguments": "<JSON text>"}
//   {"type": "function_call_output", "call_id": ..., "output": text}
// Throws std::invalid_argument with a Chinese description of the first item or tool
// it cannot use.
Json chat_request(const Json& input, const Json& tools, const std::string& system, const std::string& model,
                  std::optional<std::int64_t> max_output_tokens, bool include_usage);

struct ToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;   // as the model wrote it
};

class ChatStream {
 public:
  // `on_text` gets each piece of answer as it arrives.
  explicit ChatStream(std::function<void(const std::string&)> on_text);

  // Bytes of an event-stream reply, in any cut.
  void feed(std::string_view bytes);
  // A whole non-streamed reply (some servers ignore "stream": true).
  void feed_whole(std::string_view body);
  // Ends the input: a last line without its line break is still read.
  void finish();

  // The turn ended properly: "[DONE]" or a finish reason was seen.
  bool complete() const { return done_ || !finish_reason_.empty(); }
  // An error object the upstream sent inside the stream; empty when none.
  const std::string& error() const { return error_; }
  bool has_usage() const { return has_usage_; }
  std::int64_t input_tokens() const { return input_tokens_; }
  std::int64_t output_tokens() const { return output_tokens_; }
  // Bytes of answer and arguments received: the basis of an estimate when the
  // upstream reports no usage.
  std::size_t output_bytes() const { return output_bytes_; }

  // The calls in index order; a call without an id from the upstream gets one.
  std::vector<ToolCall> calls();
  // Tool-call events: {"type": "tool_call", "name", "arguments" (object), "call_id"}.
  std::vector<Json> tool_call_events();
  // The assistant message (when it said anything) followed by its function calls.
  Json output_items();

 private:
  void line(std::string_view l);
  void chunk(const Json& j);
  std::function<void(const std::string&)> on_text_;
  std::string pending_;
  std::string text_;
  struct Partial {
    std::string id, name, arguments;
  };
  std::vector<Partial> calls_;
  bool done_ = false;
  std::string finish_reason_;
  std::string error_;
  bool has_usage_ = false;
  std::int64_t input_tokens_ = 0, output_tokens_ = 0;
  std::size_t output_bytes_ = 0;
};

// An error object of an upstream reply body ({"error": {"message": ...}} or
// {"error": "..."}), else the body's first 300 characters.
std::string error_text(std::string_view body);

// ---- HTTP exchange -----------------------------------------------------------

struct Request {
  std::string url;
  std::vector<std::string> headers;   // "Name: value"
  std::string body;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds idle_timeout{120000};   // no byte for this long ends it
  std::string ca_file;
};

struct Receiver {
  std::function<void(int status, const std::string& content_type)> on_status;
  std::function<void(std::string_view bytes)> on_body;
};

struct Failure {
  enum Kind { CONNECT, TIMEOUT, BROKEN, STOPPED } kind;
  std::string text;   // libcurl's words, for the operator's log
};

// Ends a running exchange from any thread, closing its connection.
class Stopper {
 public:
  Stopper();
  ~Stopper();
  void request();
  bool requested() const { return flag_.load(); }

 private:
  friend std::optional<Failure> exchange(const Request&, const Receiver&, Stopper&);
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;   // the running exchange's handle, while it runs
};

// Runs the exchange to its end on this thread. nullopt when the whole reply was
// received, whatever its status.
std::optional<Failure> exchange(const Request& req, const Receiver& rx, Stopper& stopper);

}  // namespace orvantis::server::upstream
