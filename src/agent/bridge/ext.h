// What the skill and MCP routes share with the status route: the test starts of the
// configured MCP servers. Runs on the bridge's loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"

namespace orvantis::bridge {

// The test starts of the configured MCP servers, each result kept while the server's
// entry in mcp.json stays the same. Every server is tested on its own and all at once,
// so a slow or hung server costs its own start limit only, and its report is ready as
// soon as its start has ended: the stop follows in the background, so a server that
// ignores the terminate signal holds up nobody.
// Thread: the bridge's loop.
class McpChecks {
 public:
  explicit McpChecks(boost::asio::any_io_executor ex);
  ~McpChecks();

  // One report per entry of `servers` (the `servers` object of mcp.json), in its order:
  // {name, command, args, ok, error, tools}, starting a test for every entry without a
  // result for its current settings. With `wait`, returns once every report is known; a
  // server that fails to start is a report with `ok` false, never an error. Without, a
  // report still being made has `ok` false, `error` "" and `checking` true. On cancel:
  // the tests go on; the cancellation passes on.
  boost::asio::awaitable<Json> reports(Json servers, bool wait);
  // Tests one server anew, whatever was known about it, and gives its report once known.
  boost::asio::awaitable<Json> recheck(std::string name, Json entry);

  struct Check;

 private:
  std::shared_ptr<Check> check_for(const std::string& name, const Json& entry);
  boost::asio::awaitable<void> until_done(std::shared_ptr<Check> c);

  boost::asio::any_io_executor ex_;
  std::map<std::string, std::shared_ptr<Check>> checks_;
};

// True when mcp.json exists but cannot be read as a server list (unreadable, not JSON,
// not an object, or `servers` not an object); the store then reads no servers at all.
bool mcp_file_unreadable();

// For an unreadable mcp.json, the text that says so and where the file is.
std::optional<std::string> mcp_file_problem();

}  // namespace orvantis::bridge
