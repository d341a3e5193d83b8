// `orvantis login`: the server, the e-mail and the password asked on the terminal
// (the password without echo), then the login the page's setup does, stored the same
// way. Ctrl+C during the questions leaves at once, with the echo turned back on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fmt/format.h>

#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/lines.h"
#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::cli {

namespace asio = boost::asio;

namespace {

// The question on standard error, then the answer: the trimmed line, or `fallback` for
// an empty one; nullopt at the end of input.
std::optional<std::string> ask(const std::string& question, const std::string& fallback = "") {
  std::string q = question + (fallback.empty() ? "" : "（直接回车用 " + fallback + "）") + "：";
  // Typed answers end their line on a terminal; piped ones do not show.
  if (!platform::is_terminal(0)) q += "\n";
  std::fputs(q.c_str(), stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line();
  if (!line) return std::nullopt;
  std::string answer = text::trim(*line);
  return answer.empty() ? fallback : answer;
}

// The password as typed (not trimmed: spaces may be part of it), not shown.
std::optional<std::string> ask_password() {
  std::fputs(platform::is_terminal(0) ? "密码：" : "密码：\n", stderr);
  std::fflush(stderr);
  bool hidden = platform::is_terminal(0) && platform::set_input_echo(false);
  std::optional<std::string> line = read_line();
  if (hidden) {
    platform::set_input_echo(true);
    std::fputs("\n", stderr);
  }
  return line;
}

}  // namespace

int login() {
  bool terminal = platform::is_terminal(0);
  Interrupts interrupts;
  interrupts.on_first([terminal] {
    if (terminal) platform::set_input_echo(true);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::_Exit(EXIT_STOPPED);
  });

  Json cfg = config::load();
  std::string server = config::text(cfg, "server");
  if (server.empty()) server = text::trim(platform::get_env("ORVANTIS_DEFAULT_SERVER").value_or(""));
  std::optional<std::string> address = ask("服务器地址", server);
  std::optional<std::string> email = address ? ask("邮箱", config::text(cfg, "email")) : std::nullopt;
  std::optional<std::string> password = email ? ask_password() : std::nullopt;
  if (!password) {
    log::print_err("✗ 没有读到完整的登录信息，没有登录。");
    return EXIT_FAILED;
  }
  if (address->empty() || email->empty() || password->empty()) {
    log::print_err("✗ 服务器地址、邮箱和密码都要填。");
    return EXIT_FAILED;
  }

  asio::io_context io;
  int code = EXIT_FAILED;
  asio::co_spawn(io, bridge::_save_login(*address, *email, *password),
                 [&](std::exception_ptr e, Json reply) {
                   if (!e) {
                     Json now = config::load();
                     std::string credits = reply.is_object() && reply.contains("credits") ? as_text(reply["credits"]) : "";
                     log::print_err(fmt::format("已登录：{} @ {}{}", config::text(now, "email"), config::text(now, "server"),
                                                credits.empty() ? "" : "，积分 " + credits));
                     code = EXIT_DONE;
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const bridge::HttpError& err) {
                     log::print_err("✗ " + err.detail);
                   } catch (const std::exception& err) {
                     log::print_err("✗ 登录失败：" + describe(err));
                   }
                 });
  io.run();
  return code;
}

}  // namespace orvantis::cli
