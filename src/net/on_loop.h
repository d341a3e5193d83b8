// HTTP exchanges read on the caller's event loop rather than on a thread: the bytes of
// a reply reach the receiver on the loop the moment the loop sees them arrive, with no
// hand-over between threads. For a long event stream, where every event would
// otherwise cost a second thread's wake-up.
//
// Not every HTTP module can do this (WinHTTP does its own I/O); `start` then gives
// null and the caller runs `transport::perform` on a thread of its own instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "net/transport.h"

namespace orvantis::net::transport {

class OnLoop {
 public:
  // Ends the exchange at once, closing its connection; `done` is not called.
  virtual ~OnLoop() = default;
  // Reads on after the receiver's `hold` held the reply; nothing when it did not.
  virtual void resume() = 0;
};

using Done = std::function<void(std::optional<Failure>)>;

// Opens the HTTP module and builds the trust store, if that was not done yet: the
// blocking part of a first exchange, for a worker thread before `start`. False when
// the module cannot be loaded.
bool prepare();
// Whether `prepare` has nothing left to do.
bool prepared();

// Starts the exchange on `ex`: the receiver's callbacks and then `done` (nullopt when
// the whole reply was received) run there. Null when the module cannot run exchanges
// on a loop or is missing.
//
// `settled`, when set, is called on the loop each time the module has read or waited
// and is back out: the receiver's callbacks for that read have all run. Unlike those
// callbacks, which run inside the module, it may do anything, destroying the exchange
// included.
std::unique_ptr<OnLoop> start(boost::asio::any_io_executor ex, const Request& req, const Receiver& rx, Done done,
                              std::function<void()> settled = {});

}  // namespace orvantis::net::transport
