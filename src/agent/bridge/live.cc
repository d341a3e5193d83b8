// A file run whose output reaches the page as it comes: the reply is an event stream of
// "output" events ({parts, skipped}, a few a second at most) and one last "result"
// ({exit_code, stdout, stderr, sizes, cut}) or "error" ({message}). The run and the
// writer are two coroutines joined by a queue: the run never waits for the page, and a
// page that goes away cancels the run, which kills its process group.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "agent/bridge/bridge.h"
#include "common/error.h"

namespace orvantis::bridge {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Feed {
  explicit Feed(asio::any_io_executor ex) : wake(ex) {}
  std::deque<Json> events;
  asio::steady_timer wake;
  bool ended = false;
  void push(Json ev) {
    events.push_back(std::move(ev));
    wake.cancel();
  }
};

asio::awaitable<void> run_and_feed(tools::LocalTools t, std::string path, std::shared_ptr<Feed> feed) {
  auto ex = co_await asio::this_coro::executor;
  tools::LiveOutput live(ex, [feed](Json parts, std::uint64_t skipped) {
    Json ev{{"type", "output"}, {"parts", std::move(parts)}};
    if (skipped) ev["skipped"] = skipped;
    feed->push(std::move(ev));
  });
  Json end;
  try {
    tools::RunResult r = co_await t.run_file(path, 60, live.sink());
    live.finish();
    end = tools::to_json(r);
    end["type"] = "result";
    end.update(live.summary());
  } catch (const tools::ToolError& e) {
    end = Json{{"type", "error"}, {"message", e.message()}};
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    end = Json{{"type", "error"}, {"message", describe(e)}};
  }
  feed->push(std::move(end));
  feed->ended = true;
}

asio::awaitable<void> write_feed(std::shared_ptr<Feed> feed, EventSink& sink) {
  for (;;) {
    while (!feed->events.empty()) {
      Json ev = std::move(feed->events.front());
      feed->events.pop_front();
      co_await sink.send("data: " + dump_line(ev) + "\n\n");
    }
    if (feed->ended) co_return;
    feed->wake.expires_at(asio::steady_timer::time_point::max());
    co_await feed->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Response run_file_live(tools::LocalTools t, std::string path) {
  // What the plain route answers with 400 is refused here too, before the stream begins.
  try {
    stdfs::path target = t.resolve(path);
    std::error_code ec;
    if (!stdfs::is_regular_file(target, ec)) throw tools::ToolError("文件不存在：" + path);
    if (!tools::runnable_with(target)) throw tools::ToolError("这种文件不知道该怎么运行");
  } catch (const tools::ToolError& e) {
    throw HttpError{400, e.message()};
  } catch (const std::invalid_argument& e) {
    throw HttpError{400, e.what()};
  }
  Response r;
  r.content_type = "text/event-stream";
  r.headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  r.stream = [t, path](EventSink& sink) -> asio::awaitable<void> {
    auto feed = std::make_shared<Feed>(co_await asio::this_coro::executor);
    try {
      co_await (run_and_feed(t, path, feed) && write_feed(feed, sink));
    } catch (const asio::multiple_exceptions& many) {
      std::rethrow_exception(many.first_exception());
    }
  };
  return r;
}

}  // namespace orvantis::bridge
