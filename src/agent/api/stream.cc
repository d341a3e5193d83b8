// The event stream. The first `next` starts a reader thread that runs the blocking
// exchange and hands items to the loop: events, at most one error, and always an end
// as its last act — so the consumer, which stops at the first error or end, never
// waits for nothing.
//
// Items cross in batches: every event that one read of the socket completes goes over
// in one hand-over, so a burst costs one wake-up of the loop, not one per event. What
// has been handed over and not yet taken is bounded (HELD_LIMIT bytes of the reply):
// past it the reader thread waits, which stops it reading the socket, and the server's
// writes then wait in turn. A consumer that falls behind slows the server instead of
// growing memory, and nothing is dropped or reordered.
//
// The mailbox forwards batches into a concurrent channel that belongs to the loop
// side. When the consumer goes away (stopped task, destroyed stream) it first empties
// the mailbox's pointer to the channel, which also releases a reader waiting for room,
// then stops the exchange: the reader may go on for a moment, but it never touches the
// channel or the event loop again, so the loop and the consumer are free to end before
// it does. The stop closes the connection at once (transport.h); the reader thread then
// ends on its own, and is counted until it has.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/api/api.h"
#include "agent/api/lines.h"
#include "agent/api/request.h"
#include "net/transport.h"
#include "common/text.h"

namespace orvantis::api {
namespace {

// Bytes of the reply whose events are handed over and not yet taken, past which the
// reader waits.
constexpr std::size_t HELD_LIMIT = 256 * 1024;

struct Item {
  enum Kind { EVENT, FAULT, END };
  Kind kind = END;
  Json event;
  std::string message;
};

struct Batch {
  std::vector<Item> items;
  std::size_t bytes = 0;  // of the reply read to make it
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Batch)>;

// What the reader thread shares with the loop side.
struct Mailbox {
  transport::Request request;
  transport::Stopper stopper;
  std::mutex mutex;
  std::condition_variable room;
  Channel* channel = nullptr;   // owned by the loop side, cleared before it goes
  std::size_t held = 0;         // bytes handed over, not yet taken

  // Reader thread: waits while the consumer is too far behind, then hands the batch
  // over. Returns at once, dropping the batch, once the consumer has gone.
  void send(Batch batch) {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return !channel || held < HELD_LIMIT; });
    if (!channel) return;
    held += batch.bytes;
    channel->try_send(boost::system::error_code(), std::move(batch));
  }
  // Loop side: a batch was taken off the channel.
  void taken(std::size_t bytes) {
    std::lock_guard lock(mutex);
    bool was_full = held >= HELD_LIMIT;
    held -= bytes;
    if (was_full && held < HELD_LIMIT) room.notify_one();
  }
  void detach() {
    std::lock_guard lock(mutex);
    channel = nullptr;
    room.notify_all();
  }
};

struct ReaderCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t live = 0;
};

ReaderCount& readers() {
  static ReaderCount r;
  return r;
}

struct CountedReader {
  CountedReader() {
    std::lock_guard lock(readers().mutex);
    ++readers().live;
  }
  ~CountedReader() {
    std::lock_guard lock(readers().mutex);
    if (--readers().live == 0) readers().idle.notify_all();
  }
};

// The message for a reply that is neither an event stream nor an error status: a
// redirect (often a wrong address or a proxy's sign-in page) or some other document
// (an empty one is still an empty stream). Read as a stream it would give a task that
// ends with nothing, so it is an error that names what came back.
std::optional<std::string> not_a_stream(int status, std::string_view reason, std::string_view content_type) {
  std::string_view phrase = transport::reason_phrase(status);
  std::string named = "HTTP " + std::to_string(status);
  if (!phrase.empty()) named += " " + std::string(phrase);
  else if (!reason.empty()) named += " " + std::string(reason);
  if (status >= 300)
    return std::string(NOT_JSON_MESSAGE) + "：请求被转到了别的地址，请检查服务器地址（" + named + "）";
  if (status < 200) return std::string(NOT_JSON_MESSAGE) + "（" + named + "）";
  std::string type = text::to_lower_ascii(text::trim(content_type.substr(0, content_type.find(';'))));
  if (!type.empty() && type != "text/event-stream")
    return std::string(NOT_JSON_MESSAGE) + "，不是任务的事件流（" + named + "，" + std::string(content_type) + "）";
  return std::nullopt;
}

void read_stream(std::shared_ptr<Mailbox> box, [[maybe_unused]] std::unique_ptr<CountedReader> counted) {
  int status = 0;
  std::string reason, error_body;
  std::optional<std::string> refused;  // a reply that is no event stream
  Batch batch;
  LineSplitter lines([&](Json ev) { batch.items.push_back({Item::EVENT, std::move(ev), {}}); });
  auto hand_over = [&] {
    if (batch.items.empty()) return;
    box->send(std::move(batch));
    batch = Batch{};
  };
  auto finish = [&](Item last) {
    batch.items.push_back(std::move(last));
    hand_over();
  };
  transport::Receiver rx{
      .on_status =
          [&](int s, std::string_view r, std::string_view type) {
            status = s, reason = r;
            if (status < 400) refused = not_a_stream(status, reason, type);
          },
      .on_body =
          [&](std::string_view bytes) {
            if (status < 400 && !refused) {
              lines.feed(bytes);
              batch.bytes += bytes.size();
              hand_over();
            } else if (error_body.size() < (1u << 20)) {
              error_body.append(bytes);
            }
          },
  };
  std::optional<transport::Failure> failure;
  try {
    failure = transport::perform(box->request, rx, &box->stopper);
  } catch (const std::exception& e) {
    failure = transport::Failure{transport::Failure::EXCHANGE, false, kind_of(e), e.what()};
  } catch (...) {
    failure = transport::Failure{transport::Failure::EXCHANGE, false, "Exception", "unknown failure"};
  }
  if (failure) {
    if (failure->phase == transport::Failure::CONNECT)
      batch.items.push_back({Item::FAULT, {}, unreachable_message(*failure)});
    else if (failure->phase == transport::Failure::EXCHANGE)
      batch.items.push_back({Item::FAULT, {}, broken_stream_message(*failure)});
  } else if (status >= 400) {
    batch.items.push_back({Item::FAULT, {}, error_message(status, reason, error_body)});
  } else if (refused && (status >= 300 || !text::trim_view(text::decode_lossy(error_body)).empty())) {
    batch.items.push_back({Item::FAULT, {}, *refused});
  } else if (!refused) {
    lines.finish();
  }
  finish({Item::END, {}, {}});
}

}  // namespace

struct EventStream::State {
  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  std::unique_ptr<Channel> channel;
  std::deque<Item> ready;  // taken off the channel, not yet handed out
  bool started = false;
  bool ended = false;

  // Ends the stream for the consumer. The channel belongs to the event loop's
  // context, so it goes now, while that context surely exists.
  void stop() {
    if (ended) return;
    ended = true;
    box->detach();
    if (started) box->stopper.request();
    channel.reset();
    ready.clear();
  }
  ~State() { stop(); }
};

EventStream::EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
EventStream::~EventStream() = default;

void EventStream::close() {
  if (state_) state_->stop();
}

asio::awaitable<std::optional<Json>> EventStream::next() {
  State* s = state_.get();
  if (!s || s->ended) co_return std::nullopt;
  if (!s->started) {
    s->channel = std::make_unique<Channel>(co_await asio::this_coro::executor,
                                           std::numeric_limits<std::size_t>::max());
    {
      std::lock_guard lock(s->box->mutex);
      s->box->channel = s->channel.get();
    }
    s->started = true;
    std::thread(read_stream, s->box, std::make_unique<CountedReader>()).detach();
  }
  if (s->ready.empty()) {
    auto [ec, batch] = co_await s->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Only a cancellation (the task was stopped) ends a receive early; the channel is
      // never closed while the stream is open.
      s->stop();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    s->box->taken(batch.bytes);
    for (Item& item : batch.items) s->ready.push_back(std::move(item));
  }
  Item item = std::move(s->ready.front());
  s->ready.pop_front();
  switch (item.kind) {
    case Item::EVENT:
      co_return std::move(item.event);
    case Item::FAULT:
      s->stop();
      throw ControlPlaneError(std::move(item.message));
    case Item::END:
    default:
      s->stop();
      co_return std::nullopt;
  }
}

EventStream stream(std::string server, std::string token, std::string path, Json payload, Duration timeout) {
  auto state = std::make_shared<EventStream::State>();
  transport::Request& req = state->box->request;
  req.method = "POST";
  req.url = transport::join_url(server, path);
  req.headers = {"Content-Type: application/json", "Accept: text/event-stream", "Authorization: Bearer " + token};
  req.body = dump_line(payload);
  req.connect_timeout = req.idle_timeout = timeout;
  return EventStream(std::move(state));
}

std::size_t live_readers() {
  std::lock_guard lock(readers().mutex);
  return readers().live;
}

bool wait_readers_idle(Duration limit) {
  std::unique_lock lock(readers().mutex);
  return readers().idle.wait_for(lock, limit, [] { return readers().live == 0; });
}

}  // namespace orvantis::api
