/* The benchmark's parser plugin: what the native text parser gives the
 * index, the text as "text" and its first non-empty line as "title". */
#include "zarndb-lib/plugins/builtin/guest.h"

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  unsigned char *request = take_request(ptr, len);
  jvalue *envelope = j_parse((const char *)request, (size_t)len, NULL);
  jvalue *data = j_cget(envelope, "data");
  if (!data || data->type != J_STRING) return 0;
  size_t n = 0;
  unsigned char *bytes = base64_decode(data->str, data->len, &n);
  size_t start = 0;
  while (start < n && (bytes[start] == '\n' || bytes[start] == ' ')) ++start;
  size_t end = start;
  while (end < n && bytes[end] != '\n') ++end;
  jvalue *doc = j_object();
  j_set(doc, j_cstring("text"), j_string((const char *)bytes, n));
  j_set(doc, j_cstring("title"), j_string((const char *)bytes + start, end - start));
  jbuf b = {0};
  j_write(&b, doc);
  return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
}
