/* A test mapper plugin: the field's value is the host's answer to a file
 * metadata request, followed by the mapper input's "args". */
#include "zarndb-lib/plugins/builtin/guest.h"

__attribute__((import_module("zarndb"), import_name("zarndb_file_metadata"))) int64_t
zarndb_file_metadata(int32_t ptr, int32_t len);

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  unsigned char *request = take_request(ptr, len);
  jvalue *input = j_parse((const char *)request, (size_t)len, NULL);
  jvalue *args = j_object();
  j_set(args, j_cstring("path"), j_cstring("/data/a.csv"));
  jvalue *answer = host_call(zarndb_file_metadata, args);
  jvalue *error = j_cget(answer, "error");
  jbuf b = {0};
  if (error) buf_put(&b, error->str, error->len);
  buf_putc(&b, '|');
  j_write(&b, j_cget(input, "args") ? j_cget(input, "args") : j_null());
  return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
}
