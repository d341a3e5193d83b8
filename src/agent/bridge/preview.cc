// The workspace preview: a second listener that serves the workspace read-only at
// http://127.0.0.1:{preview port}/{capability}/{path}, so that a site the agent wrote
// (an index.html with its style sheets, module scripts, pictures and data files) works
// as written: relative links resolve, and storage, cookies and fetch() belong to an
// origin of its own.
//
// Being another origin is what keeps such a site away from the app: it holds no token,
// the bridge's cross-origin rules refuse it, and nothing in these replies opens the
// app's origin to it (no cross-origin grants; the app's own replies still forbid
// framing). The capability, made afresh at each start and only told to the page through
// the token-guarded /local/info, keeps other local programs and web pages from reading
// the workspace through this port; the replies ask for no referrer, so that links out of
// a previewed site do not carry it away.
//
// A path is served only when every component, as asked and as resolved, is an ordinary
// name: no ".", "..", dot-files or dot-folders (.git, .env), no skipped folders
// (node_modules and the like). The file is opened beneath the workspace, so a link out
// (or one swapped in after the checks) is never followed out of it, whatever the
// permissions setting. A folder answers its index.html, after a redirect to the form
// with a trailing "/" so that the page's relative links resolve inside the folder. Any
// refusal is the same plain 404, which says nothing about the workspace.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "agent/bridge/bridge.h"
#include "agent/bridge/media.h"
#include "agent/bridge/server.h"
#include "agent/tools/tools.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/platform.h"

namespace orvantis::bridge {
namespace {

Response plain(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text);
  return r;
}

Response not_found() { return plain(404, "404：没有这个文件。\n"); }

// Thrown inside the handler for every refusal; caught once and answered with the same
// 404.
struct Refused {};

bool same_secret(std::string_view given, std::string_view want) {
  if (given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

bool servable_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return std::find(tools::SKIP_DIRS.begin(), tools::SKIP_DIRS.end(), name) == tools::SKIP_DIRS.end();
}

// The components of `resolved` below `root`; refused when it is not below it or any
// component is not servable (a link inside the workspace that leads into .git).
void check_resolved(const stdfs::path& root, const stdfs::path& resolved) {
  auto r = resolved.begin();
  for (auto w = root.begin(); w != root.end(); ++w, ++r) {
    if (w->empty()) continue;
    if (r == resolved.end() || *r != *w) throw Refused{};
  }
  for (; r != resolved.end(); ++r) {
    if (!r->empty() && !servable_name(fs::utf8(*r))) throw Refused{};
  }
}

std::string encode_component(std::string_view c) {
  std::string out;
  for (unsigned char ch : c) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_' || ch == '.' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Opens `rel` (components checked) beneath the workspace: the descriptor and the
// resolved path.
std::pair<std::shared_ptr<fs::File>, stdfs::path> open_in(const tools::LocalTools& t,
                                                         const std::vector<std::string>& rel) {
  // Joined to the workspace first, so that no leading "~" is taken for a home folder.
  stdfs::path asked = t.workspace();
  for (const std::string& c : rel) asked /= c;
  stdfs::path resolved = t.resolve(fs::utf8(asked));
  check_resolved(t.workspace(), resolved);
  // Non-blocking, so that a pipe in the file's place cannot hold the loop.
  auto f = std::make_shared<fs::File>(t.open_resolved(resolved, O_RDONLY | platform::OPEN_NONBLOCK));
  return {std::move(f), std::move(resolved)};
}

Response regular_file(std::pair<std::shared_ptr<fs::File>, stdfs::path> opened) {
  struct stat st;
  if (::fstat(opened.first->get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Refused{};
  Response r;
  r.content_type = content_type(opened.second);
  r.file = std::move(opened.second);
  r.opened = std::move(opened.first);
  return r;
}

Response serve(const Bridge& b, const Request& req) {
  // "/{capability}" then "/" and the path inside the workspace.
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') throw Refused{};
  path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (!same_secret(path.substr(0, slash), b.preview_capability)) throw Refused{};
  std::string base = "/" + b.preview_capability + "/";
  if (slash == std::string_view::npos) {
    Response r = plain(301, "");
    r.headers.emplace_back("Location", base);
    return r;
  }
  std::string inside(path.substr(slash + 1));
  // The page joins the components of a workspace path with "/" whatever the system's
  // own separator; where that is "\", a "\" in the address separates too.
  if constexpr (tools::IS_WINDOWS) std::replace(inside.begin(), inside.end(), '\\', '/');

  std::vector<std::string> rel;
  for (const std::string& c : text::split(inside, '/')) {
    if (c.empty()) continue;
    if (!servable_name(c)) throw Refused{};
    rel.push_back(c);
  }

  tools::LocalTools t(b.state.workspace, "restricted");
  auto [file, resolved] = open_in(t, rel);
  struct stat st;
  if (::fstat(file->get(), &st) != 0) throw Refused{};
  if (S_ISDIR(st.st_mode)) {
    if (!inside.empty() && inside.back() != '/') {
      std::string to = base;
      for (const std::string& c : rel) to += encode_component(c) + "/";
      Response r = plain(301, "");
      r.headers.emplace_back("Location", to);
      return r;
    }
    rel.push_back("index.html");
    return regular_file(open_in(t, rel));
  }
  return regular_file({std::move(file), std::move(resolved)});
}

asio::awaitable<Response> handle(const Bridge& b, const Request& req) {
  try {
    co_return serve(b, req);
  } catch (const Refused&) {
  } catch (const tools::ToolError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::system_error&) {
  }
  co_return not_found();
}

class PreviewFront : public Front {
 public:
  explicit PreviewFront(Bridge& b) : bridge_(b) {
    route_.method = "GET";
    route_.guard = Guard::NONE;
    // A plain function called with the bridge: a coroutine lambda would keep its
    // captures in the route, which must not be needed once the call has begun.
    route_.handler = [&b](Request& req) { return handle(b, req); };
  }

  std::optional<Response> admit(const Request& req, const Route*& route) override {
    if (!host_allowed(req, bridge_.preview_port)) return plain(403, "拒绝访问：请求的主机名不是本机地址\n");
    if (req.method != "GET") {
      Response r = plain(405, "不支持这种请求方式\n");
      r.headers.emplace_back("Allow", "GET");
      return r;
    }
    route = &route_;
    return std::nullopt;
  }

  void seal(const Request&, Response& res) override {
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    // Only the app's page (and the site itself) may show a preview in a frame; pages
    // elsewhere may not lay it under their own controls.
    res.headers.emplace_back("Content-Security-Policy", frame_ancestors());
  }

 private:
  std::string frame_ancestors() const {
    std::string policy = "frame-ancestors 'self'";
    for (const std::string& origin : bridge_.allowed_origins) {
      // An origin from the environment goes into a header: only plain origins pass.
      bool plain_origin = origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
      for (char c : origin) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                  c == '/' || c == '.' || c == '-' || c == '[' || c == ']';
        plain_origin = plain_origin && ok;
      }
      if (plain_origin) policy += " " + origin;
    }
    return policy;
  }

  Bridge& bridge_;
  Route route_;
};

}  // namespace

std::string Bridge::preview_base() const {
  return fmt::format("http://127.0.0.1:{}/{}/", preview_port, preview_capability);
}

void start_preview(Bridge& b) {
  // 192 random bits; never the token, so that neither can stand in for the other.
  do {
    b.preview_capability = random::base64url(random::secure_bytes(24));
  } while (b.preview_capability == b.token);
  b.preview = std::make_unique<HttpServer>(b, std::make_unique<PreviewFront>(b));
  b.preview->listen(0);
  b.preview_port = b.preview->port();
}

}  // namespace orvantis::bridge
