// Route group "processes": the background programs the model started, for the page's
// list. GET /local/processes lists them, each with the output after the offset the
// page has shown (so a page that polls, or one that was reloaded, draws the same
// thing); POST /local/process/stop ends one (the user's own "停止", asked of nobody);
// POST /local/process/forget takes an ended one off the list.
#include "agent/bridge/bridge.h"
#include "common/text.h"

namespace orvantis::bridge {
namespace {

// "p1:120,p2:0" to {p1: 120, p2: 0}; pieces that do not read so are passed over.
std::map<std::string, std::uint64_t> offsets(const std::string* query) {
  std::map<std::string, std::uint64_t> out;
  if (!query) return out;
  for (const std::string& piece : text::split(*query, ',')) {
    std::size_t colon = piece.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    try {
      std::size_t used = 0;
      std::string number = piece.substr(colon + 1);
      unsigned long long n = std::stoull(number, &used);
      if (used == number.size() && number.find('-') == std::string::npos) out[piece.substr(0, colon)] = n;
    } catch (const std::exception&) {
      // Not a number: read from the start.
    }
  }
  return out;
}

const std::vector<Field> IdIn = {{"id", Field::STRING, true, 1, 32}};

}  // namespace

void register_process_routes(Bridge& b) {
  b.add({"GET", "/local/processes", Guard::TOKEN, {}, {}, [&b](Request& req) -> asio::awaitable<Response> {
           std::map<std::string, std::uint64_t> since = offsets(req.param("since"));
           co_return json_reply(Json{{"processes", b.processes->list(&since)}});
         }});
  b.add({"POST", "/local/process/stop", Guard::TOKEN, IdIn, {}, [&b](Request& req) -> asio::awaitable<Response> {
           std::shared_ptr<tools::Processes> processes = b.processes;
           std::string message;
           try {
             message = co_await processes->stop(req.str("id"));
           } catch (const tools::ToolError& e) {
             throw HttpError{404, e.message()};
           }
           co_return json_reply(Json{{"ok", true}, {"message", message}});
         }});
  b.add({"POST", "/local/process/forget", Guard::TOKEN, IdIn, {}, [&b](Request& req) -> asio::awaitable<Response> {
           if (!b.processes->forget(req.str("id"))) throw HttpError{409, "这个进程不在列表里，或者还在运行"};
           co_return json_reply(Json{{"ok", true}});
         }});
}

}  // namespace orvantis::bridge
