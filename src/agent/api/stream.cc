// The event stream. The first `next` sends the request; events, at most one error,
// and always an end as the last item reach the consumer in order. The consumer, which
// stops at the first error or end, never waits for nothing.
//
// Where the HTTP module can (libcurl), the reply is read on the consumer's own event
// loop (net/on_loop.h): an event is parsed and handed out in the same turn of the loop
// that saw its bytes arrive. What has been read and not yet taken is bounded
// (HELD_LIMIT bytes of the reply): past it the exchange holds the reply and stops
// reading the socket, so the server's writes wait in turn. A consumer that falls
// behind slows the server instead of growing memory, and nothing is dropped or
// reordered.
//
// Elsewhere (WinHTTP, or no module at all) a reader thread runs the blocking exchange
// and hands items to the loop in batches: every event that one read of the socket
// completes goes over in one hand-over, so a burst costs one wake-up of the loop, not
// one per event. The same bound holds: past it the reader thread waits.
//
// The mailbox forwards batches into a concurrent channel that belongs to the loop
// side. When the consumer goes away (stopped task, destroyed stream) it first empties
// the mailbox's pointer to the channel, which also releases a reader waiting for room,
// then stops the exchange: the reader may go on for a moment, but it never touches the
// channel or the event loop again, so the loop and the consumer are free to end before
// it does. The stop closes the connection at once (transport.h); the reader thread then
// ends on its own, and is counted until it has.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/api/api.h"
#include "agent/api/lines.h"
#include "agent/api/request.h"
#include "net/on_loop.h"
#include "net/transport.h"
#include "common/io.h"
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
  std::size_t bytes = 0;  // of the reply read to make it (on the loop only)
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

// What the reply says of itself, and the items that end the stream once the exchange
// is over: the same whichever side reads it.
struct Reply {
  int status = 0;
  std::string reason, error_body;
  std::optional<std::string> refused;  // a reply that is no event stream

  void on_status(int s, std::string_view r, std::string_view type) {
    status = s, reason = r;
    if (status < 400) refused = not_a_stream(status, reason, type);
  }
  bool is_stream() const { return status < 400 && !refused; }
  void keep(std::string_view bytes) {
    if (error_body.size() < (1u << 20)) error_body.append(bytes);
  }
  // The events of a last line without a line break go to `lines`' sink, then the fault
  // (if any) and the end to `out`.
  void end(const std::optional<transport::Failure>& failure, LineSplitter& lines, std::vector<Item>& out) {
    if (failure) {
      if (failure->phase == transport::Failure::CONNECT)
        out.push_back({Item::FAULT, {}, unreachable_message(*failure)});
      else if (failure->phase == transport::Failure::EXCHANGE)
        out.push_back({Item::FAULT, {}, broken_stream_message(*failure)});
    } else if (status >= 400) {
      out.push_back({Item::FAULT, {}, error_message(status, reason, error_body)});
    } else if (refused && (status >= 300 || !text::trim_view(text::decode_lossy(error_body)).empty())) {
      out.push_back({Item::FAULT, {}, *refused});
    } else if (!refused) {
      lines.finish();
    }
    out.push_back({Item::END, {}, {}});
  }
};

void read_stream(std::shared_ptr<Mailbox> box, [[maybe_unused]] std::unique_ptr<CountedReader> counted) {
  Reply reply;
  Batch batch;
  LineSplitter lines([&](Json ev) { batch.items.push_back({Item::EVENT, std::move(ev), {}}); });
  auto hand_over = [&] {
    if (batch.items.empty()) return;
    box->send(std::move(batch));
    batch = Batch{};
  };
  transport::Receiver rx{
      .on_status = [&](int s, std::string_view r, std::string_view type) { reply.on_status(s, r, type); },
      .on_body =
          [&](std::string_view bytes) {
            if (!reply.is_stream()) return reply.keep(bytes);
            lines.feed(bytes);
            batch.bytes += bytes.size();
            hand_over();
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
  reply.end(failure, lines, batch.items);
  hand_over();
}

}  // namespace

// The consumer's wait for an item read on the loop. `wake` resumes the waiting consumer
// right there, in the caller's turn of the loop, rather than through the loop's queue.
// A cancellation of the wait (the task was stopped), or the waiter going first, ends
// the wait through the queue with operation_aborted.
class Waiter {
 public:
  explicit Waiter(asio::any_io_executor ex) : pending_(std::make_shared<Pending>(std::move(ex))) {}
  ~Waiter() { pending_->abort(); }

  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [pending = pending_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
              if (auto p = weak.lock()) p->abort();
            });
          pending->handler = std::make_unique<Held<decltype(handler)>>(std::move(handler));
        },
        token);
  }

  // Resumes the waiting consumer now, if one waits. What it does next may destroy this
  // object.
  void wake() {
    if (!pending_->handler) return;
    std::unique_ptr<Handler> handler = std::move(pending_->handler);
    handler->forget_cancellation();
    handler->complete(boost::system::error_code());
  }

 private:
  // The waiting consumer's completion handler, whatever its type.
  struct Handler {
    virtual ~Handler() = default;
    virtual void forget_cancellation() = 0;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  // Like the loop's own waits, a held handler keeps its loop running until it is done.
  template <typename H>
  struct Held final : Handler {
    explicit Held(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void forget_cancellation() override { asio::get_associated_cancellation_slot(handler).clear(); }
    void complete(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<H&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };
  struct Pending {
    explicit Pending(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::unique_ptr<Handler> handler;
    void abort() {
      if (!handler) return;
      asio::post(ex, [h = std::shared_ptr<Handler>(std::move(handler))] { h->complete(asio::error::operation_aborted); });
    }
  };
  std::shared_ptr<Pending> pending_;
};

struct EventStream::State {

  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  std::unique_ptr<Channel> channel;   // from the reader thread
  std::deque<Item> ready;  // taken off the channel, or read on the loop; not yet handed out
  bool started = false;
  bool ended = false;

  // Read on the loop: the exchange, what its reply has said, and the consumer's wait,
  // ended once the exchange has settled with `ready` grown, or when it ends.
  std::unique_ptr<transport::OnLoop> exchange;
  std::unique_ptr<Waiter> waiter;
  Reply reply;
  std::optional<LineSplitter> lines;
  std::size_t held = 0;    // bytes of the reply behind the events in `ready`
  std::size_t carry = 0;   // bytes fed since the last event
  bool holding = false;    // the exchange holds the reply until `held` falls

  // Ends the stream for the consumer. The channel belongs to the event loop's
  // context, so it goes now, while that context surely exists.
  void stop() {
    if (ended) return;
    ended = true;
    exchange.reset();
    box->detach();
    if (started) box->stopper.request();
    channel.reset();
    waiter.reset();
    ready.clear();
  }
  ~State() { stop(); }

  // Starts the exchange on the loop; false when the HTTP module reads only on threads.
  bool start_on_loop(asio::any_io_executor ex) {
    lines.emplace([this](Json ev) {
      ready.push_back({Item::EVENT, std::move(ev), {}, carry});
      held += carry;
      carry = 0;
    });
    transport::Receiver rx{
        .on_status = [this](int s, std::string_view r, std::string_view type) { reply.on_status(s, r, type); },
        .on_body =
            [this](std::string_view bytes) {
              if (!reply.is_stream()) return reply.keep(bytes);
              carry += bytes.size();
              lines->feed(bytes);
            },
        .hold = [this] { return holding = held >= HELD_LIMIT; },
    };
    waiter = std::make_unique<Waiter>(ex);
    exchange = transport::start(
        ex, box->request, rx,
        [this](std::optional<transport::Failure> failure) {
          std::vector<Item> last;
          reply.end(failure, *lines, last);
          for (Item& item : last) ready.push_back(std::move(item));
          exchange.reset();
          waiter->wake();
        },
        [this] {
          if (!ready.empty()) waiter->wake();
        });
    if (!exchange) {
      waiter.reset();
      return false;
    }
    return true;
  }

  // Loop side: an item read on the loop was handed out.
  void taken(const Item& item) {
    held -= item.bytes;
    if (holding && held < HELD_LIMIT && exchange) {
      holding = false;
      exchange->resume();
    }
  }

  // Starts the reader thread instead.
  void start_thread(asio::any_io_executor ex) {
    channel = std::make_unique<Channel>(ex, std::numeric_limits<std::size_t>::max());
    {
      std::lock_guard lock(box->mutex);
      box->channel = channel.get();
    }
    std::thread(read_stream, box, std::make_unique<CountedReader>()).detach();
  }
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

bool EventStream::more() const {
  return state_ && !state_->ended && !state_->ready.empty() && state_->ready.front().kind == Item::EVENT;
}

asio::awaitable<std::optional<Json>> EventStream::next() {
  std::shared_ptr<State> keep = state_;   // a close while this waits must not free it
  State* s = keep.get();
  if (!s || s->ended) co_return std::nullopt;
  if (!s->started) {
    s->started = true;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Opening the HTTP module and reading the trusted roots block: not on the loop.
    if (!net::transport::prepared()) co_await io::run_blocking([] { return net::transport::prepare(); });
    if (s->ended) co_return std::nullopt;
    if (!s->start_on_loop(ex)) s->start_thread(ex);
  }
  while (s->ready.empty()) {
    boost::system::error_code ec;
    if (s->waiter) {
      std::tie(ec) = co_await s->waiter->wait(asio::as_tuple(asio::use_awaitable));
    } else {
      Batch batch;
      std::tie(ec, batch) = co_await s->channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        s->box->taken(batch.bytes);
        for (Item& item : batch.items) s->ready.push_back(std::move(item));
      }
    }
    if (ec) {
      // Only a cancellation (the task was stopped) ends a wait early; neither the
      // waiter nor the channel goes while the stream is open.
      s->stop();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  Item item = std::move(s->ready.front());
  s->ready.pop_front();
  s->taken(item);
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
