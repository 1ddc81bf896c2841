/* The extract plugin: a range of lines or characters of a stored text file,
 * cut by the host. Arguments: file (required), mode ("lines" or "chars"),
 * start, end, max_bytes. */
#include <string.h>

#include "guest.h"

__attribute__((import_module("zarndb"), import_name("zarndb_extract_file"))) int64_t
zarndb_extract_file(int32_t ptr, int32_t len);

/* A host error's status: refusals 403, a missing file 404, the rest 400. */
static int error_status(const char *message) {
  if (strncmp(message, "Permission denied: ", 19) == 0) return 403;
  if (strncmp(message, "File not found: ", 16) == 0) return 404;
  return 400;
}

__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  jvalue *file = NULL;
  int64_t refusal = 0;
  jvalue *args = file_arguments(ptr, len, &file, &refusal);
  if (!args) return refusal;
  jvalue *mode = j_cget(args, "mode");
  if (mode && mode->type == J_NULL) mode = NULL;
  if (mode && (mode->type != J_STRING || (strcmp(mode->str, "lines") != 0 && strcmp(mode->str, "chars") != 0)))
    return respond_error(400, "mode must be 'lines' or 'chars'");

  jvalue *host_args = j_object();
  j_set(host_args, j_cstring("path"), file);
  j_set(host_args, j_cstring("mode"), mode ? mode : j_cstring("lines"));
  static const char *const passed[] = {"start", "end", "max_bytes"};
  for (int i = 0; i < 3; ++i) {
    jvalue *v = j_cget(args, passed[i]);
    if (v) j_set(host_args, j_cstring(passed[i]), v);
  }
  jvalue *answer = host_call(zarndb_extract_file, host_args);
  if (!answer || answer->type != J_OBJECT) return respond_error(500, "the host gave no answer");
  jvalue *error = j_cget(answer, "error");
  if (error && error->type == J_STRING) return respond_error(error_status(error->str), error->str);
  return respond_json(200, answer);
}
