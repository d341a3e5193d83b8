#include "common/io.h"

namespace orvantis::io {

asio::thread_pool& worker_pool() {
  // Control-plane requests and skill installs; a few threads are plenty for one user.
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace orvantis::io
