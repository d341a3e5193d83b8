// The one error base of the application. Each subsystem derives its own type
// (ControlPlaneError, RuntimeError_, ToolError, MCPError, SkillError) that carries
// one user-facing message; `kind` gives the type's name for "{kind}: {message}" texts.
#pragma once

#include <exception>
#include <string>

namespace orvantis {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* kind() const noexcept { return "Error"; }

 private:
  std::string message_;
};

#define ORVANTIS_DEFINE_ERROR(Name)                                     \
  class Name : public ::orvantis::Error {                               \
   public:                                                              \
    using ::orvantis::Error::Error;                                     \
    const char* kind() const noexcept override { return #Name; }        \
  }

// The name of an error's type as shown in "{kind}: {message}" lines. Our own
// errors name themselves; foreign ones get a short stable name.
std::string kind_of(const std::exception& e);

// "{kind}: {message}" for any exception.
std::string describe(const std::exception& e);

// True when the exception is the cancellation of an asynchronous operation
// (a stopped task); such exceptions must pass through every layer untouched.
bool is_cancellation(const std::exception& e);

}  // namespace orvantis
