/* What both built-in plugins share: JSON values, their reader and writer,
 * the request and response documents, Base64, and the host-call frame.
 * Values are never freed: every call runs in a fresh instance. */
#ifndef ZARNDB_BUILTIN_GUEST_H
#define ZARNDB_BUILTIN_GUEST_H

#include <stddef.h>
#include <stdint.h>

enum jtype { J_NULL, J_FALSE, J_TRUE, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT };

typedef struct jvalue jvalue;
struct jvalue {
  enum jtype type;
  double num;
  size_t len;     /* bytes of a string, items of an array, members of an object */
  char *str;      /* string bytes (NUL after them) */
  jvalue **items; /* array items; object values */
  jvalue **keys;  /* object keys (strings), in insertion order */
  /* An array or object read from text that is already in the form the
   * writer gives it: that text, written as it stands. NULL otherwise. */
  const char *src;
  size_t src_len;
  /* That text as it reads nested in a JSON string, when made already. */
  const char *nested_src;
  size_t nested_len;
};

void *guest_alloc(size_t n);

jvalue *j_null(void);
jvalue *j_bool(int b);
jvalue *j_number(double d);
jvalue *j_string(const char *s, size_t n);
jvalue *j_cstring(const char *s);
jvalue *j_array(void);
jvalue *j_object(void);
void j_push(jvalue *array, jvalue *v);
/* Sets a member, replacing the value of an existing key in place. */
void j_set(jvalue *object, jvalue *key, jvalue *v);
jvalue *j_get(const jvalue *object, const char *key, size_t n);
jvalue *j_cget(const jvalue *object, const char *key);
jvalue *j_copy_container(const jvalue *v);

/* Parses one JSON document; NULL with *error set on failure. */
jvalue *j_parse(const char *text, size_t n, const char **error);

/* A document that is one array or object already in the writer's form, as
 * a value holding only that text (no items; also nested, made on the way):
 * for a caller that writes the document as it stands. NULL for anything
 * else, which j_parse reads. */
jvalue *j_kept_text(const char *text, size_t n);

typedef struct {
  char *data;
  size_t len, cap;
} jbuf;
/* Room for n more bytes (and the NUL kept after them). */
void buf_reserve(jbuf *b, size_t n);
void buf_put(jbuf *b, const char *s, size_t n);
void buf_puts(jbuf *b, const char *s);
void buf_putc(jbuf *b, char c);
void j_write(jbuf *b, const jvalue *v);
void j_write_string(jbuf *b, const char *s, size_t n);

/* Base64 (standard alphabet); NULL on a malformed text. */
unsigned char *base64_decode(const char *s, size_t n, size_t *out_len);

/* The plugin's request: the invocation body's bytes, copied out of the
 * request at offset 0. NULL when the request is not one. */
const unsigned char *request_arguments(const unsigned char *request, size_t len, size_t *out_len);
/* The packed (offset << 32 | length) of a response document. */
int64_t respond(int status, const char *body, size_t body_len);
int64_t respond_json(int status, const jvalue *body);
int64_t respond_error(int status, const char *message);

/* Copies the request out of offset 0; traps when it reaches the live stack. */
unsigned char *take_request(int32_t ptr, int32_t len);
/* The request's arguments, an object with a string member "file": copies the
 * request out as take_request does and parses them. NULL with the refusal
 * (400) in *refusal when they are not such an object. */
jvalue *file_arguments(int32_t ptr, int32_t len, jvalue **file, int64_t *refusal);
/* Calls a host function with a JSON argument document and parses its answer
 * (at offset 0, copied out first). NULL when it answered nothing. */
typedef int64_t (*host_fn)(int32_t, int32_t);
jvalue *host_call(host_fn fn, const jvalue *args);
/* A host call that reads a file. An answer in the host's own spelling,
 * {"content_type":"…","data":"…","size":n}, has its Base64 decoded where it
 * stands into *data (the answer returned holds only the content type);
 * otherwise *data is NULL and the answer is read whole, as host_call does. */
jvalue *host_call_data(host_fn fn, const jvalue *args, unsigned char **data, size_t *n);

#endif
