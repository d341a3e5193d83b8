// orvantis-server's configuration: one JSON file, read at start. Secrets may stay out
// of the file: ORVANTIS_UPSTREAM_API_KEY replaces `upstream.api_key` and
// ORVANTIS_DATABASE_URL replaces `database.url` (a PostgreSQL connection string that
// may carry the password; libpq's own PGPASSWORD also works). Relative paths in the
// file are taken from the file's folder. Every member has a safe default; unknown
// members are refused so a typo never goes unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvantis::server {

ORVANTIS_DEFINE_ERROR(ConfigError);

// Credits per 1000 tokens; a turn costs its tokens priced this way, rounded up to a
// whole credit.
struct Price {
  double input = 1;
  double output = 2;
};

struct UpstreamConfig {
  std::string base_url = "https://api.openai.com/v1";   // ".../chat/completions" is appended
  std::string api_key;                                  // never written to the log
  std::string model = "gpt-4o-mini";                    // used when the request names none
  std::vector<std::string> models;                      // others a request may choose
  bool include_usage = true;                            // ask for token usage in the stream
  int connect_timeout_s = 15;
  int idle_timeout_s = 120;                             // longest wait for the next byte
  std::string ca_file;                                  // extra CA bundle for the upstream
};

struct Config {
  std::filesystem::path file;                           // where it was read from
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string tls_cert, tls_key;                        // both set: serve HTTPS
  std::string database = "sqlite";                      // "sqlite" or "postgres"
  std::filesystem::path sqlite_path = "orvantis-server.db";
  std::string postgres_url;
  int postgres_pool = 8;
  bool registration_open = true;
  std::int64_t signup_credits = 100;
  int token_days = 30;
  std::size_t body_limit = 16u << 20;                   // largest request body, bytes
  int request_timeout_s = 30;                           // reading one request
  UpstreamConfig upstream;
  std::map<std::string, Price> prices;                  // by model; "*" for any other
  Price default_price;
  int workers = 4;                                      // threads for blocking work
};

// Reads and checks the file, then applies the environment overrides. Throws
// ConfigError with what is wrong and where.
Config load_config(const std::filesystem::path& file);
Config config_from_json(const Json& j, const std::filesystem::path& base_dir);

// A starting file for `init --example`, with comments in member names' stead.
std::string example_config();

// The price of a model (its own, else "*", else the default).
const Price& price_for(const Config& c, const std::string& model);

// True when a request may name this model.
bool model_allowed(const Config& c, const std::string& model);

}  // namespace orvantis::server
