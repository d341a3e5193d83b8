// Route group "files": the workspace as the page's explorer sees it. Listing, preview,
// running and packing belong to the local tools; every path goes through their
// confinement (`resolve`). What lives here is the HTTP surface, the folder tree built
// from the flat walk (`_tree`) and the two ways a file leaves the bridge: shown inline
// (/local/file/raw, also reachable with the token in the query so that <img> and opened
// windows work) or as an attachment.
//
// A workspace file shown inline runs on the bridge's own origin unless told otherwise;
// an HTML or SVG file written by a prompt-injected model could then read "/" (and so
// the token) and drive the API. Inline replies are therefore sandboxed without
// allow-same-origin: the document gets an opaque origin, which the bridge's
// cross-origin rules refuse, while pages, pictures and their scripts still work.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <map>
#include <memory>

#include "agent/bridge/bridge.h"
#include "agent/bridge/media.h"
#include "agent/config/config.h"
#include "agent/tools/tools.h"
#include "common/fs.h"
#include "common/io.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::bridge {
namespace {

constexpr const char* RAW_SANDBOX =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads; worker-src 'none'";

// A fresh set of tools on the current workspace: a workspace switch takes effect on
// the next request, and nothing is kept between requests. These routes run no shell
// command, so the command time-out of the settings is not read for them.
tools::LocalTools local_tools(const Bridge& b) { return tools::LocalTools(b.state.workspace, b.permissions); }

// The workspace folder may be deleted or moved while the app runs. Listing it would
// then look like an empty workspace, which it is not; the user is told what happened
// and where to pick another folder (the account menu's "换工作目录").
void require_workspace(const Bridge& b) {
  std::error_code ec;
  if (stdfs::is_directory(b.state.workspace, ec)) return;
  throw HttpError{500, "工作目录不见了：" + fs::utf8(b.state.workspace) +
                           "。它可能被删除或移走了，请在「账户」菜单里点「换工作目录」，另选一个文件夹。"};
}

// A bad path (outside the workspace, a NUL byte, a missing file) is the caller's
// mistake and answers 400 with the tool's own message.
[[noreturn]] void bad_path(const std::exception& e) { throw HttpError{400, e.what()}; }

// The file is opened here, beneath the workspace, and sent from that descriptor: a
// link swapped in after the check cannot lead the reply out of the workspace.
Response existing_file(const tools::LocalTools& t, const std::string& raw) {
  Response r;
  try {
    stdfs::path p = t.resolve(raw);
    // Non-blocking, so that a pipe in the file's place cannot hold the loop.
    auto f = std::make_shared<fs::File>(t.open_resolved(p, O_RDONLY | platform::OPEN_NONBLOCK));
    struct stat st;
    if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) throw HttpError{404, "文件不存在"};
    r.file = p;
    r.opened = std::move(f);
  } catch (const tools::ToolError& e) {
    bad_path(e);
  } catch (const std::invalid_argument& e) {
    bad_path(e);
  } catch (const std::system_error&) {
    throw HttpError{404, "文件不存在"};
  }
  return r;
}

// ---- the folder tree ----
//
// Sub-folders and files are kept apart in each folder, so that a folder may carry any
// name ("children", "files") without meeting a member of ours. Sub-folders come first,
// by name, then files by path; both compare bytes, which for UTF-8 is code-point order.

struct Folder {
  std::map<std::string, std::unique_ptr<Folder>> dirs;
  std::vector<const tools::WalkEntry*> files;
};

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || (tools::IS_WINDOWS && c == '\\')) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Json emit(const Folder& f, const std::string& prefix) {
  Json out = Json::array();
  for (const auto& [name, sub] : f.dirs) {
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    Json node = Json::object();
    node["type"] = "dir";
    node["name"] = name;
    node["path"] = path;
    node["children"] = emit(*sub, path);
    out.push_back(std::move(node));
  }
  std::vector<const tools::WalkEntry*> files = f.files;
  std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
  for (const tools::WalkEntry* e : files) {
    std::vector<std::string> parts = components(e->path);
    Json node = Json::object();
    node["type"] = "file";
    node["name"] = parts.empty() ? e->path : parts.back();
    node["path"] = e->path;
    node["size"] = e->size;
    node["mtime"] = e->mtime;
    out.push_back(std::move(node));
  }
  return out;
}

Json _tree(const std::vector<tools::WalkEntry>& entries) {
  Folder root;
  for (const tools::WalkEntry& e : entries) {
    std::vector<std::string> parts = components(e.path);
    Folder* at = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      std::unique_ptr<Folder>& sub = at->dirs[parts[i]];
      if (!sub) sub = std::make_unique<Folder>();
      at = sub.get();
    }
    at->files.push_back(&e);
  }
  return emit(root, "");
}

// ---- how a file is sent ----

// The plain quoted form only for names that need no escaping at all; anything else
// (blanks, quotes, non-ASCII) goes percent-encoded, which also keeps header syntax out
// of the name.
std::string attachment(const std::string& name) {
  std::string encoded;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  if (encoded == name) return "attachment; filename=\"" + name + "\"";
  return "attachment; filename*=utf-8''" + encoded;
}

asio::awaitable<Response> list_files(Bridge& b, Request&) {
  tools::LocalTools t = local_tools(b);
  std::vector<tools::WalkEntry> walked = t.walk_files();
  // Only an empty listing can be a workspace that is gone; a listed file proves it is there.
  if (walked.empty()) require_workspace(b);
  Json files = Json::array();
  for (const tools::WalkEntry& e : walked) files.push_back(tools::to_json(e));
  Json out = Json::object();
  out["workspace"] = fs::utf8(b.state.workspace);
  out["files"] = std::move(files);
  out["tree"] = _tree(walked);
  co_return json_reply(out);
}

asio::awaitable<Response> view_file(Bridge& b, Request& req) {
  tools::LocalTools t = local_tools(b);
  try {
    co_return json_reply(t.read_for_view(*req.param("path")));
  } catch (const tools::ToolError& e) {
    bad_path(e);
  } catch (const std::invalid_argument& e) {
    bad_path(e);
  }
}

asio::awaitable<Response> raw_file(Bridge& b, Request& req) {
  Response r = existing_file(local_tools(b), *req.param("path"));
  r.content_type = content_type(*r.file);
  r.headers.emplace_back("Content-Security-Policy", RAW_SANDBOX);
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  co_return r;
}

asio::awaitable<Response> run_file(Bridge& b, Request& req) {
  tools::LocalTools t = command_tools(b, config::load());
  if (const std::string* live = req.param("live"); live && *live == "1") co_return run_file_live(t, req.str("path"));
  try {
    tools::RunResult result = co_await t.run_file(req.str("path"));
    co_return json_reply(tools::to_json(result));
  } catch (const tools::ToolError& e) {
    bad_path(e);
  } catch (const std::invalid_argument& e) {
    bad_path(e);
  }
}

asio::awaitable<Response> download_file(Bridge& b, Request& req) {
  Response r = existing_file(local_tools(b), *req.param("path"));
  r.content_type = content_type(*r.file);
  r.headers.emplace_back("Content-Disposition", attachment(fs::utf8(r.file->filename())));
  co_return r;
}

asio::awaitable<Response> zip_files(Bridge& b, Request&) {
  require_workspace(b);
  tools::LocalTools t = local_tools(b);
  // Packing a large workspace takes a while; the loop keeps serving (and a running
  // task keeps streaming) meanwhile. The tools object holds no state, so the worker
  // thread shares nothing with the loop.
  ProgressNote note(b, "zip", "正在打包…");
  auto report = note.reporter();
  auto progress = [report](std::size_t files, std::uintmax_t bytes) {
    report(fmt::format("正在打包：{} 个文件，{:.1f} MB", files, static_cast<double>(bytes) / (1024 * 1024)));
  };
  // Named, not built inside the co_await: g++ 12 mishandles such a closure.
  auto pack = [t, progress] { return t.zip_all(progress); };
  tools::Archive archive = co_await io::run_blocking(std::move(pack));
  if (archive.entries == 0) {
    std::error_code ec;
    stdfs::remove(archive.file, ec);
    throw HttpError{404, "还没有产出文件"};
  }
  Response r;
  r.file = archive.file;
  r.remove_file_after = true;
  r.content_type = "application/zip";
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"orvantis-files.zip\"");
  co_return r;
}

const std::vector<Field> RunFileIn = {{"path", Field::STRING, true, 1, 500}};

}  // namespace

void register_file_routes(Bridge& b) {
  // Each handler is a plain function called with the bridge: a coroutine lambda would
  // keep its captures inside the route table, which must not be needed after the call.
  auto bind = [&b](asio::awaitable<Response> (*fn)(Bridge&, Request&)) -> Handler {
    return [&b, fn](Request& req) { return fn(b, req); };
  };
  b.add({"GET", "/local/files", Guard::TOKEN, {}, {}, bind(list_files)});
  b.add({"GET", "/local/file", Guard::TOKEN, {}, {"path"}, bind(view_file)});
  b.add({"GET", "/local/file/raw", Guard::SOFT, {}, {"path"}, bind(raw_file)});
  b.add({"POST", "/local/file/run", Guard::TOKEN, RunFileIn, {}, bind(run_file)});
  b.add({"GET", "/local/files/download", Guard::TOKEN, {}, {"path"}, bind(download_file)});
  b.add({"GET", "/local/files/zip", Guard::TOKEN, {}, {}, bind(zip_files)});
}

tools::LocalTools command_tools(const Bridge& b, const Json& cfg) {
  config::Sandbox sandbox = config::sandbox(cfg);
  return tools::LocalTools(b.state.workspace, b.permissions, static_cast<int>(config::whole(cfg, "command_timeout", 300)),
                           tools::SandboxSettings{sandbox.on, sandbox.write_paths, sandbox.network});
}

}  // namespace orvantis::bridge
