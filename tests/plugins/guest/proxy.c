/* A test plugin that hands one host function the arguments it is given:
 * the body {"fn": name, "args": value} calls zarndb.<name> with the JSON of
 * value and answers the host's answer unchanged ({"answer_length":0} when
 * the host answered nothing). */
#include <string.h>

#include "zarndb-lib/plugins/builtin/guest.h"

#define HOST(name) \
  __attribute__((import_module("zarndb"), import_name(#name))) int64_t name(int32_t ptr, int32_t len);
HOST(zarndb_read_file)
HOST(zarndb_write_file)
HOST(zarndb_extract_file)
HOST(zarndb_delete_file)
HOST(zarndb_file_metadata)
HOST(zarndb_list_directory)
HOST(zarndb_query)
HOST(zarndb_aggregate)

static const struct {
  const char *name;
  host_fn fn;
} functions[] = {
    {"zarndb_read_file", zarndb_read_file},         {"zarndb_write_file", zarndb_write_file},
    {"zarndb_extract_file", zarndb_extract_file},   {"zarndb_delete_file", zarndb_delete_file},
    {"zarndb_file_metadata", zarndb_file_metadata}, {"zarndb_list_directory", zarndb_list_directory},
    {"zarndb_query", zarndb_query},                 {"zarndb_aggregate", zarndb_aggregate},
};

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  unsigned char *request = take_request(ptr, len);
  size_t n = 0;
  const unsigned char *body = request_arguments(request, (size_t)len, &n);
  jvalue *call = body ? j_parse((const char *)body, n, NULL) : NULL;
  jvalue *fn = j_cget(call, "fn");
  jvalue *args = j_cget(call, "args");
  if (!fn || fn->type != J_STRING || !args) return respond_error(400, "expected {\"fn\":..., \"args\":...}");
  for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
    if (strcmp(functions[i].name, fn->str) != 0) continue;
    jvalue *answer = host_call(functions[i].fn, args);
    jbuf b = {0};
    if (answer) j_write(&b, answer);
    else buf_puts(&b, "{\"answer_length\":0}");
    return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
  }
  return respond_error(400, "unknown host function");
}
