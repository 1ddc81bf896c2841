#include "guest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* stdio's WASI calls, failing: the plugins print nothing and import nothing
 * but their host function. */
int32_t __imported_wasi_snapshot_preview1_fd_write(int32_t fd, int32_t iovs, int32_t n, int32_t written) {
  (void)fd, (void)iovs, (void)n, (void)written;
  return 8; /* bad file descriptor */
}
int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t fd, int64_t offset, int32_t whence, int32_t result) {
  (void)fd, (void)offset, (void)whence, (void)result;
  return 8;
}
int32_t __imported_wasi_snapshot_preview1_fd_close(int32_t fd) {
  (void)fd;
  return 8;
}

/* Nothing is freed, so small blocks are cut from larger ones: a call makes
 * thousands of values, and malloc's bookkeeping is dear when interpreted. */
void *guest_alloc(size_t n) {
  static unsigned char *next, *end;
  n = (n + 7) & ~(size_t)7;
  if (n == 0) n = 8;
  if (n > 4096) {
    void *p = malloc(n);
    if (!p) __builtin_trap();
    return p;
  }
  if ((size_t)(end - next) < n) {
    next = malloc(65536);
    if (!next) __builtin_trap();
    end = next + 65536;
  }
  void *p = next;
  next += n;
  return p;
}

__attribute__((export_name("alloc"))) int32_t plugin_alloc(int32_t n) {
  return (int32_t)(uintptr_t)guest_alloc((size_t)n);
}

static jvalue *new_value(enum jtype t) {
  jvalue *v = guest_alloc(sizeof *v);
  memset(v, 0, sizeof *v);
  v->type = t;
  return v;
}

static jvalue null_value = {J_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static jvalue false_value = {J_FALSE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static jvalue true_value = {J_TRUE, 0, 0, 0, 0, 0, 0, 0, 0, 0};

jvalue *j_null(void) { return &null_value; }
jvalue *j_bool(int b) { return b ? &true_value : &false_value; }
jvalue *j_number(double d) {
  jvalue *v = new_value(J_NUMBER);
  v->num = d;
  return v;
}
jvalue *j_string(const char *s, size_t n) {
  /* The bytes right after the value: one allocation. */
  jvalue *v = guest_alloc(sizeof *v + n + 1);
  memset(v, 0, sizeof *v);
  v->type = J_STRING;
  v->str = (char *)(v + 1);
  memcpy(v->str, s, n);
  v->str[n] = 0;
  v->len = n;
  return v;
}
jvalue *j_cstring(const char *s) { return j_string(s, strlen(s)); }
jvalue *j_array(void) { return new_value(J_ARRAY); }
jvalue *j_object(void) { return new_value(J_OBJECT); }

/* Room for one more item (and key). Capacity is 8, then the next power of
 * two at or above len; an object's keys follow its items in one block. */
static int full(const jvalue *v) {
  const size_t len = v->len;
  return len == 0 || (len >= 8 && (len & (len - 1)) == 0);
}
/* The growing step kept out of line: most pushes only test `full`. */
__attribute__((noinline)) static void grow(jvalue *v) {
  const size_t len = v->len;
  const size_t cap = len ? len * 2 : 8;
  const int object = v->type == J_OBJECT;
  jvalue **slots = guest_alloc((object ? 2 : 1) * cap * sizeof *slots);
  if (len) memcpy(slots, v->items, len * sizeof *slots);
  v->items = slots;
  if (object) {
    if (len) memcpy(slots + cap, v->keys, len * sizeof *slots);
    v->keys = slots + cap;
  }
}

static void ensure(jvalue *v) {
  if (full(v)) grow(v);
}

void j_push(jvalue *a, jvalue *v) {
  ensure(a);
  a->items[a->len++] = v;
}

/* Whether n bytes at a and b are equal, eight at a step: memcmp is a call
 * and a byte loop in a guest, and keys are compared often. */
static int same_bytes(const char *a, const char *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return 0;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static long find_key(const jvalue *o, const char *k, size_t n) {
  for (size_t i = 0; i < o->len; ++i) {
    if (o->keys[i]->len == n && same_bytes(o->keys[i]->str, k, n)) return (long)i;
  }
  return -1;
}

void j_set(jvalue *o, jvalue *key, jvalue *v) {
  long at = find_key(o, key->str, key->len);
  if (at >= 0) {
    o->items[at] = v;
    return;
  }
  ensure(o);
  o->keys[o->len] = key;
  o->items[o->len++] = v;
}

jvalue *j_get(const jvalue *o, const char *k, size_t n) {
  if (!o || o->type != J_OBJECT) return NULL;
  long at = find_key(o, k, n);
  return at < 0 ? NULL : o->items[at];
}
jvalue *j_cget(const jvalue *o, const char *k) { return j_get(o, k, strlen(k)); }

jvalue *j_copy_container(const jvalue *v) {
  jvalue *c = new_value(v->type);
  for (size_t i = 0; i < v->len; ++i) {
    if (v->type == J_OBJECT) j_set(c, v->keys[i], v->items[i]);
    else j_push(c, v->items[i]);
  }
  return c;
}

/* ---------- reader ---------- */

typedef struct {
  const char *p, *end;
  const char *error;
  int depth;
  /* Counts what the writer would put otherwise: white space, escapes, DEL,
   * numbers not in its form, repeated keys. A container is kept as text when
   * this does not move while it is read. */
  size_t changes;
} reader;

static const uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

/* The length of the run of bytes at p that a JSON string holds as they are:
 * up to a quote, a backslash, a control byte or (with del) 0x7f. Eight bytes
 * a step: fuel counts instructions, and a byte loop costs a dozen a byte. A
 * byte's test below flags it exactly when no byte before it is flagged, so
 * the lowest flag is the first stop. */
static size_t plain_run(const char *p, size_t n, int del) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    const uint64_t q = w ^ (kOnes * '"'), bs = w ^ (kOnes * '\\');
    uint64_t hit = ((q - kOnes) & ~q) | ((bs - kOnes) & ~bs) | ((w - kOnes * 0x20) & ~w);
    if (del) {
      const uint64_t d = w ^ (kOnes * 0x7f);
      hit |= (d - kOnes) & ~d;
    }
    hit &= kHighs;
    if (hit) return i + ((size_t)__builtin_ctzll(hit) >> 3);
  }
  for (; i < n; ++i) {
    const unsigned char c = (unsigned char)p[i];
    if (c == '"' || c == '\\' || c < 0x20 || (del && c == 0x7f)) return i;
  }
  return n;
}

static void skip_ws(reader *r) {
  const char *p = r->p;
  if (p < r->end && (unsigned char)*p > ' ') return;
  while (p < r->end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p != r->p) ++r->changes;
  r->p = p;
}

static jvalue *fail(reader *r, const char *message) {
  if (!r->error) r->error = message;
  return NULL;
}

static void put_utf8(jbuf *b, unsigned cp) {
  char t[4];
  if (cp < 0x80) {
    buf_putc(b, (char)cp);
  } else if (cp < 0x800) {
    t[0] = (char)(0xC0 | (cp >> 6)), t[1] = (char)(0x80 | (cp & 63));
    buf_put(b, t, 2);
  } else if (cp < 0x10000) {
    t[0] = (char)(0xE0 | (cp >> 12)), t[1] = (char)(0x80 | ((cp >> 6) & 63)), t[2] = (char)(0x80 | (cp & 63));
    buf_put(b, t, 3);
  } else {
    t[0] = (char)(0xF0 | (cp >> 18)), t[1] = (char)(0x80 | ((cp >> 12) & 63));
    t[2] = (char)(0x80 | ((cp >> 6) & 63)), t[3] = (char)(0x80 | (cp & 63));
    buf_put(b, t, 4);
  }
}

static int hex4(reader *r, unsigned *out) {
  if (r->end - r->p < 4) return 0;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = r->p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= (unsigned)(c - 'A' + 10);
    else return 0;
  }
  r->p += 4;
  *out = v;
  return 1;
}

static jvalue *read_escaped_string(reader *r, const char *start);

static jvalue *read_string(reader *r) {
  const char *start = r->p + 1; /* after the quote */
  const char *stop = start + plain_run(start, (size_t)(r->end - start), 1);
  if (stop < r->end && *stop == '"') {
    r->p = stop + 1;
    return j_string(start, (size_t)(stop - start));
  }
  r->p = stop;
  return read_escaped_string(r, start);
}

/* The rest of a string after its plain run: kept apart, so that the common
 * case sets up no buffer. An escape or DEL: the writer gives this string
 * otherwise. */
__attribute__((noinline)) static jvalue *read_escaped_string(reader *r, const char *start) {
  ++r->changes;
  jbuf b = {0};
  buf_put(&b, start, (size_t)(r->p - start));
  while (r->p < r->end) {
    unsigned char c = (unsigned char)*r->p;
    if (c == '"') {
      ++r->p;
      return j_string(b.data ? b.data : "", b.len);
    }
    if (c < 0x20) return fail(r, "control character in string");
    if (c != '\\') {
      buf_putc(&b, (char)c);
      ++r->p;
      continue;
    }
    if (++r->p >= r->end) break;
    char e = *r->p++;
    switch (e) {
      case '"': buf_putc(&b, '"'); break;
      case '\\': buf_putc(&b, '\\'); break;
      case '/': buf_putc(&b, '/'); break;
      case 'b': buf_putc(&b, '\b'); break;
      case 'f': buf_putc(&b, '\f'); break;
      case 'n': buf_putc(&b, '\n'); break;
      case 'r': buf_putc(&b, '\r'); break;
      case 't': buf_putc(&b, '\t'); break;
      case 'u': {
        unsigned cp;
        if (!hex4(r, &cp)) return fail(r, "invalid \\u escape");
        if (cp >= 0xD800 && cp < 0xDC00 && r->end - r->p >= 6 && r->p[0] == '\\' && r->p[1] == 'u') {
          const char *save = r->p;
          unsigned lo;
          r->p += 2;
          if (hex4(r, &lo) && lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          else r->p = save, cp = 0xFFFD;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        put_utf8(&b, cp);
        break;
      }
      default: return fail(r, "invalid escape in string");
    }
  }
  return fail(r, "unfinished string");
}

static jvalue *read_value(reader *r);

/* Powers of ten that doubles hold exactly. */
static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* A number of at most 15 significant digits whose decimal exponent is within
 * 22 of them: one multiplication or division of two exact doubles, so
 * correctly rounded. strtod's general path is many times dearer in a guest. */
static int fast_decimal(const char *s, size_t n, double *out) {
  const char *p = s, *end = s + n;
  int negative = 0;
  if (p < end && *p == '-') negative = 1, ++p;
  uint64_t m = 0;
  int digits = 0, scale = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (m == 0 && *p == '0') continue;
    if (++digits > 15) return 0;
    m = m * 10 + (uint64_t)(*p - '0');
  }
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
      --scale;
      if (m == 0 && *p == '0') continue;
      if (++digits > 15) return 0;
      m = m * 10 + (uint64_t)(*p - '0');
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    int exp_negative = 0, e = 0;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p == '-', ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (e > 1000) return 0;
      e = e * 10 + (*p - '0');
    }
    scale += exp_negative ? -e : e;
  }
  if (p != end) return 0;
  double d = (double)m;
  if (m != 0) {
    if (scale > 22 || scale < -22) return 0;
    d = scale >= 0 ? d * kPow10[scale] : d / kPow10[-scale];
  }
  *out = negative ? -d : d;
  return 1;
}

/* Whether the writer gives a fraction exactly as written: no exponent, no
 * leading or trailing zero, at most 15 significant digits (which name one
 * double, so the writer's shortest digits are these), at least 1e-4. */
static int written_fraction(const char *s, size_t n) {
  const char *p = s, *end = s + n;
  if (p < end && *p == '-') ++p;
  int digits = 0, zeros = 0;
  if (p < end && *p == '0') {
    ++p;
  } else {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) ++digits;
  }
  if (p == end || *p != '.') return 0;
  ++p;
  const int whole = digits > 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (!whole && digits == 0 && *p == '0') ++zeros;
    else ++digits;
  }
  return p == end && digits > 0 && digits <= 15 && zeros <= 3 && end[-1] != '0';
}

static jvalue *read_number(reader *r) {
  /* Integers and short fractions, the common cases, in one pass over locals:
   * at most 15 digits are exact in m, and one division by an exact power of
   * ten rounds correctly. */
  {
    const char *p = r->p, *end = r->end;
    const int negative = p < end && *p == '-';
    p += negative;
    uint64_t m = 0;
    const char *digits = p;
    while (p < end && (unsigned)(*p - '0') < 10) m = m * 10 + (uint64_t)(*p++ - '0');
    const size_t n = (size_t)(p - digits);
    if (n > 0 && n <= 15 && (n == 1 || *digits != '0')) {
      if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
        r->p = p;
        if (negative && m == 0) ++r->changes; /* written as 0 */
        const double d = (double)m;
        return j_number(negative ? -d : d);
      }
      if (*p == '.') {
        const char *fraction = ++p;
        while (p < end && (unsigned)(*p - '0') < 10) m = m * 10 + (uint64_t)(*p++ - '0');
        const size_t k = (size_t)(p - fraction);
        if (k > 0 && n + k <= 15 && (p == end || (*p != 'e' && *p != 'E'))) {
          r->p = p;
          /* The writer's form: no trailing zero, at least 1e-4. */
          if (p[-1] == '0' || (k > 4 && (double)m < kPow10[k - 4])) ++r->changes;
          const double d = (double)m / kPow10[k];
          return j_number(negative ? -d : d);
        }
      }
    }
  }
  const char *s = r->p;
  if (r->p < r->end && *r->p == '-') ++r->p;
  if (r->p >= r->end || *r->p < '0' || *r->p > '9') return fail(r, "invalid number");
  if (*r->p == '0') ++r->p;
  else while (r->p < r->end && *r->p >= '0' && *r->p <= '9') ++r->p;
  if (r->p < r->end && *r->p == '.') {
    ++r->p;
    if (r->p >= r->end || *r->p < '0' || *r->p > '9') return fail(r, "invalid number");
    while (r->p < r->end && *r->p >= '0' && *r->p <= '9') ++r->p;
  }
  if (r->p < r->end && (*r->p == 'e' || *r->p == 'E')) {
    ++r->p;
    if (r->p < r->end && (*r->p == '+' || *r->p == '-')) ++r->p;
    if (r->p >= r->end || *r->p < '0' || *r->p > '9') return fail(r, "invalid number");
    while (r->p < r->end && *r->p >= '0' && *r->p <= '9') ++r->p;
  }
  size_t n = (size_t)(r->p - s);
  if (!written_fraction(s, n)) ++r->changes;
  double d;
  if (fast_decimal(s, n, &d)) return j_number(d);
  char tmp[64];
  if (n < sizeof tmp) {
    memcpy(tmp, s, n);
    tmp[n] = 0;
    d = strtod(tmp, NULL);
  } else {
    char *big = guest_alloc(n + 1);
    memcpy(big, s, n);
    big[n] = 0;
    d = strtod(big, NULL);
  }
  return j_number(d);
}

static int literal(reader *r, const char *word, size_t n) {
  if ((size_t)(r->end - r->p) < n || memcmp(r->p, word, n) != 0) return 0;
  r->p += n;
  return 1;
}

/* A key's hash from its length and up to eight bytes of each end. */
static uint32_t bytes_hash(const char *s, size_t n) {
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    memcpy(&a, s, 8);
    memcpy(&b, s + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) a = a << 8 | (unsigned char)s[i];
  }
  const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
  return (uint32_t)(h >> 32) ^ (uint32_t)h;
}
static uint32_t key_hash(const jvalue *k) { return bytes_hash(k->str, k->len); }

/* The members of an object being read, found by hash once there are many:
 * a linear search per key is quadratic in the members. */
typedef struct {
  uint32_t *slots; /* member index + 1; 0 when free */
  uint32_t mask;
} key_index;

static long index_find(const jvalue *o, const key_index *x, const jvalue *key, uint32_t h, uint32_t *slot) {
  for (uint32_t i = h & x->mask;; i = (i + 1) & x->mask) {
    const uint32_t at = x->slots[i];
    if (at == 0) {
      *slot = i;
      return -1;
    }
    const jvalue *k = o->keys[at - 1];
    if (k->len == key->len && same_bytes(k->str, key->str, key->len)) return (long)(at - 1);
  }
}

static void index_build(const jvalue *o, key_index *x, uint32_t size) {
  x->slots = guest_alloc(size * sizeof *x->slots);
  memset(x->slots, 0, size * sizeof *x->slots);
  x->mask = size - 1;
  for (size_t m = 0; m < o->len; ++m) {
    uint32_t slot;
    index_find(o, x, o->keys[m], key_hash(o->keys[m]), &slot);
    x->slots[slot] = (uint32_t)m + 1;
  }
}

/* Adds a member read from text; a repeated key replaces the earlier value. */
static void add_member(reader *r, jvalue *o, key_index *x, jvalue *key, jvalue *item) {
  if (o->len < 8 && !x->slots) {
    for (size_t i = 0; i < o->len; ++i) {
      if (o->keys[i]->len == key->len && same_bytes(o->keys[i]->str, key->str, key->len)) {
        o->items[i] = item;
        ++r->changes;
        return;
      }
    }
    j_push(o, item);
    o->keys[o->len - 1] = key;
    return;
  }
  if (!x->slots || (o->len + 1) * 2 > (size_t)x->mask + 1) index_build(o, x, x->slots ? (x->mask + 1) * 2 : 32);
  uint32_t slot;
  const long at = index_find(o, x, key, key_hash(key), &slot);
  if (at >= 0) {
    o->items[at] = item;
    ++r->changes;
    return;
  }
  j_push(o, item);
  o->keys[o->len - 1] = key;
  x->slots[slot] = (uint32_t)o->len;
}

/* An array or object from its bracket on; the position is kept in a local
 * between the calls that read its members. */
static jvalue *read_container(reader *r, int object) {
  if (++r->depth > 512) return fail(r, "nesting too deep");
  const char close = object ? '}' : ']';
  const char *begin = r->p, *p = r->p + 1, *const end = r->end;
  const size_t changes = r->changes;
  jvalue *v = object ? j_object() : j_array();
  key_index index = {NULL, 0};
#define SKIP_WS()                                     \
  do {                                                \
    if (p < end && (unsigned char)*p <= ' ') {        \
      r->p = p;                                       \
      skip_ws(r);                                     \
      p = r->p;                                       \
    }                                                 \
  } while (0)
  SKIP_WS();
  if (p < end && *p == close) goto closed;
  for (;;) {
    SKIP_WS();
    jvalue *key = NULL;
    if (object) {
      if (p >= end || *p != '"') return fail(r, "expected a member name");
      r->p = p;
      key = read_string(r);
      if (!key) return NULL;
      p = r->p;
      SKIP_WS();
      if (p >= end || *p != ':') return fail(r, "expected ':'");
      ++p;
    }
    r->p = p;
    jvalue *item = read_value(r);
    if (!item) return NULL;
    p = r->p;
    if (object) add_member(r, v, &index, key, item);
    else j_push(v, item);
    SKIP_WS();
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == close) goto closed;
    r->p = p;
    return fail(r, object ? "expected ',' or '}'" : "expected ',' or ']'");
  }
#undef SKIP_WS
closed:
  r->p = p + 1;
  --r->depth;
  if (r->changes == changes) v->src = begin, v->src_len = (size_t)(r->p - begin);
  return v;
}

static jvalue *read_value(reader *r) {
  if (r->p < r->end && (unsigned char)*r->p <= ' ') skip_ws(r);
  if (r->p >= r->end) return fail(r, "unexpected end of input");
  const char c = *r->p;
  if (c == '"') return read_string(r);
  if (c == '-' || (c >= '0' && c <= '9')) return read_number(r);
  if (c == '{' || c == '[') return read_container(r, c == '{');
  if (c == 'n' && literal(r, "null", 4)) return j_null();
  if (c == 't' && literal(r, "true", 4)) return j_bool(1);
  if (c == 'f' && literal(r, "false", 5)) return j_bool(0);
  return fail(r, "invalid literal");
}

jvalue *j_parse(const char *text, size_t n, const char **error) {
  reader r = {text, text + n, NULL, 0, 0};
  jvalue *v = read_value(&r);
  if (v) {
    skip_ws(&r);
    if (r.p != r.end) v = fail(&r, "unexpected text after the value");
  }
  if (!v && error) *error = r.error ? r.error : "invalid JSON";
  return v;
}

/* ---------- documents already in the writer's form ---------- */

typedef struct {
  const char *p, *end;
  uint32_t *seen; /* every key's hash mixed with its object's number; 0 is free */
  uint32_t mask, objects;
  int depth;
  /* The text nested, written up to `copied`: a backslash before each quote
   * (every quote delimits a string here). */
  char *out;
  const char *copied;
} form_scan;

static void form_quote(form_scan *s, const char *quote) {
  const size_t n = (size_t)(quote - s->copied);
  memcpy(s->out, s->copied, n);
  s->out += n;
  s->out[0] = '\\', s->out[1] = '"';
  s->out += 2;
  s->copied = quote + 1;
}

static const uint64_t kPow10u[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                   100000000ull, 1000000000ull, 10000000000ull, 100000000000ull};

/* A number the reader keeps as written (its first, one-pass forms only). */
static int form_number(form_scan *s) {
  const char *p = s->p, *const end = s->end;
  const int negative = p < end && *p == '-';
  p += negative;
  const char *digits = p;
  uint64_t m = 0;
  while (p < end && (unsigned)(*p - '0') < 10) m = m * 10 + (uint64_t)(*p++ - '0');
  const size_t n = (size_t)(p - digits);
  if (n == 0 || n > 15 || (n > 1 && *digits == '0')) return 0;
  if (p < end && (*p == 'e' || *p == 'E')) return 0;
  if (p == end || *p != '.') {
    s->p = p;
    return !(negative && m == 0);
  }
  const char *fraction = ++p;
  while (p < end && (unsigned)(*p - '0') < 10) m = m * 10 + (uint64_t)(*p++ - '0');
  const size_t k = (size_t)(p - fraction);
  if (k == 0 || n + k > 15 || (p < end && (*p == 'e' || *p == 'E')) || p[-1] == '0') return 0;
  if (k > 4 && m < kPow10u[k - 4]) return 0;
  s->p = p;
  return 1;
}

/* A string without escapes, control bytes or DEL; its hash when a key. */
static int form_string(form_scan *s, uint32_t *hash) {
  const char *start = s->p + 1;
  const char *stop = start + plain_run(start, (size_t)(s->end - start), 1);
  if (stop >= s->end || *stop != '"') return 0;
  if (hash) *hash = bytes_hash(start, (size_t)(stop - start));
  form_quote(s, start - 1);
  form_quote(s, stop);
  s->p = stop + 1;
  return 1;
}

static int form_word(form_scan *s, const char *word, size_t n) {
  if ((size_t)(s->end - s->p) < n || !same_bytes(s->p, word, n)) return 0;
  s->p += n;
  return 1;
}

/* A value with no white space anywhere and no repeated key. Any doubt
 * answers 0: the reader then reads the text and decides. */
static int form_value(form_scan *s) {
  if (s->p >= s->end) return 0;
  const char c = *s->p;
  if (c == '"') return form_string(s, NULL);
  if (c == '-' || (c >= '0' && c <= '9')) return form_number(s);
  if (c == 'n') return form_word(s, "null", 4);
  if (c == 't') return form_word(s, "true", 4);
  if (c == 'f') return form_word(s, "false", 5);
  if (c != '[' && c != '{') return 0;
  if (++s->depth > 512) return 0;
  const int object = c == '{';
  const char close = object ? '}' : ']';
  const uint32_t number = ++s->objects * 0x9E3779B1u;
  ++s->p;
  if (s->p < s->end && *s->p == close) {
    ++s->p;
    --s->depth;
    return 1;
  }
  for (;;) {
    if (object) {
      uint32_t h;
      if (s->p >= s->end || *s->p != '"' || !form_string(s, &h)) return 0;
      /* A repeated entry may be a repeated key. */
      const uint32_t e = (h ^ number) | 1;
      for (uint32_t i = e & s->mask;; i = (i + 1) & s->mask) {
        if (s->seen[i] == 0) {
          s->seen[i] = e;
          break;
        }
        if (s->seen[i] == e) return 0;
      }
      if (s->p >= s->end || *s->p != ':') return 0;
      ++s->p;
    }
    if (!form_value(s)) return 0;
    if (s->p >= s->end) return 0;
    if (*s->p == ',') {
      ++s->p;
      continue;
    }
    if (*s->p != close) return 0;
    ++s->p;
    --s->depth;
    return 1;
  }
}

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

jvalue *j_kept_text(const char *text, size_t n) {
  const char *p = text, *end = text + n;
  while (p < end && is_space(*p)) ++p;
  while (end > p && is_space(end[-1])) --end;
  if (p == end || (*p != '{' && *p != '[')) return NULL;
  /* A member takes at least four bytes: the table stays under half full.
   * Freed again, and a failed allocation leaves the document to the reader. */
  uint32_t size = 16;
  while (size < (size_t)(end - p) / 2) size *= 2;
  char *nested = malloc(2 * (size_t)(end - p) + 16);
  form_scan s = {p, end, calloc(size, sizeof(uint32_t)), size - 1, 0, 0, nested, p};
  const int kept = nested && s.seen && form_value(&s) && s.p == end;
  free(s.seen);
  if (!kept) {
    free(nested);
    return NULL;
  }
  memcpy(s.out, s.copied, (size_t)(end - s.copied));
  s.out += end - s.copied;
  jvalue *v = new_value(*p == '{' ? J_OBJECT : J_ARRAY);
  v->src = p;
  v->src_len = (size_t)(end - p);
  v->nested_src = nested;
  v->nested_len = (size_t)(s.out - nested);
  return v;
}

/* ---------- writer ---------- */

void buf_reserve(jbuf *b, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->len + n + 1) cap *= 2;
    char *bigger = guest_alloc(cap);
    if (b->len) memcpy(bigger, b->data, b->len);
    b->data = bigger;
    b->cap = cap;
  }
}
void buf_put(jbuf *b, const char *s, size_t n) {
  buf_reserve(b, n);
  memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = 0;
}
void buf_puts(jbuf *b, const char *s) { buf_put(b, s, strlen(s)); }
void buf_putc(jbuf *b, char c) {
  if (b->len + 2 > b->cap) {
    buf_put(b, &c, 1);
    return;
  }
  b->data[b->len++] = c;
  b->data[b->len] = 0;
}

/* A string as JSON; nested, as it reads inside another JSON string (what
 * a response body holding that JSON text escapes to). */
static void write_string_as(jbuf *b, const char *s, size_t n, int nested) {
  static const char hex[] = "0123456789abcdef";
  if (nested) buf_put(b, "\\\"", 2);
  else buf_putc(b, '"');
  size_t run = 0;
  for (size_t i = plain_run(s, n, 1); i < n; i += 1 + plain_run(s + i + 1, n - i - 1, 1)) {
    unsigned char c = (unsigned char)s[i];
    buf_put(b, s + run, i - run);
    run = i + 1;
    char e[6] = {'\\', 0, 0, 0, 0, 0};
    size_t len = 2;
    switch (c) {
      case '"': e[1] = '"'; break;
      case '\\': e[1] = '\\'; break;
      case '\n': e[1] = 'n'; break;
      case '\r': e[1] = 'r'; break;
      case '\t': e[1] = 't'; break;
      case '\b': e[1] = 'b'; break;
      case '\f': e[1] = 'f'; break;
      default: e[1] = 'u', e[2] = '0', e[3] = '0', e[4] = hex[c >> 4], e[5] = hex[c & 15], len = 6;
    }
    if (!nested) {
      buf_put(b, e, len);
      continue;
    }
    /* The escape itself escaped: its backslash and any quote or backslash after it. */
    buf_put(b, "\\\\", 2);
    if (e[1] == '"' || e[1] == '\\') buf_putc(b, '\\');
    buf_put(b, e + 1, len - 1);
  }
  buf_put(b, s + run, n - run);
  if (nested) buf_put(b, "\\\"", 2);
  else buf_putc(b, '"');
}

void j_write_string(jbuf *b, const char *s, size_t n) { write_string_as(b, s, n, 0); }

/* Decimal digits of v, NUL-terminated. */
static void write_integer(char *out, int64_t v) {
  char rev[24];
  int n = 0;
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  do rev[n++] = (char)('0' + u % 10), u /= 10;
  while (u);
  if (v < 0) *out++ = '-';
  while (n) *out++ = rev[--n];
  *out = 0;
}

/* The fewest fraction digits that read back as d, for a d that "%g" prints
 * in plain notation (at or above 1e-4, below 1e15); 0 for any other d, left
 * to the general search, which is dear in a guest (long double arithmetic).
 * A candidate is checked by one division of exact doubles, which rounds as
 * reading its digits back does. */
static int short_fraction(char *out, double d) {
  const double a = d < 0 ? -d : d;
  if (!(a >= 1e-4 && a < 1e15)) return 0;
  for (int k = 1; k <= 22; ++k) {
    const double scaled = __builtin_nearbyint(a * kPow10[k]);
    if (scaled >= 1e17) return 0;
    if (scaled / kPow10[k] != a) continue;
    char digits[24];
    write_integer(digits, (int64_t)scaled);
    int n = (int)strlen(digits);
    if (d < 0) *out++ = '-';
    if (n <= k) {
      *out++ = '0', *out++ = '.';
      for (int z = n; z < k; ++z) *out++ = '0';
      memcpy(out, digits, (size_t)n);
      out += n;
    } else {
      memcpy(out, digits, (size_t)(n - k));
      out += n - k;
      *out++ = '.';
      memcpy(out, digits + n - k, (size_t)k);
      out += k;
    }
    *out = 0;
    return 1;
  }
  return 0;
}

static void write_number(jbuf *b, double d) {
  char tmp[40];
  if (d != d) {
    buf_puts(b, "null");
    return;
  }
  if (d > 1.7976931348623157e308) d = 1.7976931348623157e308;
  if (d < -1.7976931348623157e308) d = -1.7976931348623157e308;
  if (d == (double)(int64_t)d && d > -1e17 && d < 1e17) {
    write_integer(tmp, (int64_t)d);
  } else if (!short_fraction(tmp, d)) {
    /* Most numbers left here need 16 or 17 digits or very few: one probe at
     * 15 says which end to search from. */
    snprintf(tmp, sizeof tmp, "%.15g", d);
    if (strtod(tmp, NULL) == d) {
      for (int p = 1; p < 15; ++p) {
        snprintf(tmp, sizeof tmp, "%.*g", p, d);
        if (strtod(tmp, NULL) == d) break;
        if (p == 14) snprintf(tmp, sizeof tmp, "%.15g", d);
      }
    } else {
      snprintf(tmp, sizeof tmp, "%.16g", d);
      if (strtod(tmp, NULL) != d) snprintf(tmp, sizeof tmp, "%.17g", d);
    }
  }
  buf_puts(b, tmp);
}

/* Text already in the writer's form: compact, no escapes in its strings,
 * so nesting it only puts a backslash before each quote. */
static void write_text_as(jbuf *b, const char *s, size_t n, int nested) {
  if (!nested) {
    buf_put(b, s, n);
    return;
  }
  /* Whole words are stored as read; a word with a quote is stored up to it. */
  buf_reserve(b, 2 * n + 8);
  char *o = b->data + b->len;
  const char *const end = s + n;
  while (end - s >= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    memcpy(o, &w, 8);
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t hit = (q - kOnes) & ~q & kHighs;
    if (!hit) {
      s += 8, o += 8;
      continue;
    }
    const size_t k = (size_t)__builtin_ctzll(hit) >> 3;
    o += k, s += k + 1;
    o[0] = '\\', o[1] = '"';
    o += 2;
  }
  for (; s < end; ++s) {
    if (*s == '"') *o++ = '\\';
    *o++ = *s;
  }
  b->len = (size_t)(o - b->data);
  b->data[b->len] = 0;
}

static void write_value(jbuf *b, const jvalue *v, int nested) {
  if (v->src) {
    if (nested && v->nested_src) buf_put(b, v->nested_src, v->nested_len);
    else write_text_as(b, v->src, v->src_len, nested);
    return;
  }
  switch (v->type) {
    case J_NULL: buf_puts(b, "null"); return;
    case J_FALSE: buf_puts(b, "false"); return;
    case J_TRUE: buf_puts(b, "true"); return;
    case J_NUMBER: write_number(b, v->num); return;
    case J_STRING: write_string_as(b, v->str, v->len, nested); return;
    case J_ARRAY:
      buf_putc(b, '[');
      for (size_t i = 0; i < v->len; ++i) {
        if (i) buf_putc(b, ',');
        write_value(b, v->items[i], nested);
      }
      buf_putc(b, ']');
      return;
    case J_OBJECT:
      buf_putc(b, '{');
      for (size_t i = 0; i < v->len; ++i) {
        if (i) buf_putc(b, ',');
        write_string_as(b, v->keys[i]->str, v->keys[i]->len, nested);
        buf_putc(b, ':');
        write_value(b, v->items[i], nested);
      }
      buf_putc(b, '}');
      return;
  }
}

void j_write(jbuf *b, const jvalue *v) { write_value(b, v, 0); }

/* ---------- Base64 ---------- */

/* A symbol's value; 64 or more for a byte that is no symbol. */
#define B64_VALUE(c)                                                                            \
  ((c) >= 'A' && (c) <= 'Z'   ? (c) - 'A'                                                       \
   : (c) >= 'a' && (c) <= 'z' ? (c) - 'a' + 26                                                  \
   : (c) >= '0' && (c) <= '9' ? (c) - '0' + 52                                                  \
   : (c) == '+'               ? 62                                                              \
   : (c) == '/'               ? 63                                                              \
                              : 0x1000000)
/* The bits a symbol gives each of the three bytes of its group, as a
 * little-endian word, by its place in the group; bit 24 marks a byte that is
 * no symbol. Four lookups and ORs decode a group. */
#define B64_AT0(c) (B64_VALUE(c) >= 64 ? 0x1000000u : (uint32_t)B64_VALUE(c) << 2)
#define B64_AT1(c) (B64_VALUE(c) >= 64 ? 0x1000000u : (uint32_t)(B64_VALUE(c) >> 4) | (uint32_t)(B64_VALUE(c) & 15) << 12)
#define B64_AT2(c) (B64_VALUE(c) >= 64 ? 0x1000000u : (uint32_t)(B64_VALUE(c) >> 2) << 8 | (uint32_t)(B64_VALUE(c) & 3) << 22)
#define B64_AT3(c) (B64_VALUE(c) >= 64 ? 0x1000000u : (uint32_t)B64_VALUE(c) << 16)
#define B64_ROW4(F, c) F(c), F(c + 1), F(c + 2), F(c + 3)
#define B64_ROW16(F, c) B64_ROW4(F, c), B64_ROW4(F, c + 4), B64_ROW4(F, c + 8), B64_ROW4(F, c + 12)
#define B64_ROW64(F, c) B64_ROW16(F, c), B64_ROW16(F, c + 16), B64_ROW16(F, c + 32), B64_ROW16(F, c + 48)
#define B64_TABLE(F) {B64_ROW64(F, 0), B64_ROW64(F, 64), B64_ROW64(F, 128), B64_ROW64(F, 192)}
static const uint32_t b64_at[4][256] = {B64_TABLE(B64_AT0), B64_TABLE(B64_AT1), B64_TABLE(B64_AT2),
                                        B64_TABLE(B64_AT3)};

unsigned char *base64_decode(const char *s, size_t n, size_t *out_len) {
  while (n > 0 && s[n - 1] == '=') --n;
  /* One byte more than the groups give: each group stores a whole word. */
  unsigned char *out = guest_alloc(n / 4 * 3 + 4);
  const unsigned char *in = (const unsigned char *)s;
  size_t o = 0, i = 0;
  uint32_t bad = 0;
#define B64_GROUP(w) (b64_at[0][(w) & 255] | b64_at[1][((w) >> 8) & 255] | b64_at[2][((w) >> 16) & 255] | b64_at[3][(w) >> 24])
  /* Two groups a step, walked by pointer: the loop's own upkeep is a good
   * part of a group's instructions. */
  {
    const unsigned char *p = in, *const last = in + (n & ~(size_t)7);
    unsigned char *q = out;
    for (; p != last; p += 8, q += 6) {
      uint64_t w;
      memcpy(&w, p, 8);
      const uint32_t lo = (uint32_t)w, hi = (uint32_t)(w >> 32);
      const uint32_t a = B64_GROUP(lo), b = B64_GROUP(hi);
      bad |= a | b;
      memcpy(q, &a, 4);
      memcpy(q + 3, &b, 4);
    }
    i = (size_t)(p - in), o = (size_t)(q - out);
  }
  if (i + 4 <= n) {
    uint32_t w;
    memcpy(&w, in + i, 4);
    const uint32_t v = B64_GROUP(w);
    bad |= v;
    memcpy(out + o, &v, 4);
    i += 4, o += 3;
  }
#undef B64_GROUP
  if (bad >> 24) return NULL;
  uint32_t acc = 0;
  int bits = 0;
  for (; i < n; ++i) {
    const uint32_t v = b64_at[3][in[i]] >> 16;
    if (v >> 8) return NULL;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (unsigned char)(acc >> bits);
    }
  }
  *out_len = o;
  return out;
}

/* ---------- request and response ---------- */

/* The request as the server spells it, {"arguments":[n,...],...}: the bytes
 * read straight off the text, one value per byte being dear. The members
 * after the array are read as an object that must not name "arguments"
 * again (a repeated key's last value counts). NULL for anything else. */
static const unsigned char *plain_arguments(const unsigned char *request, size_t len, size_t *out_len) {
  static const char head[] = "{\"arguments\":[";
  const size_t h = sizeof head - 1;
  if (len < h + 2 || !same_bytes((const char *)request, head, h)) return NULL;
  const unsigned char *p = request + h, *const end = request + len;
  unsigned char *bytes = guest_alloc(len / 2 + 1);
  size_t n = 0;
  if (*p != ']') {
    for (;;) {
      unsigned v = 0;
      const unsigned char *digits = p;
      while (p < end && (unsigned)(*p - '0') < 10 && p - digits < 3) v = v * 10 + (unsigned)(*p++ - '0');
      if (p == digits || v > 255 || (p - digits > 1 && *digits == '0') || p >= end) return NULL;
      bytes[n++] = (unsigned char)v;
      if (*p == ']') break;
      if (*p++ != ',') return NULL;
    }
  }
  ++p; /* past the bracket */
  if (p < end && *p == '}' && p + 1 == end) {
    bytes[n] = 0;
    *out_len = n;
    return bytes;
  }
  if (p >= end || *p != ',') return NULL;
  char *rest = guest_alloc((size_t)(end - p) + 1);
  rest[0] = '{';
  memcpy(rest + 1, p + 1, (size_t)(end - p - 1));
  jvalue *others = j_parse(rest, (size_t)(end - p), NULL);
  if (!others || others->type != J_OBJECT || j_cget(others, "arguments")) return NULL;
  bytes[n] = 0;
  *out_len = n;
  return bytes;
}

const unsigned char *request_arguments(const unsigned char *request, size_t len, size_t *out_len) {
  const unsigned char *plain = plain_arguments(request, len, out_len);
  if (plain) return plain;
  const char *error = NULL;
  jvalue *doc = j_parse((const char *)request, len, &error);
  jvalue *args = j_cget(doc, "arguments");
  if (!args || args->type != J_ARRAY) return NULL;
  unsigned char *bytes = guest_alloc(args->len + 1);
  for (size_t i = 0; i < args->len; ++i) {
    if (args->items[i]->type != J_NUMBER) return NULL;
    bytes[i] = (unsigned char)args->items[i]->num;
  }
  bytes[args->len] = 0;
  *out_len = args->len;
  return bytes;
}

/* The response's head up to its body; formatting it with snprintf costs
 * more than the rest of a small reply. */
static void put_status(jbuf *b, int status) {
  char digits[24];
  write_integer(digits, status);
  buf_puts(b, "{\"status_code\":");
  buf_puts(b, digits);
  buf_puts(b, ",\"body\":");
}

int64_t respond(int status, const char *body, size_t body_len) {
  jbuf b = {0};
  put_status(&b, status);
  j_write_string(&b, body, body_len);
  buf_puts(&b, ",\"content_type\":\"application/json\",\"headers\":{}}");
  return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
}

int64_t respond_json(int status, const jvalue *body) {
  /* The body's JSON text written escaped in one pass, as respond would
   * escape it. */
  jbuf b = {0};
  put_status(&b, status);
  buf_putc(&b, '"');
  write_value(&b, body, 1);
  buf_puts(&b, "\",\"content_type\":\"application/json\",\"headers\":{}}");
  return ((int64_t)(uintptr_t)b.data << 32) | (int64_t)b.len;
}

int64_t respond_error(int status, const char *message) {
  jvalue *o = j_object();
  j_set(o, j_cstring("error"), j_cstring(message));
  return respond_json(status, o);
}

/* The lowest address the live stack reaches here, less a margin for the
 * frames a copy still needs. */
static uintptr_t stack_floor(void) { return (uintptr_t)__builtin_frame_address(0) - 4096; }

/* Offset 0, where requests and host answers land, hidden from the optimizer. */
static volatile uintptr_t landing_offset = 0;

unsigned char *take_request(int32_t ptr, int32_t len) {
  if (ptr != 0 || len < 0 || (uintptr_t)len > stack_floor()) __builtin_trap();
  unsigned char *copy = guest_alloc((size_t)len + 1);
  memcpy(copy, (const void *)(landing_offset + (uintptr_t)ptr), (size_t)len);
  copy[len] = 0;
  return copy;
}

/* The answer's text, copied out of offset 0; NULL when there is none. */
static char *host_answer(host_fn fn, const jvalue *args, size_t *n) {
  jbuf b = {0};
  j_write(&b, args);
  int64_t len = fn((int32_t)(uintptr_t)b.data, (int32_t)b.len);
  if (len <= 0) return NULL;
  if ((uint64_t)len > stack_floor()) __builtin_trap();
  char *copy = guest_alloc((size_t)len);
  memcpy(copy, (const void *)landing_offset, (size_t)len);
  *n = (size_t)len;
  return copy;
}

jvalue *host_call(host_fn fn, const jvalue *args) {
  size_t n = 0;
  char *text = host_answer(fn, args, &n);
  return text ? j_parse(text, n, NULL) : NULL;
}

/* The data of a file answer in the host's spelling, found without reading
 * it as a string: its end is read off the tail ("size" and its digits), and
 * Base64 holds no quote or backslash, so when it decodes it is the string's
 * whole value. Scanning it as JSON cost about as much as decoding it. */
static jvalue *plain_file_answer(const char *text, size_t n, unsigned char **data, size_t *data_len) {
  static const char head[] = "{\"content_type\":", middle[] = ",\"data\":\"", tail[] = "\",\"size\":";
  const size_t h = sizeof head - 1, m = sizeof middle - 1, t = sizeof tail - 1;
  if (n < h + 2 + m + t + 2 || !same_bytes(text, head, h) || text[h] != '"') return NULL;
  const char *const end = text + n;
  reader r = {text + h, end, NULL, 0, 0};
  jvalue *type = read_string(&r);
  if (!type || (size_t)(end - r.p) < m || !same_bytes(r.p, middle, m)) return NULL;
  const char *const begin = r.p + m;
  const char *digits = end - 1;
  if (*digits != '}') return NULL;
  while (digits > begin && (unsigned)(digits[-1] - '0') < 10) --digits;
  const size_t k = (size_t)(end - 1 - digits);
  if (k == 0 || k > 20 || (k > 1 && *digits == '0') || (size_t)(digits - begin) < t) return NULL;
  const char *const stop = digits - t;
  if (!same_bytes(stop, tail, t)) return NULL;
  unsigned char *bytes = base64_decode(begin, (size_t)(stop - begin), data_len);
  if (!bytes) return NULL;
  jvalue *answer = j_object();
  j_set(answer, j_cstring("content_type"), type);
  *data = bytes;
  return answer;
}

jvalue *host_call_data(host_fn fn, const jvalue *args, unsigned char **data, size_t *data_len) {
  *data = NULL;
  size_t n = 0;
  char *text = host_answer(fn, args, &n);
  if (!text) return NULL;
  jvalue *plain = plain_file_answer(text, n, data, data_len);
  return plain ? plain : j_parse(text, n, NULL);
}

jvalue *file_arguments(int32_t ptr, int32_t len, jvalue **file, int64_t *refusal) {
  unsigned char *request = take_request(ptr, len);
  size_t args_len = 0;
  const unsigned char *args_text = request_arguments(request, (size_t)len, &args_len);
  if (!args_text) {
    *refusal = respond_error(400, "invalid plugin request");
    return NULL;
  }
  jvalue *args = j_parse((const char *)args_text, args_len, NULL);
  if (!args || args->type != J_OBJECT) {
    *refusal = respond_error(400, "arguments must be a JSON object");
    return NULL;
  }
  *file = j_cget(args, "file");
  if (!*file || (*file)->type != J_STRING) {
    *refusal = respond_error(400, "file is required");
    return NULL;
  }
  return args;
}
