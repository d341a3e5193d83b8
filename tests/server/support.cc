/*
 * Starts the scripted upstream and the server as child processes and drives them over HTTP or the
 * command line. Both constructors write an input file first, start the program on it and return
 * once its output says it is listening, so requests can follow at once; a `Server` told not to
 * start stops after `init`. `cli` runs the server's own binary on the same configuration file, and
 * `mint` is built on it.
 */
#include "support.h"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvantis::servertest {

std::string server_bin() { return ORVANTIS_BIN_DIR "/orvantis-server"; }

Upstream::Upstream(const Json& script, std::vector<std::string> extra) {
  std::string file = (dir / "script.json").string();
  std::ofstream(file) << dump_line(script);
  std::vector<std::string> argv = {ORVANTIS_BIN_DIR "/orvantis-upstream", "--port", "0", "--script", file,
                                   "--die-with-parent"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc.emplace(argv, std::vector<std::pair<std::string, std::string>>{}, dir / "out.log");
  if (!proc->wait_output("listening on")) throw std::runtime_error("orvantis-upstream did not start: " + proc->output());
  std::string out = proc->output();
  std::size_t colon = out.find(':', out.find("127.0.0.1"));
  port = std::stoi(out.substr(colon + 1));
  url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

Json Upstream::requests(const std::string& query) const {
  auto r = orvantis::testing::http(port, "GET", "/_test/requests" + query);
  return Json::parse(r.body);
}

void Upstream::script(const Json& turns) const {
  auto r = orvantis::testing::http(port, "POST", "/_test/script", dump_line(turns),
                                   {{"Content-Type", "application/json"}});
  if (r.status != 200) throw std::runtime_error("script refused: " + r.body);
}

Server::Server(const std::string& upstream_url, const Json& config, bool start) {
  // Chosen before the start, unlike the upstream's port, as the configuration file has to name it.
  port = orvantis::testing::free_port();
  Json c = {{"listen", {{"host", "127.0.0.1"}, {"port", port}}},
            {"database", {{"kind", "sqlite"}, {"path", (dir / "server.db").string()}}},
            {"upstream", {{"base_url", upstream_url}, {"api_key", "sk-test-key-0123456789"}, {"model", "scripted-model"},
                          {"models", {"other-model"}}, {"connect_timeout_seconds", 5}, {"idle_timeout_seconds", 10}}},
            {"prices", {{"*", {{"input", 1}, {"output", 2}}}}}};
  // Objects merge key by key, other values are replaced and null removes a key: {"upstream":
  // {"model": "m2"}} keeps the other upstream settings. A different listen port must not come in
  // this way, as `url` is built from `port`.
  c.merge_patch(config);
  config_file = (dir / "server.json").string();
  std::ofstream(config_file) << dump_file(c);
  url = "http://127.0.0.1:" + std::to_string(port);
  CliResult init = cli({"init"});
  if (init.status != 0) throw std::runtime_error("init failed: " + init.out);
  if (!start) return;
  proc.emplace(std::vector<std::string>{server_bin(), "--config", config_file, "serve"},
               std::vector<std::pair<std::string, std::string>>{}, dir / "server.log");
  if (!proc->wait_output("listening on")) throw std::runtime_error("orvantis-server did not start: " + proc->output());
}

CliResult Server::cli(const std::vector<std::string>& args, const std::string& stdin_text) const {
  std::string cmd = "'" + server_bin() + "' --config '" + config_file + "'";
  for (const std::string& a : args) {
    std::string q;
    // Inside single quotes the shell gives only the quote itself a meaning, so it is closed,
    // escaped and opened again: it's becomes 'it'\''s'.
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += " '" + q + "'";
  }
  std::string in_file = (dir / "stdin.txt").string();
  std::ofstream(in_file) << stdin_text;
  cmd += " <'" + in_file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  CliResult r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = pclose(p);
  // -1 stands for an end without an exit code, so a check for non-zero catches that as well.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Server::mint(long long credits) const {
  CliResult r = cli({"codes", "mint", "--credits", std::to_string(credits), "--count", "1"});
  if (r.status != 0) throw std::runtime_error("mint failed: " + r.out);
  // The codes go to standard output, a note to standard error; pick the code's line.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() == 24 && std::count(line.begin(), line.end(), '-') == 4) return line;
  throw std::runtime_error("no code in: " + r.out);
}

}  // namespace orvantis::servertest
