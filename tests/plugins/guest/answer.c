/* A test plugin whose answer is the invocation body itself; an empty body
 * answers the whole request document it was handed. */
#include "zarndb-lib/plugins/builtin/guest.h"

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  unsigned char *request = take_request(ptr, len);
  size_t n = 0;
  const unsigned char *body = request_arguments(request, (size_t)len, &n);
  if (!body || n == 0) return ((int64_t)(uintptr_t)request << 32) | (int64_t)len;
  return ((int64_t)(uintptr_t)body << 32) | (int64_t)n;
}
