/*
 * Sorts exceptions by dynamic type, to name them in error texts and to tell a stopped asynchronous
 * operation, even one wrapped by a race of operations, from a real failure.
 */
#include "common/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace orvantis {

std::string kind_of(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  // Boost's system_error derives from std::runtime_error, not from std::system_error, so the next
  // test would miss it.
  if (dynamic_cast<const boost::system::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
  return "Exception";
}

std::string describe(const std::exception& e) { return kind_of(e) + ": " + e.what(); }

bool is_cancellation(const std::exception& e) {
  // A race of operations that all failed reports the first failure wrapped.
  if (auto* many = dynamic_cast<const boost::asio::multiple_exceptions*>(&e)) {
    // An exception_ptr shows its type only by being thrown again; the recursion then also unwraps
    // a race nested in another.
    try {
      std::rethrow_exception(many->first_exception());
    } catch (const std::exception& inner) {
      return is_cancellation(inner);
    } catch (...) {
      // Something not derived from std::exception, such as a thrown int, is no cancellation.
      return false;
    }
  }
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return se->code() == boost::asio::error::operation_aborted;
  return false;
}

}  // namespace orvantis
