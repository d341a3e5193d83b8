/*
 * Reads and writes the JSON settings kept in the home folder, and turns members of a loaded record
 * into typed values. A settings read starts from built-in defaults, then lays the file's members
 * and two environment variables over them, so a missing or broken file still gives a usable
 * record. Paths and contents are looked up anew at every call. Partial changes go through update,
 * which holds a lock file across its read and write; load and save take no lock themselves.
 */
#include "agent/config/config.h"

#include <cstdlib>

#include "common/fs.h"
#include "platform/platform.h"

namespace orvantis::config {
namespace {

Json defaults() {
  Json d = Json::object();
  d["server"] = "";
  d["email"] = "";
  d["token"] = "";
  d["model"] = "";
  d["permissions"] = "restricted";
  d["max_turns"] = 40;
  d["command_timeout"] = 300;
  d["bridge_port"] = 8765;
  return d;
}

// Absent, unreadable, unparsable and non-object files all give nullopt, so callers handle them
// alike by using their defaults.
std::optional<Json> read_object(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec)) return std::nullopt;
  auto bytes = fs::read_file(p);
  if (!bytes) return std::nullopt;
  auto v = parse_json(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

void write_file(const stdfs::path& p, const Json& doc) {
  fs::create_dirs(home_dir(), 0700);
  // A linked configuration (kept in a synced folder, say) is written where the link
  // points, so the link stays and the file it names gets the change.
  fs::write_atomic(p, dump_file(doc), 0600, fs::AtLink::write_through);
}

}  // namespace

stdfs::path home_dir() {
  std::string env = platform::get_env("ORVANTIS_HOME").value_or("");
  if (!env.empty()) return fs::expand_tilde(env);
  return fs::user_home() / ".orvantis";
}

stdfs::path config_file() { return home_dir() / "config.json"; }
stdfs::path mcp_file() { return home_dir() / "mcp.json"; }
stdfs::path skills_dir() { return home_dir() / "skills"; }
stdfs::path sessions_dir() { return home_dir() / "sessions"; }

Json load() {
  Json record = defaults();
  if (auto file = read_object(config_file())) {
    // Members are replaced whole, without merging nested values. Keys unknown to defaults() are
    // kept too, so update() does not drop them when it writes the record back.
    for (auto it = file->begin(); it != file->end(); ++it) record[it.key()] = it.value();
  }
  for (auto [var, key] : {std::pair{"ORVANTIS_SERVER", "server"}, std::pair{"ORVANTIS_TOKEN", "token"}}) {
    std::string v = platform::get_env(var).value_or("");
    if (!v.empty()) record[key] = v;
  }
  return record;
}

void save(const Json& record) { write_file(config_file(), record); }

Json update(const Json& changes) {
  // Another program on the same home (a command-line run beside the app) may change
  // other members at the same moment; the lock keeps each read-change-write whole, so
  // neither write loses the other's change.
  fs::create_dirs(home_dir(), 0700);
  fs::FileLock held = fs::FileLock::take(home_dir() / "config.lock");
  Json record = load();
  for (auto it = changes.begin(); it != changes.end(); ++it) record[it.key()] = it.value();
  save(record);
  return record;
}

Json load_mcp() {
  Json doc = read_object(mcp_file()).value_or(Json::object());
  if (!doc.contains("servers") || !doc["servers"].is_object()) doc["servers"] = Json::object();
  return doc;
}

void save_mcp(const Json& doc) { write_file(mcp_file(), doc); }

void remove_stale_temporaries() {
  fs::remove_stale_temporaries(home_dir(), [](std::string_view t) { return t == "config.json" || t == "mcp.json"; });
  // The length test wants something before the suffix: "a.json" passes, ".json" alone does not.
  fs::remove_stale_temporaries(sessions_dir(), [](std::string_view t) {
    return t.size() > 5 && t.substr(t.size() - 5) == ".json";
  });
}

Sandbox sandbox(const Json& record) {
  Sandbox out;
  auto on = record.find("sandbox");
  out.on = !(on != record.end() && on->is_string() && on->get<std::string>() == "off");
  auto net = record.find("sandbox_network");
  out.network = !(net != record.end() && net->is_boolean() && !net->get<bool>());
  auto paths = record.find("sandbox_write_paths");
  // Only an absent or non-array value brings in the defaults. An empty array, or one whose entries
  // are all rejected below, gives an empty list.
  if (paths == record.end() || !paths->is_array()) {
    out.write_paths = DEFAULT_SANDBOX_WRITE_PATHS;
    return out;
  }
  for (const Json& p : *paths) {
    if (!p.is_string()) continue;
    std::string text = p.get<std::string>();
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    // Entries beginning with "~" pass without the absolute-path test and are stored unexpanded.
    if (text[0] != '~' && !fs::u8path(text).is_absolute()) continue;
    out.write_paths.push_back(std::move(text));
  }
  return out;
}

long long whole(const Json& record, const char* key, long long fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  return as_whole_number(*it).value_or(fallback);
}

// An explicit null counts as absent; other kinds, numbers included, go through as_text.
std::string text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return as_text(*it);
}

}  // namespace orvantis::config
