// The configuration store: the home folder with config.json (settings and login
// state) and mcp.json (the MCP server list). Stateless functions: every read goes to
// the file and every write rewrites the whole file from a fresh read, atomically and
// readable by the owner only. Called from the bridge's loop and, once, the launcher.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace orvantis::config {

namespace stdfs = std::filesystem;

stdfs::path home_dir();      // $ORVANTIS_HOME, else ~/.orvantis; leading "~" expanded
stdfs::path config_file();
stdfs::path mcp_file();
stdfs::path skills_dir();
stdfs::path sessions_dir();

// Defaults, overlaid by config.json (when it holds a JSON object), then by
// ORVANTIS_SERVER / ORVANTIS_TOKEN when set and not empty. Never throws for bad content.
Json load();

// Writes the whole record (creating the home folder with mode 0700). Throws
// std::filesystem::filesystem_error when the folder or file cannot be written.
void save(const Json& record);

// load, overlay the given members, save; returns what was written. Holds the lock of
// {home}/config.lock meanwhile, so that programs sharing the home change the file one
// at a time.
Json update(const Json& changes);

// mcp.json, always an object with an object member `servers`.
Json load_mcp();
void save_mcp(const Json& doc);

// Removes what interrupted writes of config.json, mcp.json and session files left in
// the home and sessions folders (and nothing else). For the start of the bridge.
void remove_stale_temporaries();

// The sandbox of the commands, from "sandbox" ("on" or "off"), "sandbox_write_paths"
// (folders, each absolute or beginning with "~") and "sandbox_network" (true or false).
// A value of the wrong kind is read as its default, so a typing mistake never turns the
// sandbox off: "sandbox" is on unless it is exactly "off"; a list entry that is no text,
// or a relative path, is left out; anything but false allows the network.
struct Sandbox {
  bool on = true;
  std::vector<std::string> write_paths;
  bool network = true;
};
// The per-user package caches, so installing packages and building keep working.
inline const std::vector<std::string> DEFAULT_SANDBOX_WRITE_PATHS = {
    "~/.cache", "~/.npm", "~/.local/share/pnpm", "~/.cargo/registry", "~/go/pkg", "~/.m2", "~/.gradle"};
Sandbox sandbox(const Json& record);

// A whole number read from the record, or `fallback` when absent or unreadable.
long long whole(const Json& record, const char* key, long long fallback);
// A member as text ("" when absent).
std::string text(const Json& record, const char* key);

}  // namespace orvantis::config
