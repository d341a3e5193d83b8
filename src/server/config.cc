/*
 * Turns a JSON file into a checked Config and answers lookups on it. load_config parses the text
 * and hands it to config_from_json, which starts from the defaults in Config, overlays one section
 * at a time through take, and applies the environment last. The first bad value throws
 * ConfigError, so a caller gets a whole Config or none. price_for and model_allowed only read the
 * finished result.
 */
#include "server/config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace orvantis::server {
namespace {

// `where` is the dotted prefix of the section, so a stray "prot" under "listen." is reported as
// "listen.prot". A new setting must be added to its section's list here as well as read with take,
// or files that use it are refused.
void only_known(const Json& obj, const std::string& where, std::set<std::string> known) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!known.count(it.key())) throw ConfigError("配置项未知：" + where + it.key());
}

template <class T>
void take(const Json& obj, const char* key, T& out, const std::string& where) {
  auto it = obj.find(key);
  // A missing or null member leaves `out` as it was, which is how the defaults survive.
  if (it == obj.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    throw ConfigError("配置项类型不对：" + where + key);
  }
}

Price read_price(const Json& j, const std::string& where) {
  if (!j.is_object()) throw ConfigError("配置项要是对象：" + where);
  only_known(j, where + ".", {"input", "output"});
  // Starts from Price's own defaults, not from "*": {"input": 3} gives input 3 and output 2.
  Price p;
  take(j, "input", p.input, where + ".");
  take(j, "output", p.output, where + ".");
  if (p.input < 0 || p.output < 0) throw ConfigError("价格不能是负数：" + where);
  return p;
}

std::filesystem::path relative_to(const std::filesystem::path& base, const std::string& p) {
  std::filesystem::path path(p);
  return path.is_absolute() || base.empty() ? path : base / path;
}

}  // namespace

Config config_from_json(const Json& j, const std::filesystem::path& base_dir) {
  if (!j.is_object()) throw ConfigError("配置文件要是一个 JSON 对象");
  only_known(j, "", {"listen", "tls", "database", "registration", "signup_credits", "token_days", "limits",
                     "upstream", "prices", "workers"});
  Config c;
  if (auto l = j.find("listen"); l != j.end()) {
    only_known(*l, "listen.", {"host", "port"});
    take(*l, "host", c.host, "listen.");
    take(*l, "port", c.port, "listen.");
    // Port 0 is let through: the system then picks a free port, which Front::listen returns.
    if (c.port < 0 || c.port > 65535) throw ConfigError("listen.port 要在 0 到 65535 之间");
  }
  if (auto t = j.find("tls"); t != j.end()) {
    only_known(*t, "tls.", {"cert", "key"});
    take(*t, "cert", c.tls_cert, "tls.");
    take(*t, "key", c.tls_key, "tls.");
    if (c.tls_cert.empty() != c.tls_key.empty()) throw ConfigError("tls.cert 和 tls.key 要同时给出");
    // Empty names must stay empty: joined to base_dir they would become the folder's path, and a
    // non-empty tls_cert is what switches TLS on.
    if (!c.tls_cert.empty()) {
      c.tls_cert = relative_to(base_dir, c.tls_cert).string();
      c.tls_key = relative_to(base_dir, c.tls_key).string();
    }
  }
  if (auto d = j.find("database"); d != j.end()) {
    only_known(*d, "database.", {"kind", "path", "url", "pool"});
    take(*d, "kind", c.database, "database.");
    std::string path;
    take(*d, "path", path, "database.");
    if (!path.empty()) c.sqlite_path = path;
    take(*d, "url", c.postgres_url, "database.");
    take(*d, "pool", c.postgres_pool, "database.");
    if (c.database != "sqlite" && c.database != "postgres")
      throw ConfigError("database.kind 只能是 sqlite 或 postgres");
  }
  // Outside the database block on purpose, so the default name is also placed in base_dir: with
  // /srv/app it becomes /srv/app/orvantis-server.db.
  c.sqlite_path = relative_to(base_dir, c.sqlite_path.string());
  if (auto r = j.find("registration"); r != j.end()) {
    if (*r != "open" && *r != "closed") throw ConfigError("registration 只能是 open 或 closed");
    c.registration_open = *r == "open";
  }
  take(j, "signup_credits", c.signup_credits, "");
  take(j, "token_days", c.token_days, "");
  if (c.token_days < 1) throw ConfigError("token_days 至少是 1");
  if (c.signup_credits < 0) throw ConfigError("signup_credits 不能是负数");
  if (auto l = j.find("limits"); l != j.end()) {
    only_known(*l, "limits.", {"body_bytes", "request_timeout_seconds"});
    take(*l, "body_bytes", c.body_limit, "limits.");
    take(*l, "request_timeout_seconds", c.request_timeout_s, "limits.");
  }
  if (auto u = j.find("upstream"); u != j.end()) {
    only_known(*u, "upstream.", {"base_url", "api_key", "model", "models", "include_usage",
                                 "connect_timeout_seconds", "idle_timeout_seconds", "ca_file"});
    UpstreamConfig& up = c.upstream;
    take(*u, "base_url", up.base_url, "upstream.");
    take(*u, "api_key", up.api_key, "upstream.");
    take(*u, "model", up.model, "upstream.");
    take(*u, "models", up.models, "upstream.");
    take(*u, "include_usage", up.include_usage, "upstream.");
    take(*u, "connect_timeout_seconds", up.connect_timeout_s, "upstream.");
    take(*u, "idle_timeout_seconds", up.idle_timeout_s, "upstream.");
    take(*u, "ca_file", up.ca_file, "upstream.");
    if (!up.ca_file.empty()) up.ca_file = relative_to(base_dir, up.ca_file).string();
    while (!up.base_url.empty() && up.base_url.back() == '/') up.base_url.pop_back();
    if (up.model.empty()) throw ConfigError("upstream.model 不能为空");
  }
  if (auto p = j.find("prices"); p != j.end()) {
    if (!p->is_object()) throw ConfigError("prices 要是对象：模型名 → {input, output}");
    for (auto it = p->begin(); it != p->end(); ++it) c.prices[it.key()] = read_price(it.value(), "prices." + it.key());
  }
  take(j, "workers", c.workers, "");
  // Raised rather than refused. The value becomes the size of the front's thread pool through a
  // cast to an unsigned type, where a negative number would turn huge.
  if (c.workers < 1) c.workers = 1;

  // The environment wins over the file, but a variable that is set and empty counts as unset.
  if (const char* key = std::getenv("ORVANTIS_UPSTREAM_API_KEY"); key && *key) c.upstream.api_key = key;
  if (const char* url = std::getenv("ORVANTIS_DATABASE_URL"); url && *url) c.postgres_url = url;
  // Has to follow the environment step, since the URL may come from there alone.
  if (c.database == "postgres" && c.postgres_url.empty())
    throw ConfigError("database.kind 是 postgres 时要给 database.url（或环境变量 ORVANTIS_DATABASE_URL）");
  return c;
}

Config load_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConfigError("读不到配置文件：" + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::optional<Json> j = parse_json(ss.str());
  if (!j) throw ConfigError("配置文件不是合法的 JSON：" + file.string());
  // Made absolute first, because a bare name such as conf.json has an empty parent_path and
  // relative_to would then leave paths unresolved.
  Config c = config_from_json(*j, std::filesystem::absolute(file).parent_path());
  c.file = file;
  return c;
}

std::string example_config() {
  Json j = Json::object();
  j["listen"] = {{"host", "127.0.0.1"}, {"port", 8787}};
  j["database"] = {{"kind", "sqlite"}, {"path", "orvantis-server.db"}};
  j["registration"] = "open";
  j["signup_credits"] = 100;
  j["token_days"] = 30;
  j["upstream"] = {{"base_url", "https://api.openai.com/v1"}, {"model", "gpt-4o-mini"}, {"models", Json::array()}};
  j["prices"] = {{"*", {{"input", 1}, {"output", 2}}}};
  return dump_file(j) + "\n";
}

// The reference points into `c`, so it is good only while that Config lives and its prices stay
// unchanged.
const Price& price_for(const Config& c, const std::string& model) {
  if (auto it = c.prices.find(model); it != c.prices.end()) return it->second;
  if (auto it = c.prices.find("*"); it != c.prices.end()) return it->second;
  return c.default_price;
}

bool model_allowed(const Config& c, const std::string& model) {
  if (model == c.upstream.model) return true;
  for (const std::string& m : c.upstream.models)
    if (m == model) return true;
  return false;
}

}  // namespace orvantis::server
