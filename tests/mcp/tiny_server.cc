// A small MCP server over standard input and output, one JSON message a line, for the
// stdio cases that must run where no script runtime is at hand. Tools:
//   echo {message}  the message back
//   env {name}      the value of an environment variable (UTF-8), empty when unset
//   pid             the server's own process id
//   quit            ends the server at once, without a reply
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

using Json = nlohmann::ordered_json;

namespace {

std::string env(const std::string& name) {
#if defined(_WIN32)
  std::wstring wname(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wname.data(), static_cast<int>(wname.size()));
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  if (n == 0) return "";
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
#else
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
#endif
}

void send(const Json& message) {
  std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json text(const std::string& t) { return Json{{"content", Json::array({{{"type", "text"}, {"text", t}}})}}; }

}  // namespace

int main() {
#if defined(_WIN32)
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  std::string line;
  while (std::getline(std::cin, line)) {
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.contains("id")) continue;  // notifications need no answer
    std::string method = msg.value("method", "");
    Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", msg["params"].value("protocolVersion", "")},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "tiny"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      Json tools = Json::array();
      for (const char* name : {"echo", "env", "pid", "quit"})
        tools.push_back({{"name", name}, {"description", name}, {"inputSchema", {{"type", "object"}}}});
      reply["result"] = {{"tools", tools}};
    } else if (method == "tools/call") {
      std::string tool = msg["params"].value("name", "");
      Json args = msg["params"].value("arguments", Json::object());
      if (tool == "echo") reply["result"] = text(args.value("message", ""));
      else if (tool == "env") reply["result"] = text(env(args.value("name", "")));
      else if (tool == "pid") reply["result"] = text(std::to_string(::getpid()));
      else if (tool == "quit") return 0;
      else reply["error"] = {{"code", -32602}, {"message", "unknown tool " + tool}};
    } else {
      reply["error"] = {{"code", -32601}, {"message", "unknown method " + method}};
    }
    send(reply);
  }
  return 0;
}
