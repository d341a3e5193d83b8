// Live output: a child's raw chunks turned into a few text updates a second. Each stream
// is decoded on its own, so a character split between two reads (or between the two
// pipes' turns) is held back until its rest arrives. Pending text is capped at
// LIVE_BATCH bytes: when a flood outruns the updates, the oldest pending text goes and
// the bytes passed over are counted, and a chunk larger than the cap is decoded only
// from its tail. The timer lives in a shared state, so an update that fires after the
// owner has gone finds it closed and does nothing.
#include "agent/tools/tools.h"

#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "agent/tools/internal.h"
#include "common/text.h"

namespace orvantis::tools {

namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c < 0xC0; }

// The length of the incomplete character at the end of `s` (0 when it ends whole).
std::size_t open_tail(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if (continuation(c)) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

struct LiveOutput::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  Flush flush;
  std::chrono::milliseconds every{250};
  std::chrono::steady_clock::time_point last{};
  bool armed = false;
  bool closed = false;
  std::string carry[2];
  std::uint64_t bytes[2] = {0, 0};
  std::uint64_t chars[2] = {0, 0};
  std::deque<std::pair<bool, std::string>> pending;
  std::size_t pending_bytes = 0;
  std::uint64_t skipped = 0;

  void add(bool err, std::string text) {
    if (text.empty()) return;
    pending_bytes += text.size();
    if (!pending.empty() && pending.back().first == err) pending.back().second += text;
    else pending.emplace_back(err, std::move(text));
    while (pending_bytes > LIVE_BATCH) {
      std::string& front = pending.front().second;
      std::size_t excess = pending_bytes - LIVE_BATCH;
      if (front.size() <= excess) {
        pending_bytes -= front.size();
        skipped += front.size();
        pending.pop_front();
        continue;
      }
      std::size_t cut = excess;
      while (cut < front.size() && continuation(static_cast<unsigned char>(front[cut]))) ++cut;
      front.erase(0, cut);
      pending_bytes -= cut;
      skipped += cut;
    }
  }

  void send() {
    last = std::chrono::steady_clock::now();
    if (pending.empty() && skipped == 0) return;
    Json parts = Json::array();
    for (auto& [err, text] : pending) parts.push_back(Json{{"stream", err ? "stderr" : "stdout"}, {"text", std::move(text)}});
    pending.clear();
    pending_bytes = 0;
    std::uint64_t passed = skipped;
    skipped = 0;
    if (flush) flush(std::move(parts), passed);
  }
};

LiveOutput::LiveOutput(asio::any_io_executor ex, Flush flush, std::chrono::milliseconds every)
    : st_(std::make_shared<State>(ex)) {
  st_->flush = std::move(flush);
  st_->every = every;
}

LiveOutput::~LiveOutput() {
  st_->closed = true;
  st_->timer.cancel();
}

void LiveOutput::feed(bool err, std::string_view bytes) {
  State& s = *st_;
  int k = err ? 1 : 0;
  s.bytes[k] += bytes.size();
  for (unsigned char c : bytes) s.chars[k] += continuation(c) ? 0 : 1;
  if (s.closed || bytes.empty()) return;

  if (bytes.size() > LIVE_BATCH) {
    // Only the tail can survive the cap: skip the rest undecoded, from a character start.
    std::size_t from = bytes.size() - LIVE_BATCH;
    while (from < bytes.size() && continuation(static_cast<unsigned char>(bytes[from]))) ++from;
    s.skipped += s.carry[k].size() + from;
    for (auto& [e, text] : s.pending) s.skipped += text.size();
    s.pending.clear();
    s.pending_bytes = 0;
    s.carry[k].clear();
    bytes.remove_prefix(from);
  }
  std::string data = std::move(s.carry[k]);
  data.append(bytes);
  std::size_t open = open_tail(data);
  s.carry[k] = data.substr(data.size() - open);
  data.resize(data.size() - open);
  s.add(err, text::decode_lossy(data));

  if (s.armed) return;
  auto due = s.last + s.every;
  s.armed = true;
  s.timer.expires_at(due);
  s.timer.async_wait([st = st_](const boost::system::error_code& ec) {
    st->armed = false;
    if (ec || st->closed) return;
    st->send();
  });
}

OutputFn LiveOutput::sink() {
  return [this](bool err, std::string_view bytes) { feed(err, bytes); };
}

void LiveOutput::finish() {
  State& s = *st_;
  if (s.closed) return;
  for (int k = 0; k < 2; ++k) {
    if (!s.carry[k].empty()) s.add(k == 1, text::decode_lossy(s.carry[k]));
    s.carry[k].clear();
  }
  s.closed = true;
  s.timer.cancel();
  s.send();
}

std::uint64_t LiveOutput::bytes(bool err) const { return st_->bytes[err ? 1 : 0]; }
std::uint64_t LiveOutput::chars(bool err) const { return st_->chars[err ? 1 : 0]; }

Json LiveOutput::summary() const {
  Json cut = Json::array();
  if (chars(false) > OUTPUT_LIMIT) cut.push_back("stdout");
  if (chars(true) > OUTPUT_LIMIT) cut.push_back("stderr");
  return Json{{"sizes", Json{{"stdout", bytes(false)}, {"stderr", bytes(true)}}}, {"cut", std::move(cut)}};
}

}  // namespace orvantis::tools
