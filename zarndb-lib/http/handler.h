#pragma once
// Handlers and middleware: a middleware gets the request and the rest of the
// chain, and may answer itself or call next.

#include <functional>
#include <memory>
#include <vector>

#include "zarndb-lib/http/message.h"

namespace zarndb::http {

using Handler = std::function<Task<Response>(Request&)>;
using Next = std::function<Task<Response>(Request&)>;
using Middleware = std::function<Task<Response>(Request&, const Next&)>;

// layers[0] is outermost.
Handler wrap(Handler inner, const std::vector<Middleware>& layers);

// Sets request.body_limit (the innermost limit layer wins, as it runs last).
Middleware body_limit_layer(std::uint64_t limit);

}  // namespace zarndb::http
