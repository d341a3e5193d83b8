/*
 * Turns the command line into one operator action or the running server, and the outcome into an
 * exit status. Arguments are first split into words, options and flags. run then works in stages:
 * help and the example configuration need nothing, init may write the configuration file, and
 * after that the configuration is loaded, the storage opened and its tables made before a command
 * is carried out. Bad input is reported by throwing Refusal, which main prints and turns into the
 * exit status. serve blocks on an event loop until a signal comes; the other commands make one
 * pass over the store and return.
 */
#include "server/ops/commands.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/random.h"
#include "server/accounts.h"
#include "server/config.h"
#include "server/http/front.h"
#include "server/ledger.h"
#include "server/refusal.h"
#include "server/service.h"
#include "server/storage/storage.h"

namespace orvantis::server::ops {
namespace {

namespace asio = boost::asio;

struct Args {
  std::filesystem::path config = "orvantis-server.json";
  std::vector<std::string> words;                       // the command and its operands
  std::map<std::string, std::string> options;           // --name value
  std::set<std::string> flags;                          // --name
};

// Names that stand alone. Any other argument starting with two dashes takes a value, so a new
// switch must be listed here or it swallows the argument after it.
const std::set<std::string> FLAGS = {"--help", "-h", "--password-stdin"};

// Sorts each argument by how it starts. A single dash does not make an option, so in `credits
// adjust EMAIL -50 --reason refund` the -50 stays a word and can be read as a negative amount. A
// repeated option keeps its last value.
Args parse(const std::vector<std::string>& in) {
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    if (FLAGS.count(w)) {
      a.flags.insert(w);
    } else if (w.starts_with("--")) {
      std::string name = w, value;
      // Only the first '=' splits, so --reason=a=b gives the value a=b.
      if (std::size_t eq = w.find('='); eq != std::string::npos) {
        name = w.substr(0, eq), value = w.substr(eq + 1);
      } else {
        // The next argument becomes the value whatever it looks like, even when it starts with
        // dashes itself.
        if (i + 1 >= in.size()) throw Refusal(2, w + " 后面要跟一个值");
        value = in[++i];
      }
      if (name == "--config")
        a.config = value;
      else
        a.options[name] = value;
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

// Any database setting other than "postgres" opens SQLite. Opening PostgreSQL connects at once, so
// an unreachable server fails here with a StorageError and not at the first query.
std::unique_ptr<storage::Store> open_store(const Config& c) {
  if (c.database == "postgres") return storage::open_postgres(c.postgres_url, c.postgres_pool);
  return storage::open_sqlite(c.sqlite_path);
}

// The fallback stands in only for an absent option; one that is present but not a whole number is
// refused, never replaced.
long long number_option(const Args& a, const std::string& name, long long fallback, bool required) {
  auto it = a.options.find(name);
  if (it == a.options.end()) {
    if (required) throw Refusal(2, "缺少 " + name);
    return fallback;
  }
  std::optional<long long> n = as_whole_number(Json(it->second));
  if (!n) throw Refusal(2, name + " 要是整数：" + it->second);
  return *n;
}

// Formats Unix seconds in UTC whatever the machine's time zone; 0 gives 1970-01-01 00:00:00.
std::string when(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
  return buf;
}

// The address is normalized for the lookup, while the refusal quotes it as typed. An unknown
// account exits with 1, a malformed command with 2.
storage::Account need_account(storage::Store& store, const std::string& email) {
  std::optional<storage::Account> a = store.find_account(normal_email(email));
  if (!a) throw Refusal(1, "没有这个账号：" + email);
  return *a;
}

std::string new_password(const Args& a) {
  if (a.flags.count("--password-stdin")) {
    std::string line;
    // getline drops the newline itself; the loop below removes the carriage return that a CRLF
    // line leaves. Input that has already ended gives an empty string.
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }
  // 12 bytes fill exactly 16 base64url characters, so no padding is called for.
  return random::base64url(random::secure_bytes(12));
}

int serve(const Config& cfg, storage::Store& store) {
  // Sockets closed by clients must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  Service service(cfg, store);
  asio::io_context ctx(1);
  Front front(ctx, cfg, service);
  int port = front.listen();
  std::string scheme = cfg.tls_cert.empty() ? "http" : "https";
  // An IPv6 address needs brackets, or its colons would run into the port: ::1 with port 8080
  // prints as [::1]:8080.
  std::string host = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  log::print("listening on " + scheme + "://" + host + ":" + std::to_string(port));
  log::print("storage: " + std::string(store.engine()) + ", upstream: " + cfg.upstream.base_url + " (model " +
             cfg.upstream.model + ", key " + (cfg.upstream.api_key.empty() ? "not set" : "set") + ")");
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // The wait is armed once, so a second signal starts no second shutdown. ec is set when the wait
  // was cancelled, which is no request to stop.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log::print("stopping");
    // The handler itself runs on the event loop's thread. Shutting down from another thread leaves
    // the loop free to run meanwhile, and the loop is stopped only after shutdown() has returned.
    std::thread([&] {
      front.shutdown();
      ctx.stop();
    }).detach();
  });
  ctx.run();
  return 0;
}

int run(const Args& a) {
  if (a.words.empty() || a.flags.count("--help") || a.flags.count("-h")) {
    std::cout << usage();
    // Asking for help succeeds with 0; giving no command at all prints the same text but counts as
    // a usage error, 2.
    return a.words.empty() && !a.flags.count("--help") && !a.flags.count("-h") ? 2 : 0;
  }
  const std::string& cmd = a.words[0];
  // Index 0 is the command itself, so in `credits adjust EMAIL AMOUNT` the address is operand 2
  // and the amount operand 3.
  auto operand = [&](std::size_t i, const char* what) -> const std::string& {
    if (a.words.size() <= i) throw Refusal(2, std::string("缺少") + what + "；用 --help 查看用法");
    return a.words[i];
  };

  if (cmd == "example-config") {
    std::cout << example_config();
    return 0;
  }
  // An existing file is left alone, so init can be repeated. After writing the example, init goes
  // on to load that same file and create the database it names.
  if (cmd == "init" && !std::filesystem::exists(a.config)) {
    std::ofstream out(a.config, std::ios::binary);
    out << example_config();
    if (!out) throw ConfigError("写不了配置文件：" + a.config.string());
    std::cout << "wrote an example configuration to " << a.config.string() << " (edit upstream before serving)\n";
  }
  Config cfg = load_config(a.config);
  std::unique_ptr<storage::Store> store = open_store(cfg);

  if (cmd == "init") {
    store->init();
    std::cout << "database ready (" << store->engine() << ")\n";
    return 0;
  }
  store->init();   // an upgraded server may bring new tables; creating them is idempotent
  if (cmd == "serve") return serve(cfg, *store);

  Accounts accounts(cfg, *store);
  if (cmd == "codes") {
    if (operand(1, "子命令（mint）") != "mint") throw Refusal(2, "codes 只有子命令 mint");
    long long credits = number_option(a, "--credits", 0, true);
    long long count = number_option(a, "--count", 1, false);
    // The upper bound also keeps the cast to int below from losing anything.
    if (credits <= 0 || count <= 0 || count > 100000) throw Refusal(2, "--credits 要大于 0，--count 在 1 到 100000 之间");
    // Codes go to standard output and the remark to standard error, so redirecting the output to a
    // file gives one code a line and nothing else.
    for (const std::string& code : mint_codes(*store, credits, static_cast<int>(count))) std::cout << code << "\n";
    std::cerr << "minted " << count << " code(s) of " << credits
              << " credits; they are shown only now and stored only as hashes\n";
    return 0;
  }
  if (cmd == "accounts") {
    const std::string& sub = operand(1, "子命令（create、disable、enable、password、list）");
    if (sub == "list") {
      for (const storage::Account& acc : store->accounts())
        std::cout << acc.email << "\t" << store->balance(acc.id) << " credits\t" << (acc.disabled ? "disabled" : "active")
                  << "\tsince " << when(acc.created_at) << "\n";
      return 0;
    }
    const std::string& email = operand(2, "邮箱");
    // create comes before need_account because its account does not exist yet; the subcommands
    // after it all require one.
    if (sub == "create") {
      std::string password = new_password(a);
      storage::Account acc = accounts.create(email, password);
      std::cout << "created " << acc.email << " with " << store->balance(acc.id) << " credits\n";
      if (!a.flags.count("--password-stdin")) std::cout << "password: " << password << "\n";
      return 0;
    }
    storage::Account acc = need_account(*store, email);
    if (sub == "disable" || sub == "enable") {
      store->set_disabled(acc.id, sub == "disable");
      std::cout << acc.email << (sub == "disable" ? " disabled (its logins are ended)\n" : " enabled\n");
      return 0;
    }
    if (sub == "password") {
      std::string password = new_password(a);
      // This path writes the hash straight to the store without going through Accounts, so the
      // length is checked here. That also stops an empty line from standard input; a generated
      // password has 16 characters and passes.
      if (password.size() < 6) throw Refusal(2, "密码至少要 6 个字符");
      store->set_password_hash(acc.id, hash_password(password));
      std::cout << "password of " << acc.email << " changed (its logins are ended)\n";
      if (!a.flags.count("--password-stdin")) std::cout << "password: " << password << "\n";
      return 0;
    }
    throw Refusal(2, "accounts 没有子命令 " + sub);
  }
  if (cmd == "credits") {
    if (operand(1, "子命令（adjust）") != "adjust") throw Refusal(2, "credits 只有子命令 adjust");
    storage::Account acc = need_account(*store, operand(2, "邮箱"));
    std::optional<long long> amount = as_whole_number(Json(operand(3, "数额（正数加，负数减）")));
    if (!amount || *amount == 0) throw Refusal(2, "数额要是不为 0 的整数");
    auto reason = a.options.find("--reason");
    if (reason == a.options.end() || reason->second.empty()) throw Refusal(2, "调整额度要写明 --reason");
    // The signed amount is appended as a new entry, so a correction is another adjustment and not
    // an edit of an old one.
    std::int64_t balance = store->append(acc.id, *amount, "adjust", reason->second, unix_now());
    std::cout << acc.email << ": " << (*amount > 0 ? "+" : "") << *amount << ", balance " << balance << "\n";
    return 0;
  }
  if (cmd == "ledger") {
    storage::Account acc = need_account(*store, operand(1, "邮箱"));
    long long limit = number_option(a, "--limit", 50, false);
    // The limit is raised to at least 1 before the cast: a negative number would otherwise become
    // a huge unsigned one. --limit 0 therefore still asks for one entry.
    for (const storage::LedgerEntry& e : store->ledger(acc.id, static_cast<std::size_t>(std::max(1LL, limit))))
      std::cout << when(e.at) << "\t" << (e.amount > 0 ? "+" : "") << e.amount << "\t" << e.kind << "\t" << e.reason << "\n";
    std::cout << "balance\t" << store->balance(acc.id) << "\n";
    return 0;
  }
  if (cmd == "usage") {
    storage::Account acc = need_account(*store, operand(1, "邮箱"));
    std::cout << "model\tturns\tinput_tokens\toutput_tokens\tcredits\n";
    for (const storage::ModelUsage& u : store->usage(acc.id))
      std::cout << u.model << "\t" << u.tasks << "\t" << u.input_tokens << "\t" << u.output_tokens << "\t" << u.credits << "\n";
    return 0;
  }
  throw Refusal(2, "未知命令：" + cmd + "；用 --help 查看用法");
}

}  // namespace

// The option names and the default file name are repeated here by hand from Args and run, so a
// change there needs one here.
std::string usage() {
  return R"(orvantis-server — the control plane for the Orvantis desktop app

usage: orvantis-server [--config FILE] COMMAND ...
  (FILE defaults to ./orvantis-server.json)

  init                               create the database (and an example FILE when it is missing)
  serve                              answer the app's requests until SIGINT/SIGTERM
  example-config                     print an example configuration
  accounts create EMAIL [--password-stdin]
                                     create an account (prints a random password unless read from stdin)
  accounts disable EMAIL | enable EMAIL
  accounts password EMAIL [--password-stdin]
  accounts list
  credits adjust EMAIL AMOUNT --reason TEXT
                                     add (or with a negative AMOUNT take) credits; the reason is kept
  codes mint --credits N [--count K] print K new top-up codes worth N credits each (shown only once)
  ledger EMAIL [--limit N]           the account's newest ledger entries and its balance
  usage EMAIL                        the account's token usage and spend per model

Secrets may stay out of FILE: ORVANTIS_UPSTREAM_API_KEY, ORVANTIS_DATABASE_URL.
See docs/operating.md.
)";
}

// Refusal derives from Error, so it must be caught first or its own status would be lost and every
// refusal would exit with 1. Parsing happens inside the try, so a malformed option is reported the
// same way.
int main(const std::vector<std::string>& args) {
  try {
    return run(parse(args));
  } catch (const Refusal& r) {
    std::cerr << "orvantis-server: " << r.message() << "\n";
    return r.status();
  } catch (const Error& e) {
    std::cerr << "orvantis-server: " << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "orvantis-server: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace orvantis::server::ops
