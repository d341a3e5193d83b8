// One app per home folder. Two apps on one home would overwrite each other's list of
// conversations and sessions; the second one therefore hands over to the first: it opens
// the first one's page and ends. The lock, not the note, says whether an app runs: a note
// left by an app that was killed is removed by the next one that takes the lock.
#include "deskrun/launch.h"

#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "platform/platform.h"

namespace orvantis::deskrun {

namespace {

stdfs::path lock_file(const stdfs::path& home) { return home / "app.lock"; }
stdfs::path note_file(const stdfs::path& home) { return home / "app.json"; }

}  // namespace

std::optional<fs::FileLock> claim_home(const stdfs::path& home) {
  fs::create_dirs(home, 0700);
  std::optional<fs::FileLock> lock = fs::FileLock::try_take(lock_file(home));
  if (lock) {
    std::error_code ignored;
    stdfs::remove(note_file(home), ignored);
  }
  return lock;
}

void note_running(const stdfs::path& home, const std::string& url) {
  Json note = Json::object();
  note["pid"] = platform::own_pid();
  note["url"] = url;
  try {
    fs::write_atomic(note_file(home), dump_line(note), 0600);
  } catch (const std::exception& e) {
    log::print_err(std::string("记不下本次运行的地址，再次启动时找不到这个助手：") + e.what());
  }
}

std::optional<std::string> running_url(const stdfs::path& home, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Written whole by a rename, so a note is either there in full or not at all.
    if (std::optional<std::string> bytes = fs::read_file(note_file(home))) {
      std::optional<Json> note = parse_json(*bytes);
      if (note && note->is_object() && (*note)["url"].is_string()) return (*note)["url"].get<std::string>();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The running app writes its note once its page is up, a few milliseconds into
    // its start; nothing tells this process when, so it looks again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvantis::deskrun
