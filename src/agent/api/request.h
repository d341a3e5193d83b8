// The blocking pieces under the client's operations, shared by its .cc files and
// open to tests: the JSON request function and the texts of its failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/api/api.h"
#include "net/transport.h"

namespace orvantis::api {

namespace transport = net::transport;
namespace trust = net::trust;

// One JSON request, blocking, on the calling thread (never the loop). The body, when
// given, is sent with every non-ASCII character escaped. Returns the reply's JSON value
// ({} for an empty body). Throws ControlPlaneError for an error status, a server that
// cannot be reached or a reply that is not JSON.
Json json_request(const std::string& url, const std::string& token = "", const std::string& method = "GET",
                  const std::optional<Json>& body = std::nullopt, Duration timeout = REQUEST_TIMEOUT);

// The message of an error reply: its JSON `detail` as text, else the reason phrase.
std::string error_message(int status, std::string_view reason, std::string_view body);

// The message for a server that was not reached: the certificate message, or
// "连不上服务器：" and the cause's advice with the library's text in brackets (the text
// alone for an uncommon cause).
std::string unreachable_message(const transport::Failure& f);

// The message for a stream that broke after it started: the cause's advice with
// "{kind}: {text}" in brackets, or "{kind}: {text}" alone for an uncommon cause.
std::string broken_stream_message(const transport::Failure& f);

inline constexpr std::string_view CERTIFICATE_MESSAGE =
    "无法验证服务器证书（这台电脑缺少 HTTPS 根证书），请更新到最新版客户端";
inline constexpr std::string_view NOT_JSON_MESSAGE = "服务器返回了非预期内容";

}  // namespace orvantis::api
