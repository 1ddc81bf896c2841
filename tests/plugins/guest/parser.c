/* A test parser plugin: the document of a "name,rest" file is
 * {"first": name, "denied": what the host answers to a file read}. */
#include <string.h>

#include "zarndb-lib/plugins/builtin/guest.h"

__attribute__((import_module("zarndb"), import_name("zarndb_read_file"))) int64_t
zarndb_read_file(int32_t ptr, int32_t len);

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  unsigned char *request = take_request(ptr, len);
  jvalue *envelope = j_parse((const char *)request, (size_t)len, NULL);
  jvalue *data = j_cget(envelope, "data");
  if (!data || data->type != J_STRING) return 0;
  size_t n = 0;
  unsigned char *bytes = base64_decode(data->str, data->len, &n);
  size_t first = 0;
  while (first < n && bytes[first] != ',') ++first;
  jvalue *args = j_object();
  j_set(args, j_cstring("path"), j_cstring("/data/a.csv"));
  jvalue *answer = host_call(zarndb_read_file, args);
  jvalue *doc = j_object();
  j_set(doc, j_cstring("first"), j_string((const char *)bytes, first));
  jvalue *error = j_cget(answer, "error");
  j_set(doc, j_cstring("denied"), error ? error : j_null());
  jbuf b = {0};
  j_write(&b, doc);
  return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
}
