// The server's one error type toward clients: an HTTP status and a `detail` the app
// shows to its user, so it is worded in Chinese and says what to do.
#pragma once

#include "common/error.h"

namespace orvantis::server {

class Refusal : public Error {
 public:
  Refusal(int status, std::string detail) : Error(std::move(detail)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "Refusal"; }

 private:
  int status_;
};

}  // namespace orvantis::server
