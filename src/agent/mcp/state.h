// What a connection shares with its stderr reader. Touched only on the loop.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>

#include "agent/mcp/lines.h"
#include "agent/mcp/mcp.h"
#include "common/process.h"

namespace orvantis::mcp {

struct MCPServer::State {
  std::optional<process::Child> proc;
  detail::LineBuffer lines;  // standard output not yet taken as lines
  std::string tail;          // `stderr_tail`
  asio::cancellation_signal drain_cancel;
  bool drain_running = false;
  std::optional<asio::steady_timer> drain_done;  // cancelled when the reader ends
};

}  // namespace orvantis::mcp
