/*
 * Turns an exception into a sentence for the user. `message` finds the error code by the
 * exception's dynamic type, `cause_of_errno` maps its number to a `Cause`, and `explain` joins
 * that cause's advice from the table with the original text. A failure without a known cause
 * passes through with its own words.
 */
#include "common/readable.h"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvantis::readable {
namespace {

struct Row {
  Cause cause;
  std::string_view advice;
};

// `cause_of_errno` does not return NAME_NOT_FOUND, CERTIFICATE, PLAIN_HTTP or
// NETWORK_PART_MISSING; those rows serve callers that name the cause themselves.
constexpr Row TABLE[] = {
    {Cause::CONNECTION_REFUSED, "对方没有接受连接，请确认地址和端口没写错、服务器正在运行"},
    {Cause::NAME_NOT_FOUND, "找不到这个服务器名，请检查地址有没有拼错、网络是否通畅"},
    {Cause::TIMED_OUT, "等了太久没有回应，请检查网络后再试"},
    {Cause::CERTIFICATE, "服务器的证书验证不过，请确认地址没写错，或请服务器管理员检查证书"},
    {Cause::PLAIN_HTTP, "这个服务器好像用的是普通 HTTP，不是 HTTPS，请把地址开头的 https:// 换成 http:// 再试"},
    {Cause::CONNECTION_CUT, "连接中途断了，请检查网络后再试"},
    {Cause::NO_SUCH_FILE, "文件或文件夹不存在，可能已被删除或移走，请检查路径"},
    {Cause::NOT_A_FOLDER, "路径里有一段是文件而不是文件夹，请换一个路径"},
    {Cause::IS_A_FOLDER, "这里是一个文件夹而不是文件，请换一个路径或把那个文件夹移走"},
    {Cause::PERMISSION_DENIED, "没有权限，请检查这个文件或文件夹的权限，或者换一个位置"},
    {Cause::DISK_FULL, "磁盘空间不够了，请清理出一些空间后再试"},
    {Cause::READ_ONLY, "这个位置只能读不能写，请换一个可以写入的位置"},
    {Cause::NETWORK_PART_MISSING, "助手自带的网络组件缺失或无法载入，请重新安装助手"},
};

// A number has meaning only within its category, so a code from another category gives no cause
// instead of being read as an errno value.
std::optional<Cause> cause_of_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return cause_of_errno(ec.value());
  return std::nullopt;
}

}  // namespace

std::string_view advice(Cause cause) {
  for (const Row& r : TABLE)
    if (r.cause == cause) return r.advice;
  // Reached when a cause has no row; `explain` then yields just the bracketed text, so a new
  // `Cause` needs a row too.
  return {};
}

std::string explain(Cause cause, std::string_view technical) {
  std::string out(advice(cause));
  if (!technical.empty()) out += "（" + std::string(technical) + "）";
  return out;
}

std::optional<Cause> cause_of_errno(int err) {
  switch (err) {
    case ECONNREFUSED: return Cause::CONNECTION_REFUSED;
    case ETIMEDOUT: return Cause::TIMED_OUT;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return Cause::CONNECTION_CUT;
    case ENOENT: return Cause::NO_SUCH_FILE;
    case ENOTDIR: return Cause::NOT_A_FOLDER;
    case EISDIR: return Cause::IS_A_FOLDER;
    case EACCES:
    case EPERM: return Cause::PERMISSION_DENIED;
    // A used-up quota gets the same advice as a full disk; the guard is there because not every
    // platform defines EDQUOT.
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return Cause::DISK_FULL;
    case EROFS: return Cause::READ_ONLY;
    default: return std::nullopt;
  }
}

std::string message(const std::exception& e) {
  std::optional<Cause> cause;
  // Boost codes have categories of their own, so they are compared with Boost's and cannot go
  // through `cause_of_code`.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) cause = cause_of_code(fe->code());
  else if (auto* se = dynamic_cast<const std::system_error*>(&e)) cause = cause_of_code(se->code());
  else if (auto* be = dynamic_cast<const boost::system::system_error*>(&e))
    if (be->code().category() == boost::system::generic_category() ||
        be->code().category() == boost::system::system_category())
      cause = cause_of_errno(be->code().value());
  return cause ? explain(*cause, e.what()) : std::string(e.what());
}

}  // namespace orvantis::readable
