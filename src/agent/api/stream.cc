// The event stream. The first `next` starts a reader thread that runs the blocking
// exchange and posts three kinds of item into a mailbox: an event per data line as
// its line completes, at most one error, and always an end as its last act — so the
// consumer, which stops at the first error or end, never waits for nothing.
//
// The mailbox forwards items into a concurrent channel that belongs to the loop side.
// When the consumer goes away (stopped task, destroyed stream) it first empties the
// mailbox's pointer to the channel, then stops the exchange: the reader may go on for
// a moment, but it never touches the channel or the event loop again, so the loop
// and the consumer are free to end before it does. The stop closes the connection
// at once (transport.h); the reader thread then ends on its own, and is counted until
// it has.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/api/api.h"
#include "agent/api/lines.h"
#include "agent/api/request.h"
#include "net/transport.h"
#include "common/text.h"

namespace orvantis::api {
namespace {

struct Item {
  enum Kind { EVENT, ERROR, END };
  Kind kind = END;
  Json event;
  std::string message;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

// What the reader thread shares with the loop side.
struct Mailbox {
  transport::Request request;
  transport::Stopper stopper;
  std::mutex mutex;
  Channel* channel = nullptr;   // owned by the loop side, cleared before it goes

  void send(Item item) {
    std::lock_guard lock(mutex);
    if (channel) channel->try_send(boost::system::error_code(), std::move(item));
  }
  void detach() {
    std::lock_guard lock(mutex);
    channel = nullptr;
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
  LineSplitter lines([&](Json ev) { box->send({Item::EVENT, std::move(ev), {}}); });
  transport::Receiver rx{
      .on_status =
          [&](int s, std::string_view r, std::string_view type) {
            status = s, reason = r;
            if (status < 400) refused = not_a_stream(status, reason, type);
          },
      .on_body =
          [&](std::string_view bytes) {
            if (status < 400 && !refused)
              lines.feed(bytes);
            else if (error_body.size() < (1u << 20))
              error_body.append(bytes);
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
      box->send({Item::ERROR, {}, unreachable_message(*failure)});
    else if (failure->phase == transport::Failure::EXCHANGE)
      box->send({Item::ERROR, {}, broken_stream_message(*failure)});
  } else if (status >= 400) {
    box->send({Item::ERROR, {}, error_message(status, reason, error_body)});
  } else if (refused && (status >= 300 || !text::trim_view(text::decode_lossy(error_body)).empty())) {
    box->send({Item::ERROR, {}, *refused});
  } else if (!refused) {
    lines.finish();
  }
  box->send({Item::END, {}, {}});
}

}  // namespace

struct EventStream::State {
  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  std::unique_ptr<Channel> channel;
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
  auto [ec, item] = co_await s->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Only a cancellation (the task was stopped) ends a receive early; the channel is
    // never closed while the stream is open.
    s->stop();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  switch (item.kind) {
    case Item::EVENT:
      co_return std::move(item.event);
    case Item::ERROR:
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
