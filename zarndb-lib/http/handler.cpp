#include "zarndb-lib/http/handler.h"

#include <utility>

namespace zarndb::http {

Handler wrap(Handler inner, const std::vector<Middleware>& layers) {
  Handler h = std::move(inner);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    // The closure owns `next`; the middleware's frame refers to it while it
    // runs, which is fine as handlers live as long as the router serving them.
    h = [mw = *it, next = std::move(h)](Request& request) -> Task<Response> { return mw(request, next); };
  }
  return h;
}

Middleware body_limit_layer(std::uint64_t limit) {
  return [limit](Request& request, const Next& next) -> Task<Response> {
    request.body_limit = limit;
    return next(request);
  };
}

}  // namespace zarndb::http
