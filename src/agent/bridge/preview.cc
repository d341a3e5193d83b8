// The workspace preview: a second listener that serves the workspace read-only at
// http://127.0.0.1:{preview port}/{capability}/{path}, so that a site the agent wrote
// (an index.html with its style sheets, module scripts, pictures and data files) works
// as written: relative links resolve, and storage, cookies and fetch() belong to an
// origin of its own.
//
// Being another origin is what keeps such a site away from the app: it holds no token,
// the bridge's cross-origin rules refuse it, and nothing in these replies opens the
// app's origin to it (no cross-origin grants; the app's own replies still forbid
// framing). Every reply is also sandboxed without top navigation and allows no
// workers, whatever frame or window shows it. The replies ask for no referrer, so that
// links out of a previewed site do not carry its address away.
//
// Capabilities keep other local programs, web pages and the previewed pages themselves
// to what they were given. The page learns one for the whole workspace through the
// token-guarded /local/info; that one serves nothing but a redirect to the capability
// of the folder that holds the file asked for (a folder's own for a folder). A page
// opened from site/index.html therefore runs at an address that reaches site/ and
// below, and cannot fetch a file beside site/ or above it. All of them are made afresh
// at each start and whenever the workspace changes.
//
// A path is served only when every component, as asked and as opened, is an ordinary
// name: no ".", "..", dot-files or dot-folders (.git, .env), no skipped folders
// (node_modules and the like). The checks run on what is opened: the walk opens one
// component at a time from the folder above without following links, checking each
// name as it goes, and a link continues the walk at its target, checked the same way
// and never out of the capability's folder. A folder swapped for a link into .git
// while a request is served is met as that link and refused. A folder answers its
// index.html, after a redirect to the form with a trailing "/" so that the page's
// relative links resolve inside the folder. Any refusal is the same plain 404, which
// says nothing about the workspace. The media type comes from the name of the file
// opened, never from the name of a link to it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "agent/bridge/bridge.h"
#include "agent/bridge/media.h"
#include "agent/bridge/server.h"
#include "agent/tools/tools.h"
#include "common/fs.h"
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

constexpr const char* SANDBOX =
    "sandbox allow-scripts allow-same-origin allow-forms allow-modals allow-popups "
    "allow-popups-to-escape-sandbox allow-downloads";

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

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += encode_component(p) + "/";
  return out;
}

std::string new_capability(const Bridge& b) {
  // 192 random bits; never the token, so that neither can stand in for the other.
  std::string cap;
  do {
    cap = random::base64url(random::secure_bytes(24));
  } while (cap == b.token);
  return cap;
}

// Opens `rel` beneath `folder` of the workspace, every component checked as it is
// opened. Non-blocking, so that a pipe in the file's place cannot hold the loop.
struct Opened {
  fs::File file;
  std::string name;  // the name of what was opened, after any link
  struct stat st {};
};

Opened open_in(const Bridge& b, const std::vector<std::string>& folder, const std::vector<std::string>& rel) {
  Opened o;
  o.file = fs::open_checked(b.state.workspace, folder, rel, O_RDONLY | platform::OPEN_NONBLOCK, servable_name, o.name);
  if (::fstat(o.file.get(), &o.st) != 0) throw Refused{};
  return o;
}

Response regular_file(Opened opened) {
  if (!S_ISREG(opened.st.st_mode)) throw Refused{};
  Response r;
  // The type goes by the file that was opened, never by the name of a link to it.
  r.content_type = content_type(fs::u8path(opened.name));
  r.file = fs::u8path(opened.name);
  r.opened = std::make_shared<fs::File>(std::move(opened.file));
  return r;
}

// 302 to another capability's address (not to be remembered: capabilities change);
// 301 to a folder's own address with its final "/".
Response redirect(std::string to, int status = 302) {
  Response r = plain(status, "");
  r.headers.emplace_back("Location", std::move(to));
  return r;
}

// The workspace's capability only sends each address to the capability of the folder
// that holds what is asked for (a folder's own one for a folder): a page opened from
// site/index.html gets an address that reaches site/ and below, never its neighbours.
Response send_to_scope(Bridge& b, const std::vector<std::string>& rel) {
  Opened o = open_in(b, {}, rel);
  if (S_ISDIR(o.st.st_mode)) return redirect("/" + b.preview_scope(rel) + "/");
  if (rel.empty() || !S_ISREG(o.st.st_mode)) throw Refused{};
  std::vector<std::string> folder(rel.begin(), rel.end() - 1);
  return redirect("/" + b.preview_scope(folder) + "/" + encode_component(rel.back()));
}

Response serve(Bridge& b, const Request& req) {
  // "/{capability}" then "/" and the path inside the capability's folder.
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') throw Refused{};
  path.remove_prefix(1);
  std::size_t slash = path.find('/');
  std::string_view given = path.substr(0, slash);
  b.preview_base();  // a new workspace gets new capabilities before any is compared
  bool whole = same_secret(given, b.preview_capability);
  const std::vector<std::string>* folder = whole ? nullptr : b.preview_folder(given);
  if (!whole && !folder) throw Refused{};
  std::string base = "/" + std::string(given) + "/";
  if (slash == std::string_view::npos) return redirect(base, 301);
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
  if (whole) return send_to_scope(b, rel);

  Opened o = open_in(b, *folder, rel);
  if (S_ISDIR(o.st.st_mode)) {
    // Without the final "/" the page's relative links would resolve one level up.
    if (!inside.empty() && inside.back() != '/') return redirect(base + joined(rel), 301);
    rel.push_back("index.html");
    return regular_file(open_in(b, *folder, rel));
  }
  return regular_file(std::move(o));
}

asio::awaitable<Response> handle(Bridge& b, const Request& req) {
  try {
    co_return serve(b, req);
  } catch (const Refused&) {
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
    // elsewhere may not lay it under their own controls. Whatever frame or window shows
    // it, a reply is sandboxed without top navigation (a page cannot move the app
    // elsewhere) and may start no worker (a service worker would outlive the preview
    // and answer for its addresses). The sandbox keeps the preview's origin, so that a
    // site's storage and fetches work; PDFs still open in the browser's viewer, which a
    // sandboxed frame element would refuse.
    res.headers.emplace_back("Content-Security-Policy", frame_ancestors() + "; worker-src 'none'; " + SANDBOX);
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

// The capabilities of one workspace: made afresh whenever the workspace changes, so
// that an address of the old one opens nothing of the new.
struct PreviewScopes {
  stdfs::path workspace;
  std::map<std::string, std::vector<std::string>> folders;  // capability to folder
  std::map<std::vector<std::string>, std::string> by_folder;
};

void Bridge::refresh_preview() const {
  if (preview_scopes && preview_scopes->workspace == state.workspace) return;
  preview_scopes = std::make_shared<PreviewScopes>();
  preview_scopes->workspace = state.workspace;
  preview_capability = new_capability(*this);
}

std::string Bridge::preview_base() const {
  refresh_preview();
  return fmt::format("http://127.0.0.1:{}/{}/", preview_port, preview_capability);
}

std::string Bridge::preview_scope(const std::vector<std::string>& folder) {
  refresh_preview();
  auto found = preview_scopes->by_folder.find(folder);
  if (found != preview_scopes->by_folder.end()) return found->second;
  std::string cap;
  do {
    cap = new_capability(*this);
  } while (cap == preview_capability || preview_scopes->folders.count(cap));
  preview_scopes->folders[cap] = folder;
  preview_scopes->by_folder[folder] = cap;
  return cap;
}

const std::vector<std::string>* Bridge::preview_folder(std::string_view capability) const {
  refresh_preview();
  // Compared in full with each, so that the time taken tells nothing of a near miss.
  const std::vector<std::string>* found = nullptr;
  for (const auto& [cap, folder] : preview_scopes->folders) {
    if (same_secret(capability, cap)) found = &folder;
  }
  return found;
}

void start_preview(Bridge& b) {
  b.refresh_preview();
  b.preview = std::make_unique<HttpServer>(b, std::make_unique<PreviewFront>(b));
  b.preview->listen(0);
  b.preview_port = b.preview->port();
}

}  // namespace orvantis::bridge
