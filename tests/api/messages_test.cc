// The texts a person reads when the network or the file system fails: one table of the
// common causes, each made to happen for real where this machine allows it, and the
// sentence it must turn into — the advice first, the technical reason in brackets.
#include "common/readable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "agent/api/api.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "tests/api/support.h"

namespace orvantis::readable {
namespace {

namespace stdfs = std::filesystem;
using apitest::error_of;
using apitest::on_loop;
using apitest::TestCP;

// Permission checks that can fail here: not the superuser's, and not Windows', where
// a folder's permission bits do not keep files out.
bool folder_permissions_hold() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// The message of whatever `fn` throws, as the bridge words it for the page.
std::string file_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return message(e);
  }
  return "no error";
}

TEST(ReadableMessages, CommonCausesSayWhatToDoAndKeepTheReason) {
  apitest::TempDir dir;
  stdfs::path file = dir.write("plain.txt", "x");
  stdfs::create_directories(dir.path() / "folder");
  TestCP stalling = TestCP::with_script(Json::array({Json::array({Json{{"_stall", true}}})}));
  TestCP cutting = TestCP::with_script(Json::array({Json::array({Json{{"type", "text"}, {"text", "a"}}, Json{{"_cut", true}}})}));
  std::string stall_token = stalling.register_account();
  std::string cut_token = cutting.register_account();
  Json payload = {{"session_id", "s"}, {"input", Json::array()}, {"tools", Json::array()}, {"system", ""}};

  struct Case {
    const char* name;
    std::function<std::string()> produce;
    Cause cause;
    std::string prefix;  // a text the operation fixes in front
    std::string reason;  // part of the technical reason in brackets
  };
  std::vector<Case> cases = {
      {"connection refused",
       [] {
         return error_of([] {
           on_loop([] { return api::me("http://127.0.0.1:" + std::to_string(apitest::closed_port()), "t"); });
         });
       },
       Cause::CONNECTION_REFUSED, "连不上服务器：", "127.0.0.1"},
      {"name not found",
       [] { return error_of([] { on_loop([] { return api::me("http://no-such-host.invalid", "t"); }); }); },
       Cause::NAME_NOT_FOUND, "连不上服务器：", "no-such-host.invalid"},
      {"time-out",
       [&] {
         return error_of([&] {
           on_loop([&] { return api::post(stalling.url(), stall_token, "/api/agent/run", payload, std::chrono::milliseconds(300)); });
         });
       },
       Cause::TIMED_OUT, "连不上服务器：", "300 ms"},
      {"https asked of a plain-HTTP server",
       [&] {
         std::string https = "https://" + stalling.url().substr(std::string_view("http://").size());
         return error_of([&] { on_loop([&] { return api::login(https, "me@example.com", "password1", true); }); });
       },
       Cause::PLAIN_HTTP, "连不上服务器：", "SSL"},
      {"connection cut in a stream",
       [&] {
         return error_of([&] {
           api::RunRequest req;
           req.session_id = "s";
           api::EventStream s = api::run(cutting.url(), cut_token, req);
           on_loop([&]() -> boost::asio::awaitable<void> {
             while (co_await s.next()) {
             }
           });
         });
       },
       Cause::CONNECTION_CUT, "", "ConnectionError: "},
      {"no such file", [&] { return file_failure([&] { (void)stdfs::file_size(dir.path() / "missing.txt"); }); },
       Cause::NO_SUCH_FILE, "", "missing.txt"},
      // Windows answers a file used as a folder with "path not found".
      {"not a folder", [&] { return file_failure([&] { stdfs::directory_iterator it(file / "inner"); }); },
       platform::IS_WINDOWS ? Cause::NO_SUCH_FILE : Cause::NOT_A_FOLDER, "", "plain.txt"},
      {"a folder where a file should go",
       [&] { return file_failure([&] { fs::write_atomic(dir.path() / "folder", "{}", 0600); }); },
       Cause::IS_A_FOLDER, "", "Is a directory"},
      {"permission denied",
       [&] {
         return file_failure([&] {
           if (folder_permissions_hold()) {
             stdfs::create_directories(dir.path() / "locked");
             stdfs::permissions(dir.path() / "locked", stdfs::perms::none);
             fs::write_atomic(dir.path() / "locked/config.json", "{}", 0600);
           }
           // The superuser passes every permission check; the error is the one the
           // system would give.
           throw stdfs::filesystem_error("cannot create file", dir.path() / "locked/config.json",
                                         std::make_error_code(std::errc::permission_denied));
         });
       },
       Cause::PERMISSION_DENIED, "", "locked"},
      {"disk full",
       [] {
         return file_failure([] {
           int fd = ::open("/dev/full", O_WRONLY);
           // Windows has no such device; the error is the one it would give.
           if (fd < 0 && platform::IS_WINDOWS)
             throw std::system_error(ENOSPC, std::generic_category(), "cannot write file");
           if (fd < 0) throw std::runtime_error("no /dev/full");
           ssize_t n = ::write(fd, "x", 1);
           int err = errno;
           ::close(fd);
           if (n < 0) throw std::system_error(err, std::generic_category(), "cannot write file");
         });
       },
       Cause::DISK_FULL, "", "cannot write file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's HTTP stack takes a chunked reply cut short for a whole one.
    if (apitest::under_wine() && std::string_view(c.name) == "connection cut in a stream") continue;
    // Windows' HTTP stack words a failed handshake in its own terms, which do not tell
    // a plain-HTTP server apart.
    if (platform::IS_WINDOWS && std::string_view(c.name) == "https asked of a plain-HTTP server") continue;
    std::string got = c.produce();
    std::string head = c.prefix + std::string(advice(c.cause)) + "（";
    EXPECT_EQ(got.substr(0, head.size()), head) << got;
    EXPECT_TRUE(got.ends_with("）")) << got;
    EXPECT_NE(got.find(c.reason, head.size()), std::string::npos) << got;
  }
  std::error_code ignored;
  stdfs::permissions(dir.path() / "locked", stdfs::perms::owner_all, ignored);
}

TEST(ReadableMessages, UncommonCausesKeepTheirOwnText) {
  EXPECT_EQ(message(std::runtime_error("odd failure")), "odd failure");
  EXPECT_EQ(message(std::system_error(EBADF, std::generic_category(), "bad")),
            std::system_error(EBADF, std::generic_category(), "bad").what());
}

}  // namespace
}  // namespace orvantis::readable
