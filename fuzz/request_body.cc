// A bridge route's JSON body on arbitrary bytes, validated against a route that has a
// bounded text member, an optional list of texts and a required query parameter. A body
// that passes must have given exactly the declared members, of the declared types.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/bridge/http.h"
#include "common/text.h"

using namespace orvantis;
using namespace orvantis::bridge;

namespace {

Route make_route() {
  Route r;
  r.method = "POST";
  r.path = "/local/_fuzz";
  r.body = {Field{"name", Field::STRING, true, 1, 5}, Field{"tags", Field::STRING_ARRAY, false, 0, 0, Json::array()}};
  r.required_query = {"q"};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Route route = make_route();
  Request req;
  req.method = "POST";
  req.path = route.path;
  req.query["q"] = "1";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  Json detail = validate(route, req);
  if (!detail.is_array()) __builtin_trap();
  if (detail.empty()) {
    if (!req.json.is_object() || req.json.size() != 2) __builtin_trap();
    const Json& name = req.json["name"];
    if (!name.is_string()) __builtin_trap();
    std::size_t n = text::char_count(name.get<std::string>());
    if (n < 1 || n > 5) __builtin_trap();
    if (!req.json["tags"].is_array()) __builtin_trap();
    for (const Json& t : req.json["tags"]) {
      if (!t.is_string()) __builtin_trap();
    }
  }
  (void)dump_line(detail);
  return 0;
}
