// Route group "ext": the page's sheet for skills and MCP servers. The skill library
// does the skill work (an install from a repository may clone for minutes, so it runs
// on the worker pool); mcp.json is read and rewritten whole through the configuration
// store; the server list is checked by starting every configured server and stopping
// it again, which is the only way to learn whether a server works. Those checks are
// kept while a server's settings stay the same (McpChecks); "重新检测" drops one.
#include "agent/bridge/ext.h"

#include <cstdint>

#include "agent/bridge/bridge.h"
#include "agent/config/config.h"
#include "agent/mcp/mcp.h"
#include "agent/skills/skills.h"
#include "common/fs.h"
#include "common/io.h"
#include "common/text.h"

namespace orvantis::bridge {

bool mcp_file_unreadable() {
  stdfs::path p = config::mcp_file();
  std::error_code ec;
  if (!stdfs::exists(p, ec)) return false;
  std::optional<std::string> bytes = fs::read_file(p);
  if (!bytes) return true;
  if (text::trim_view(*bytes).empty()) return false;
  std::optional<Json> doc = parse_json(*bytes);
  return !(doc && doc->is_object() &&
           (!doc->contains("servers") || (*doc)["servers"].is_object() || (*doc)["servers"].is_null()));
}

std::optional<std::string> mcp_file_problem() {
  if (!mcp_file_unreadable()) return std::nullopt;
  return "mcp.json 的内容读不懂，里面的 MCP 服务都没有启动，请先修好：" + fs::utf8(config::mcp_file());
}

namespace {

Json skill_list(const stdfs::path& dir) {
  Json out = Json::array();
  for (const skills::Skill& s : skills::scan(dir)) out.push_back(s.as_dict());
  return out;
}

Json done(std::string message, const stdfs::path& dir) {
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = std::move(message);
  out["skills"] = skill_list(dir);
  return out;
}

asio::awaitable<Response> list_skills(Bridge&, Request&) {
  stdfs::path dir = config::skills_dir();
  Json out = Json::object();
  out["skills"] = skill_list(dir);
  out["dir"] = fs::utf8(dir);
  co_return json_reply(out);
}

asio::awaitable<Response> install_skill(Bridge& b, Request& req) {
  stdfs::path dir = config::skills_dir();
  std::string source = req.str("source");
  std::string name = req.str("name");
  ProgressNote note(b, "skill_install", "正在安装技能…");
  try {
    // Named, not built inside the co_await: g++ 12 mishandles such a closure.
    auto report = note.reporter();
    auto job = [=] { return skills::install(source, name, dir, skills::CLONE_LIMIT, report); };
    std::string message = co_await io::run_blocking(std::move(job));
    co_return json_reply(done(std::move(message), dir));
  } catch (const skills::SkillError& e) {
    throw HttpError{400, e.message()};
  }
}

asio::awaitable<Response> remove_skill(Bridge& b, Request& req) {
  stdfs::path dir = config::skills_dir();
  // A skill with its own node_modules can take a while to delete: off the loop.
  ProgressNote note(b, "skill_remove", "正在移除技能…");
  try {
    std::string name = req.str("name");
    auto job = [=] { return skills::remove(name, dir); };
    std::string message = co_await io::run_blocking(std::move(job));
    co_return json_reply(done(std::move(message), dir));
  } catch (const skills::SkillError& e) {
    throw HttpError{400, e.message()};
  }
}

asio::awaitable<Response> list_mcp(Bridge& b, Request& req) {
  Json doc = config::load_mcp();
  const std::string* wait = req.param("wait");
  Json out = Json::object();
  out["servers"] = co_await b.mcp_checks->reports(doc["servers"], !(wait && *wait == "0"));
  out["file"] = fs::utf8(config::mcp_file());
  if (std::optional<std::string> problem = mcp_file_problem()) out["error"] = *problem;
  co_return json_reply(out);
}

// Tests one server anew, whatever was known about it, and answers its report.
asio::awaitable<Response> check_mcp(Bridge& b, Request& req) {
  Json doc = config::load_mcp();
  std::string name = req.str("name");
  if (!doc["servers"].is_object() || !doc["servers"].contains(name)) throw HttpError{404, "没有这个 MCP 服务"};
  Json report = co_await b.mcp_checks->recheck(name, doc["servers"][name]);
  co_return json_reply(Json{{"ok", true}, {"server", std::move(report)}});
}

// The store reads a broken mcp.json as an empty list; writing that back would throw
// away every server the user had written by hand (a stray comma is enough). Changes to
// such a file are refused instead, and the file is left as it is.
void refuse_unreadable_mcp_file() {
  if (!mcp_file_unreadable()) return;
  throw HttpError{400, "mcp.json 的内容读不懂，为免丢掉里面的配置没有改动它，请先修好：" + fs::utf8(config::mcp_file())};
}

asio::awaitable<Response> add_mcp(Bridge&, Request& req) {
  refuse_unreadable_mcp_file();
  Json doc = config::load_mcp();
  std::string name = req.str("name");
  std::string command = text::trim(req.str("command"));
  std::string url = text::trim(req.str("url"));
  if (command.empty() == url.empty()) throw HttpError{400, "命令（本机服务）和地址（远程服务）要填一个，只填一个"};
  Json entry = Json::object();
  if (!url.empty()) {
    if (std::optional<std::string> problem = mcp::address_problem(url)) throw HttpError{400, *problem};
    entry["url"] = url;
    Json headers = Json::object();
    for (const Json& line : req.json["headers"]) {
      const std::string& h = line.get_ref<const std::string&>();
      std::size_t colon = h.find(':');
      std::string key = colon == std::string::npos ? "" : text::trim(h.substr(0, colon));
      if (key.empty() || key.find_first_of(" \t\r\n") != std::string::npos || h.find_first_of("\r\n") != std::string::npos)
        throw HttpError{400, "请求头要写成「名称: 值」，例如 Authorization: Bearer xxx"};
      headers[key] = text::trim(h.substr(colon + 1));
    }
    if (!headers.empty()) entry["headers"] = std::move(headers);
  } else {
    entry["command"] = req.str("command");
    entry["args"] = req.json["args"];
  }
  // An existing entry is replaced whole and keeps its place; a new one goes last.
  doc["servers"][name] = std::move(entry);
  config::save_mcp(doc);
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = "已添加 " + name;
  co_return json_reply(out);
}

asio::awaitable<Response> remove_mcp(Bridge&, Request& req) {
  refuse_unreadable_mcp_file();
  Json doc = config::load_mcp();
  std::string name = req.str("name");
  if (!doc["servers"].contains(name)) throw HttpError{404, "没有这个 MCP 服务"};
  doc["servers"].erase(name);
  config::save_mcp(doc);
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = "已移除 " + name;
  co_return json_reply(out);
}

const std::vector<Field> SkillInstallIn = {{"source", Field::STRING, true, 1, 500},
                                           {"name", Field::STRING, false, 0, 80}};
const std::vector<Field> SkillRemoveIn = {{"name", Field::STRING, true, 1, 80}};
const std::vector<Field> McpAddIn = {{"name", Field::STRING, true, 1, 80},
                                     {"command", Field::STRING, false, 0, 300, ""},
                                     {"args", Field::STRING_ARRAY, false, 0, SIZE_MAX, Json::array()},
                                     {"url", Field::STRING, false, 0, 2000, ""},
                                     {"headers", Field::STRING_ARRAY, false, 0, SIZE_MAX, Json::array()}};
const std::vector<Field> McpRemoveIn = {{"name", Field::STRING, true, 1, 80}};

}  // namespace

void register_ext_routes(Bridge& b) {
  b.mcp_checks = std::make_shared<McpChecks>(b.ex);
  auto bind = [&b](asio::awaitable<Response> (*fn)(Bridge&, Request&)) -> Handler {
    return [&b, fn](Request& req) { return fn(b, req); };
  };
  b.add({"GET", "/local/skills", Guard::TOKEN, {}, {}, bind(list_skills)});
  b.add({"POST", "/local/skills/install", Guard::TOKEN, SkillInstallIn, {}, bind(install_skill)});
  b.add({"POST", "/local/skills/remove", Guard::TOKEN, SkillRemoveIn, {}, bind(remove_skill)});
  b.add({"GET", "/local/mcp", Guard::TOKEN, {}, {}, bind(list_mcp)});
  b.add({"POST", "/local/mcp/check", Guard::TOKEN, McpRemoveIn, {}, bind(check_mcp)});
  b.add({"POST", "/local/mcp/add", Guard::TOKEN, McpAddIn, {}, bind(add_mcp)});
  b.add({"POST", "/local/mcp/remove", Guard::TOKEN, McpRemoveIn, {}, bind(remove_mcp)});
}

}  // namespace orvantis::bridge
