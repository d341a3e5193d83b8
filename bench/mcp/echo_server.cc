// The benchmark's own MCP server over standard input and output: it answers
// "initialize", "tools/list" (one tool, `echo`) and "tools/call" with the least work a
// server can do (no JSON parsing: the id and the message are found by searching the
// line), so that a round trip through it is the pipes and the client, not the server.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// The text after `"key":` up to the next `,` or `}`, or the quoted string there.
std::string_view field(std::string_view line, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + needle.size());
  if (!v.empty() && v.front() == '"') return v.substr(1, v.find('"', 1) - 1);
  return v.substr(0, v.find_first_of(",}"));
}

void reply(std::string_view id, std::string_view result) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view id = field(line, "id");
    if (id.empty()) continue;  // a notification
    std::string_view method = field(line, "method");
    if (method == "initialize") {
      reply(id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"bench-echo","version":"0"}})");
    } else if (method == "tools/list") {
      reply(id, R"({"tools":[{"name":"echo","description":"Echoes the message","inputSchema":{"type":"object","properties":{"message":{"type":"string"}},"required":["message"]}}]})");
    } else if (method == "tools/call") {
      reply(id, R"({"content":[{"type":"text","text":"Echo: )" + std::string(field(line, "message")) + R"("}]})");
    } else {
      reply(id, "{}");
    }
  }
}
