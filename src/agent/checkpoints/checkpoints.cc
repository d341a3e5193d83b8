// The program's side of the checkpoints: the engine module opened once, one store per
// workspace shared by its callers, limits from the configuration, and the disk use of
// all stores for the account menu.
#include "agent/checkpoints/checkpoints.h"

#include <fmt/format.h>

#include <map>

#include "agent/config/config.h"
#include "agent/tools/tools.h"
#include "common/fs.h"
#include "common/module.h"

#ifndef ORVANTIS_CHECKPOINTS_MODULE
#define ORVANTIS_CHECKPOINTS_MODULE "orvantis-checkpoints.so"
#endif

namespace orvantis::checkpoints {
namespace {

const module::Loaded& loaded() {
#ifdef ORVANTIS_NO_CHECKPOINTS
  static const module::Loaded none{nullptr, "这个版本没有检查点组件"};
  return none;
#else
  // The function-local static makes the load happen once, even when several threads arrive
  // together. A failure is kept as well: the module is not tried again until the program restarts.
  static const module::Loaded l = module::load(ORVANTIS_CHECKPOINTS_MODULE, engine::OPEN_ENTRY);
  return l;
#endif
}

// FNV-1a: a store's folder name only has to tell workspaces apart, not resist anyone.
std::string path_hash(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  // The byte has to be unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash, giving paths with non-ASCII letters another folder name.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

std::uint64_t folder_size(const stdfs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A folder that cannot be opened counts as 0, and an error on the way ends the walk with what
  // was added up so far.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2)) total += it->file_size(ec2);
  }
  return total;
}

std::mutex registry_mutex;
// Weak pointers let a store close when its last caller lets go; the expired entry stays until the
// next open() of that workspace replaces it.
std::map<std::string, std::weak_ptr<Store>>& registry() {
  static std::map<std::string, std::weak_ptr<Store>> r;
  return r;
}

}  // namespace

Limits Limits::from_config(const Json& cfg) {
  Limits l;
  // Zero stands for "not set", so zero and negative values keep the default. The shift by 20 turns
  // megabytes into bytes: 512 becomes 536870912.
  long long mb = config::whole(cfg, "checkpoint_max_mb", 0);
  if (mb > 0) l.max_bytes = static_cast<std::uint64_t>(mb) << 20;
  long long file_mb = config::whole(cfg, "checkpoint_max_file_mb", 0);
  if (file_mb > 0) l.max_file_bytes = static_cast<std::uint64_t>(file_mb) << 20;
  long long days = config::whole(cfg, "checkpoint_max_age_days", 0);
  if (days > 0) l.max_age_days = days;
  long long count = config::whole(cfg, "checkpoint_max_count", 0);
  if (count > 0) l.max_count = static_cast<std::size_t>(count);
  auto it = cfg.find("checkpoints");
  if (it != cfg.end() && it->is_boolean()) l.enabled = it->get<bool>();
  return l;
}

stdfs::path root_dir() { return config::home_dir() / "checkpoints"; }

// The name depends on the text of the path alone, so a renamed or moved workspace gets a new
// store.
stdfs::path store_dir(const stdfs::path& workspace) { return root_dir() / path_hash(fs::utf8(workspace)); }

bool available(std::string* why) {
  const module::Loaded& l = loaded();
  if (!l.entry && why) *why = l.error;
  return l.entry != nullptr;
}

std::shared_ptr<Store> Store::open(const stdfs::path& workspace, const Limits& limits) {
  std::string why;
  if (!available(&why)) throw CheckpointError("检查点不可用：助手的检查点组件缺失或无法载入（" + why + "）");
  // Held until the new store is registered, so two callers cannot open two engines on one folder.
  std::lock_guard lock(registry_mutex);
  std::string key = fs::utf8(workspace);
  if (auto existing = registry()[key].lock()) {
    existing->limits_ = limits;
    return existing;
  }
  engine::Options o;
  stdfs::path dir = store_dir(workspace);
  o.store = fs::utf8(dir);
  o.workspace = key;
  for (std::string_view s : tools::SKIP_DIRS) o.skip_dirs.emplace_back(s);
  o.max_file_bytes = limits.max_file_bytes;
  o.max_bytes = limits.max_bytes;
  std::unique_ptr<engine::Engine> e;
  try {
    fs::create_dirs(dir, 0700);
    e = reinterpret_cast<engine::OpenEntry>(loaded().entry)(o);
    // Which workspace a store belongs to, for whoever looks at the folder.
    fs::write_atomic(dir / "workspace.txt", key + "\n", 0600);
  } catch (const std::exception& ex) {
    throw CheckpointError(std::string("无法打开检查点存储：") + ex.what());
  }
  std::shared_ptr<Store> s(new Store(workspace, limits, std::move(e)));
  registry()[key] = s;
  return s;
}

Store::Store(stdfs::path workspace, Limits limits, std::unique_ptr<engine::Engine> engine)
    : workspace_(std::move(workspace)), limits_(limits), engine_(std::move(engine)) {}

template <class F>
auto Store::guarded(F&& f) -> decltype(f()) {
  // `f` runs with the mutex held, and the mutex is not recursive: the closures below must use
  // engine_ directly, since calling another guarded method such as has() would lock the same mutex
  // twice.
  std::lock_guard lock(mutex_);
  // clear_all() resets engine_ while a caller may still hold the store. Such a store gets no
  // engine again; a later open() builds a new one.
  if (!engine_) throw CheckpointError("检查点已被清理");
  std::error_code ec;
  if (!stdfs::is_directory(workspace_, ec))
    throw CheckpointError("工作目录已经不存在：" + fs::utf8(workspace_) + "，无法使用它的检查点");
  try {
    return f();
  } catch (const CheckpointError&) {
    throw;
  } catch (const std::exception& e) {
    throw CheckpointError(e.what());
  }
}

Snapshot Store::take(const std::string& label) {
  return guarded([&] { return engine_->snapshot(label, true); });
}

std::vector<Change> Store::changes(const std::string& from, const std::string& to, bool patches) {
  return guarded([&] { return engine_->diff(from, to, patches, 256 * 1024); });
}

Plan Store::preview(const std::string& target, const std::string& expected) {
  return guarded([&] {
    if (!engine_->has(target)) throw CheckpointError("找不到这个检查点（可能已被清理）");
    Snapshot now = engine_->snapshot("预览恢复", false);
    // A snapshot that is too large has no id, so the plan would have nothing to compare with.
    if (now.too_large) throw CheckpointError("工作目录超过了检查点的空间上限，无法比较");
    return engine_->plan(target, now.id, expected);
  });
}

Restored Store::restore(const std::string& target, const std::string& expected, const std::string& label) {
  return guarded([&] {
    if (!engine_->has(target)) throw CheckpointError("找不到这个检查点（可能已被清理）");
    Restored r;
    // Taken before any file is touched, because its id is the point a redo returns to. Plan and
    // apply get the same id and so work from one picture, and the single lock keeps other callers
    // of this store out from the first snapshot to the last.
    Snapshot now = engine_->snapshot("恢复之前", true);
    if (now.too_large) throw CheckpointError("工作目录超过了检查点的空间上限，无法恢复");
    r.before = now.id;
    r.plan = engine_->plan(target, now.id, expected);
    engine_->apply(target, now.id, r.plan);
    r.after = engine_->snapshot(label, true).id;
    return r;
  });
}

bool Store::has(const std::string& id) {
  return guarded([&] { return engine_->has(id); });
}

std::uint64_t Store::maintain() {
  return guarded([&] {
    auto before = std::chrono::system_clock::now() - std::chrono::hours(24 * limits_.max_age_days);
    // With 30 days the cutoff lies 720 hours, or 2592000 seconds, before now.
    std::int64_t cutoff = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    return engine_->prune(cutoff, limits_.max_count, limits_.max_bytes, 64ull << 20);
  });
}

Usage usage() {
  Usage u;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(root_dir(), ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    u.bytes += folder_size(it->path());
    // The journal folder adds to the bytes but is no workspace: two stores and the journal give 2.
    if (it->path().filename() != "journal") ++u.workspaces;
  }
  return u;
}

void clear_all() {
  std::lock_guard lock(registry_mutex);
  // Stores in use are emptied under their own lock, so no checkpoint is half written.
  std::vector<std::shared_ptr<Store>> open;
  for (auto& [key, weak] : registry())
    if (auto s = weak.lock()) open.push_back(s);
  // Declared after `open`, so the locks are released before the last reference to a store can go;
  // the other way round a mutex could be destroyed while locked.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& s : open) {
    locks.emplace_back(s->mutex_);
    s->engine_.reset();
  }
  std::error_code ec;
  stdfs::remove_all(root_dir(), ec);
  if (ec) throw CheckpointError("清理检查点失败：" + ec.message());
  // Otherwise open() would find a store that a caller still holds and hand it out without an
  // engine.
  registry().clear();
}

bool may_change_files(const std::string& tool) {
  // A name absent from the list counts as changing files, so an unknown tool costs a spare
  // checkpoint rather than going unrecorded.
  for (std::string_view t : tools::READ_ONLY_TOOLS)
    if (tool == t) return false;
  return true;
}

}  // namespace orvantis::checkpoints
