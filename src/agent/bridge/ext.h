// What the skill and MCP routes share with the status route: the test start of every
// configured MCP server. Runs on the bridge's loop; the servers are started one after
// another and all stopped again before it returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/json.h"

namespace orvantis::bridge {

// One report per entry of `servers` (the `servers` object of mcp.json), in its order:
// {name, command, args, ok, error, tools}. A server that fails to start is a report with
// `ok` false, never an error. Every started process is ended before this returns, also
// on cancel (which then passes on).
boost::asio::awaitable<Json> mcp_reports(Json servers);

// True when mcp.json exists but cannot be read as a server list (unreadable, not JSON,
// not an object, or `servers` not an object); the store then reads no servers at all.
bool mcp_file_unreadable();

// For an unreadable mcp.json, the text that says so and where the file is.
std::optional<std::string> mcp_file_problem();

}  // namespace orvantis::bridge
