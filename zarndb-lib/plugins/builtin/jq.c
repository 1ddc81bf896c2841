/* The jq plugin: reads a stored JSON file through the host and evaluates a
 * jq expression over it. Arguments: file and expr, both required. Answers
 * {"outputs": [...]}. Paths, pipes, commas, literals, array and object
 * construction, arithmetic, comparisons, and/or/not, if, //, as, reduce and
 * a set of builtins; no regular expressions, formats or definitions. */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guest.h"

/* Answers one request in handle. lex turns the expression text into tokens, the parse functions
   turn those into a tree of nodes, and eval runs the tree over the document read through the host.
   Evaluation works by callbacks: every output goes straight to an emit function, so an expression
   can give no output, one or many. Callbacks answer OK, FAILED or STOP, and a nonzero answer
   unwinds the C stack until something handles it. A failure leaves its message in error_text. The
   expression is compiled before the host is asked, so a syntax error costs no file read. */
__attribute__((import_module("zarndb"), import_name("zarndb_read_file"))) int64_t
zarndb_read_file(int32_t ptr, int32_t len);

/* ---------- errors ---------- */

static const char *error_text;

/* The value returned is FAILED, so callers can write return raise(...) as their exit. Each message
   gets its own buffer, which lets N_ALT save an older error_text pointer and put it back later.
   Texts longer than 511 bytes are cut by vsnprintf. */
static int raise(const char *fmt, ...) {
  char *buf = guest_alloc(512);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, 512, fmt, ap);
  va_end(ap);
  error_text = buf;
  return 1;
}

/* What eval and the emit callbacks return. OK asks for more outputs and FAILED means raise has set
   error_text. STOP comes from first_cb, which has the one value it wants; it is not an error and
   must not be reported as one. */
enum { OK = 0, FAILED = 1, STOP = 2 };

/* ---------- lexer ---------- */

enum tok {
  T_END, T_NUM, T_STR, T_IDENT, T_FIELD, T_VAR, T_DOT, T_LBRACKET, T_RBRACKET, T_LBRACE, T_RBRACE, T_LPAREN,
  T_RPAREN, T_PIPE, T_COMMA, T_COLON, T_SEMI, T_QUESTION, T_ALT, T_EQ, T_NE, T_LT, T_LE, T_GT, T_GE, T_PLUS,
  T_MINUS, T_STAR, T_SLASH, T_PERCENT
};

/* For punctuation and T_END the value is NULL, so code must look at the token type before it reads
   value->str. */
typedef struct {
  enum tok t;
  jvalue *value; /* T_NUM, T_STR; the name of T_IDENT, T_FIELD, T_VAR */
} token;

/* When error is set, the list breaks off without a T_END token. The parser relies on T_END to
   stop, so it must not run on such a list; handle tests the error first. */
typedef struct {
  token *toks;
  size_t n, at;
  const char *error;
} lexed;

static int ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static int ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

/* Finds the closing quote and lets j_parse decode the text from quote to quote, so strings in an
   expression have the same escapes as JSON. The caller's position moves past the string only on
   success. */
static const char *lex_string(const char **pp, const char *end, jvalue **out) {
  const char *p = *pp; /* at the opening quote */
  const char *q = p + 1;
  while (q < end && *q != '"') {
    if (*q == '\\') {
      if (q + 1 < end && q[1] == '(') return "string interpolation is not supported";
      /* Steps over the backslash so that the escaped character is skipped too: in "a\"b" the
         middle quote does not end the string. */
      ++q;
    }
    ++q;
  }
  /* After a backslash as the last byte, q stands one past end, so this test has to be >= and not
     ==. */
  if (q >= end) return "unterminated string";
  const char *error = NULL;
  *out = j_parse(p, (size_t)(q + 1 - p), &error);
  if (!*out) return error;
  *pp = q + 1;
  return NULL;
}

static lexed lex(const char *s, size_t n) {
  lexed L = {0};
  size_t cap = 16;
  L.toks = guest_alloc(cap * sizeof(token));
  const char *p = s, *end = s + n;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p < end && *p == '#') {
      while (p < end && *p != '\n') ++p;
      continue;
    }
    /* Grows while one slot is still spare, so there is allocated room just after T_END. parse_cmp
       can peek at that slot when a failed parse has already consumed T_END; it does not use what
       it finds there, since its node is NULL. */
    if (L.n + 1 >= cap) {
      token *bigger = guest_alloc(cap * 2 * sizeof(token));
      memcpy(bigger, L.toks, cap * sizeof(token));
      L.toks = bigger;
      cap *= 2;
    }
    token *t = &L.toks[L.n];
    t->value = NULL;
    if (p >= end) {
      t->t = T_END;
      ++L.n;
      return L;
    }
    char c = *p;
    if (c == '.' && p + 1 < end && ident_start(p[1])) {
      const char *b = ++p;
      while (p < end && ident_char(*p)) ++p;
      t->t = T_FIELD, t->value = j_string(b, (size_t)(p - b));
    } else if (c == '$' && p + 1 < end && ident_start(p[1])) {
      const char *b = ++p;
      while (p < end && ident_char(*p)) ++p;
      t->t = T_VAR, t->value = j_string(b, (size_t)(p - b));
    } else if (ident_start(c)) {
      /* A double colon belongs to the name, a single one does not: {a:1} gives the name a and then
         T_COLON, while a::b is one identifier. */
      const char *b = p;
      while (p < end && (ident_char(*p) || (*p == ':' && p + 1 < end && p[1] == ':'))) p += *p == ':' ? 2 : 1;
      t->t = T_IDENT, t->value = j_string(b, (size_t)(p - b));
    } else if ((c >= '0' && c <= '9') || (c == '.' && p + 1 < end && p[1] >= '0' && p[1] <= '9')) {
      char *stop;
      char tmp[64];
      size_t k = 0;
      /* Copies a bounded run of characters that may belong to a number and lets strtod decide
         where it ends. A sign is taken only right after e or E, so 1e-3 is one number while 1-3
         stops at the minus and becomes three tokens. */
      while (p + k < end && k < 63 && (ident_char(p[k]) || p[k] == '.' ||
                                       ((p[k] == '+' || p[k] == '-') && k > 0 && (p[k - 1] == 'e' || p[k - 1] == 'E'))))
        tmp[k] = p[k], ++k;
      tmp[k] = 0;
      double d = strtod(tmp, &stop);
      if (stop == tmp) {
        L.error = "invalid number";
        return L;
      }
      /* Advances only by what strtod consumed; characters copied beyond that are read again as the
         next token. */
      p += stop - tmp;
      t->t = T_NUM, t->value = j_number(d);
    } else if (c == '"') {
      const char *e = lex_string(&p, end, &t->value);
      if (e) {
        L.error = e;
        return L;
      }
      t->t = T_STR;
    } else {
      /* The first match wins, so the two-character operators must stay ahead of their
         one-character beginnings. With "<" before "<=", the text <= would give T_LT and then fail
         on the lone equals sign, which is not in the table. */
      static const struct {
        const char *text;
        enum tok t;
      } ops[] = {{"//", T_ALT}, {"==", T_EQ}, {"!=", T_NE}, {"<=", T_LE}, {">=", T_GE}, {".", T_DOT},
                 {"[", T_LBRACKET}, {"]", T_RBRACKET}, {"{", T_LBRACE}, {"}", T_RBRACE}, {"(", T_LPAREN},
                 {")", T_RPAREN}, {"|", T_PIPE}, {",", T_COMMA}, {":", T_COLON}, {";", T_SEMI}, {"?", T_QUESTION},
                 {"<", T_LT}, {">", T_GT}, {"+", T_PLUS}, {"-", T_MINUS}, {"*", T_STAR}, {"/", T_SLASH},
                 {"%", T_PERCENT}};
      size_t i = 0, count = sizeof ops / sizeof ops[0];
      for (; i < count; ++i) {
        size_t k = strlen(ops[i].text);
        if ((size_t)(end - p) >= k && memcmp(p, ops[i].text, k) == 0) break;
      }
      if (i == count || (c == '.' && p + 1 < end && p[1] == '.')) {
        L.error = c == '.' ? "recursive descent is not supported" : "unexpected character";
        return L;
      }
      p += strlen(ops[i].text);
      t->t = ops[i].t;
    }
    ++L.n;
  }
}

/* ---------- syntax tree ---------- */

enum kind {
  N_IDENTITY, N_FIELD, N_INDEX, N_SLICE, N_ITER, N_LITERAL, N_PIPE, N_COMMA, N_BINOP, N_AND, N_OR, N_ALT, N_NEG,
  N_ARRAY, N_OBJECT, N_IF, N_AS, N_REDUCE, N_VAR, N_CALL, N_TRY
};

typedef struct node node;
/* Which members count depends on k. op is read for N_BINOP only. A NULL operand can carry meaning:
   N_ARRAY without a is the empty array, and N_SLICE without b or c has an open start or end. */
struct node {
  enum kind k;
  enum tok op;
  node *a, *b, *c, *d; /* operands; N_SLICE: target, from, to */
  jvalue *value;       /* literal; field name; variable name; function name */
  node **args;         /* call arguments; object keys */
  node **vals;         /* object values */
  size_t nargs;
};

/* The zeroing matters because the evaluator tells a missing operand from a present one by NULL,
   and nargs has to start at 0. */
static node *mk(enum kind k) {
  node *n = guest_alloc(sizeof *n);
  memset(n, 0, sizeof *n);
  n->k = k;
  return n;
}

typedef struct {
  lexed *L;
  const char *error;
} parser;

static token *peek(parser *P) { return &P->L->toks[P->L->at]; }
/* Moves on even from T_END, so a caller that gets an unwanted token must fail at once and not read
   on. */
static token *next(parser *P) { return &P->L->toks[P->L->at++]; }
static int accept(parser *P, enum tok t) {
  if (peek(P)->t != t) return 0;
  ++P->L->at;
  return 1;
}
/* Keywords have no token types of their own; they are identifiers compared by text. A field such
   as .end is a T_FIELD and so never matches here. */
static int is_word(token *t, const char *w) { return t->t == T_IDENT && strcmp(t->value->str, w) == 0; }
static int accept_word(parser *P, const char *w) {
  if (!is_word(peek(P), w)) return 0;
  ++P->L->at;
  return 1;
}
/* Keeps the first message, which is the one nearest the cause, as callers further up may report
   again while unwinding. Returns NULL so that a parse function can return the call directly. */
static node *perr(parser *P, const char *m) {
  if (!P->error) P->error = m;
  return NULL;
}
static int expect(parser *P, enum tok t, const char *m) {
  if (accept(P, t)) return 1;
  perr(P, m);
  return 0;
}

static node *parse_pipe(parser *P);
static node *parse_alt(parser *P);
static node *parse_postfix(parser *P, int allow_as);

/* Holds words this parser does not implement as well, such as def and try. They are refused as
   keywords instead of being looked up as function names. */
static int keyword(const char *w) {
  static const char *const words[] = {"if", "then", "elif", "else", "end", "as", "reduce", "and", "or", "def",
                                      "try", "catch", "label", "import", "include", "foreach", "__loc__"};
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
    if (strcmp(w, words[i]) == 0) return 1;
  return 0;
}

/* Called with the word if or elif already consumed. A missing else branch becomes the identity, so
   "if . then 1 end" gives its input back when the condition is false or null. */
static node *parse_if(parser *P) {
  node *n = mk(N_IF);
  if (!(n->a = parse_pipe(P))) return NULL;
  if (!accept_word(P, "then")) return perr(P, "expected 'then'");
  if (!(n->b = parse_pipe(P))) return NULL;
  if (accept_word(P, "elif")) {
    /* The nested call reads the rest of the chain including its single end, so this level must not
       expect another one. */
    n->c = parse_if(P);
    return n->c ? n : NULL;
  }
  if (accept_word(P, "else")) {
    if (!(n->c = parse_pipe(P))) return NULL;
  } else {
    n->c = mk(N_IDENTITY);
  }
  if (!accept_word(P, "end")) return perr(P, "expected 'end'");
  return n;
}

/* Called after the opening brace. Each entry becomes a key node in args and a value node at the
   same index in vals. Without a colon the value follows from the key: {a} means {a: .a} and {$x}
   means {x: $x}; a key in parentheses must have a colon. */
static node *parse_object(parser *P) {
  node *n = mk(N_OBJECT);
  size_t cap = 4;
  n->args = guest_alloc(cap * sizeof(node *));
  n->vals = guest_alloc(cap * sizeof(node *));
  if (accept(P, T_RBRACE)) return n;
  for (;;) {
    if (n->nargs == cap) {
      node **ka = guest_alloc(cap * 2 * sizeof(node *)), **va = guest_alloc(cap * 2 * sizeof(node *));
      memcpy(ka, n->args, cap * sizeof(node *));
      memcpy(va, n->vals, cap * sizeof(node *));
      n->args = ka, n->vals = va, cap *= 2;
    }
    node *key = NULL, *val = NULL;
    token *t = next(P);
    if (t->t == T_IDENT || t->t == T_STR) {
      key = mk(N_LITERAL);
      key->value = t->t == T_IDENT ? t->value : t->value;
      /* A keyword is a valid key when a colon follows, as in {if: 1}, but cannot stand alone as a
         shorthand. */
      if (t->t == T_IDENT && keyword(t->value->str) && peek(P)->t != T_COLON) return perr(P, "unexpected keyword");
      val = mk(N_FIELD);
      val->a = mk(N_IDENTITY);
      val->value = key->value;
    } else if (t->t == T_VAR) {
      key = mk(N_LITERAL);
      key->value = t->value;
      val = mk(N_VAR);
      val->value = t->value;
    } else if (t->t == T_LPAREN) {
      if (!(key = parse_pipe(P))) return NULL;
      if (!expect(P, T_RPAREN, "expected ')'")) return NULL;
      val = NULL;
    } else {
      return perr(P, "invalid object key");
    }
    if (accept(P, T_COLON)) {
      node *v = parse_alt(P);
      if (!v) return NULL;
      /* Values are read with parse_alt because a comma separates entries here, so pipes have to be
         gathered by hand: {a: .x | length, b: 1} has two entries, the first with a piped value. */
      while (accept(P, T_PIPE)) {
        node *p = mk(N_PIPE);
        p->a = v;
        if (!(p->b = parse_alt(P))) return NULL;
        v = p;
      }
      val = v;
    } else if (!val) {
      return perr(P, "expected ':' after a computed key");
    }
    n->args[n->nargs] = key;
    n->vals[n->nargs++] = val;
    if (accept(P, T_RBRACE)) return n;
    if (!expect(P, T_COMMA, "expected ',' or '}'")) return NULL;
  }
}

/* After '[' of a postfix: an index, a slice or the iteration. */
static node *parse_bracket(parser *P, node *target) {
  if (accept(P, T_RBRACKET)) {
    node *n = mk(N_ITER);
    n->a = target;
    return n;
  }
  /* Either bound may be left out and then stays NULL: .[2:] has only from, .[:2] only to. Without
     a colon the bracket is an index, and from is certain to be set. */
  node *from = NULL, *to = NULL;
  if (peek(P)->t != T_COLON && !(from = parse_pipe(P))) return NULL;
  if (accept(P, T_COLON)) {
    if (peek(P)->t != T_RBRACKET && !(to = parse_pipe(P))) return NULL;
    if (!expect(P, T_RBRACKET, "expected ']'")) return NULL;
    node *n = mk(N_SLICE);
    n->a = target, n->b = from, n->c = to;
    return n;
  }
  if (!expect(P, T_RBRACKET, "expected ']'")) return NULL;
  node *n = mk(N_INDEX);
  n->a = target, n->b = from;
  return n;
}

/* Checked at parse time with name and arity, so first and first(f) are separate entries. The lists
   must agree with call, nullary and unary_cb: a name listed here without a branch there compiles,
   but ends in "is not defined" when it runs. */
static int known_function(const char *name, size_t arity) {
  static const char *const nullary_names[] = {"empty", "not", "length", "type", "keys", "add", "sort", "unique",
                                              "min", "max", "to_entries", "from_entries", "tostring", "tonumber",
                                              "ascii_downcase", "first", "last"};
  static const char *const unary_names[] = {"select", "map", "sort_by", "first", "last", "has",
                                            "contains", "join", "split", "range"};
  const char *const *names = arity == 0 ? nullary_names : unary_names;
  size_t count = arity == 0 ? sizeof nullary_names / sizeof *nullary_names : sizeof unary_names / sizeof *unary_names;
  if (arity == 2) return strcmp(name, "range") == 0;
  if (arity > 2) return 0;
  for (size_t i = 0; i < count; ++i)
    if (strcmp(names[i], name) == 0) return 1;
  return 0;
}

static node *parse_primary(parser *P) {
  token *t = next(P);
  switch (t->t) {
    case T_NUM:
    case T_STR: {
      node *n = mk(N_LITERAL);
      n->value = t->value;
      return n;
    }
    case T_FIELD: {
      node *n = mk(N_FIELD);
      n->a = mk(N_IDENTITY);
      n->value = t->value;
      return n;
    }
    case T_DOT: {
      if (peek(P)->t == T_STR) {
        node *n = mk(N_FIELD);
        n->a = mk(N_IDENTITY);
        n->value = next(P)->value;
        return n;
      }
      if (accept(P, T_LBRACKET)) return parse_bracket(P, mk(N_IDENTITY));
      return mk(N_IDENTITY);
    }
    case T_VAR: {
      node *n = mk(N_VAR);
      n->value = t->value;
      return n;
    }
    case T_LPAREN: {
      node *n = parse_pipe(P);
      if (!n || !expect(P, T_RPAREN, "expected ')'")) return NULL;
      return n;
    }
    case T_LBRACKET: {
      node *n = mk(N_ARRAY);
      if (accept(P, T_RBRACKET)) return n;
      if (!(n->a = parse_pipe(P)) || !expect(P, T_RBRACKET, "expected ']'")) return NULL;
      return n;
    }
    case T_LBRACE: return parse_object(P);
    /* Negates the whole postfix expression, so -.a[0] is the negative of .a[0]. The lexer never
       folds a minus into a number, which is why 3-1 is a subtraction even without spaces. */
    case T_MINUS: {
      node *n = mk(N_NEG);
      n->a = parse_postfix(P, 0);
      return n->a ? n : NULL;
    }
    case T_IDENT: {
      const char *w = t->value->str;
      if (strcmp(w, "true") == 0 || strcmp(w, "false") == 0 || strcmp(w, "null") == 0) {
        node *n = mk(N_LITERAL);
        n->value = w[0] == 'n' ? j_null() : j_bool(w[0] == 't');
        return n;
      }
      if (strcmp(w, "if") == 0) return parse_if(P);
      if (strcmp(w, "reduce") == 0) {
        node *n = mk(N_REDUCE);
        /* Parsed with allow_as off, because parse_postfix would otherwise take the word as for a
           binding and look for a pipe after the variable, where reduce has its parenthesis. */
        if (!(n->a = parse_postfix(P, 0))) return NULL;
        if (!accept_word(P, "as")) return perr(P, "expected 'as'");
        token *v = next(P);
        if (v->t != T_VAR) return perr(P, "expected a variable");
        n->value = v->value;
        if (!expect(P, T_LPAREN, "expected '('")) return NULL;
        if (!(n->b = parse_pipe(P)) || !expect(P, T_SEMI, "expected ';'")) return NULL;
        if (!(n->c = parse_pipe(P)) || !expect(P, T_RPAREN, "expected ')'")) return NULL;
        return n;
      }
      if (keyword(w)) return perr(P, "unsupported or misplaced keyword");
      node *n = mk(N_CALL);
      n->value = t->value;
      if (accept(P, T_LPAREN)) {
        size_t cap = 4;
        n->args = guest_alloc(cap * sizeof(node *));
        do {
          /* The argument array does not grow; a fifth argument is refused here before it could be
             written past the end. */
          if (n->nargs == cap) return perr(P, "too many arguments");
          if (!(n->args[n->nargs++] = parse_pipe(P))) return NULL;
        } while (accept(P, T_SEMI));
        if (!expect(P, T_RPAREN, "expected ')'")) return NULL;
      }
      if (!known_function(w, n->nargs)) return perr(P, "unknown function");
      return n;
    }
    default: return perr(P, "unexpected token");
  }
}

/* Reads a primary and wraps it in one node for each suffix, so the last suffix ends up at the
   root: .a[0]? is N_TRY over N_INDEX over N_FIELD. The lookahead at at + 1 stays within the list,
   since a T_DOT is followed at least by T_END. */
static node *parse_postfix(parser *P, int allow_as) {
  node *n = parse_primary(P);
  while (n) {
    if (peek(P)->t == T_FIELD) {
      node *f = mk(N_FIELD);
      f->a = n;
      f->value = next(P)->value;
      n = f;
    } else if (peek(P)->t == T_DOT && P->L->toks[P->L->at + 1].t == T_STR) {
      next(P);
      node *f = mk(N_FIELD);
      f->a = n;
      f->value = next(P)->value;
      n = f;
    } else if (peek(P)->t == T_DOT && P->L->toks[P->L->at + 1].t == T_LBRACKET) {
      next(P), next(P);
      n = parse_bracket(P, n);
    } else if (accept(P, T_LBRACKET)) {
      n = parse_bracket(P, n);
    } else if (accept(P, T_QUESTION)) {
      node *t = mk(N_TRY);
      t->a = n;
      n = t;
    } else {
      break;
    }
  }
  /* The body is a full parse_pipe, so the variable is visible to the end of the enclosing pipe: in
     ". as $x | f | g" both f and g see $x. */
  if (n && allow_as && accept_word(P, "as")) {
    token *v = next(P);
    if (v->t != T_VAR) return perr(P, "expected a variable after 'as'");
    if (!expect(P, T_PIPE, "expected '|' after the variable")) return NULL;
    node *a = mk(N_AS);
    a->a = n;
    a->value = v->value;
    if (!(a->b = parse_pipe(P))) return NULL;
    return a;
  }
  return n;
}

/* Passes a failed operand on as NULL, which lets the callers parse the right side inside the call
   and end their loops on n. */
static node *binop(enum kind k, enum tok op, node *a, node *b) {
  if (!a || !b) return NULL;
  node *n = mk(k);
  n->op = op, n->a = a, n->b = b;
  return n;
}

/* Loops instead of recursing, which makes these operators group to the left: 8 / 4 / 2 is (8 / 4)
   / 2 and gives 1. */
static node *parse_mul(parser *P) {
  node *n = parse_postfix(P, 1);
  while (n && (peek(P)->t == T_STAR || peek(P)->t == T_SLASH || peek(P)->t == T_PERCENT)) {
    enum tok op = next(P)->t;
    n = binop(N_BINOP, op, n, parse_postfix(P, 1));
  }
  return n;
}
static node *parse_add(parser *P) {
  node *n = parse_mul(P);
  while (n && (peek(P)->t == T_PLUS || peek(P)->t == T_MINUS)) {
    enum tok op = next(P)->t;
    n = binop(N_BINOP, op, n, parse_mul(P));
  }
  return n;
}
/* Takes at most one comparison. A second one in a row, as in 1 < 2 < 3, is refused instead of
   comparing a boolean with a number. */
static node *parse_cmp(parser *P) {
  node *n = parse_add(P);
  enum tok t = peek(P)->t;
  if (n && (t == T_EQ || t == T_NE || t == T_LT || t == T_LE || t == T_GT || t == T_GE)) {
    next(P);
    n = binop(N_BINOP, t, n, parse_add(P));
    t = peek(P)->t;
    if (n && (t == T_EQ || t == T_NE || t == T_LT || t == T_LE || t == T_GT || t == T_GE))
      return perr(P, "comparisons do not chain");
  }
  return n;
}
static node *parse_and(parser *P) {
  node *n = parse_cmp(P);
  while (n && accept_word(P, "and")) n = binop(N_AND, T_END, n, parse_cmp(P));
  return n;
}
static node *parse_or(parser *P) {
  node *n = parse_and(P);
  while (n && accept_word(P, "or")) n = binop(N_OR, T_END, n, parse_and(P));
  return n;
}
/* Recurses on the right, so a // b // c is a // (b // c): c is tried only when both a and b gave
   nothing truthy. */
static node *parse_alt(parser *P) {
  node *n = parse_or(P);
  if (n && accept(P, T_ALT)) return binop(N_ALT, T_END, n, parse_alt(P));
  return n;
}
static node *parse_comma(parser *P) {
  node *n = parse_alt(P);
  while (n && accept(P, T_COMMA)) n = binop(N_COMMA, T_END, n, parse_alt(P));
  return n;
}
/* The loosest level and the entry point for a whole expression. Commas bind tighter, so "1, 2 | f"
   runs f on both 1 and 2. */
static node *parse_pipe(parser *P) {
  node *n = parse_comma(P);
  if (n && accept(P, T_PIPE)) return binop(N_PIPE, T_END, n, parse_pipe(P));
  return n;
}

/* ---------- values ---------- */

static const char *type_name(const jvalue *v) {
  switch (v->type) {
    case J_NULL: return "null";
    case J_FALSE:
    case J_TRUE: return "boolean";
    case J_NUMBER: return "number";
    case J_STRING: return "string";
    case J_ARRAY: return "array";
    default: return "object";
  }
}

/* Only null and false count as false; 0, the empty string and empty containers are true. */
static int truthy(const jvalue *v) { return v->type != J_NULL && v->type != J_FALSE; }

/* A value's text in messages, cut short. */
static const char *shown(const jvalue *v) {
  jbuf b = {0};
  j_write(&b, v);
  /* Up to 11 bytes are shown whole. Longer text keeps its first 8 bytes and gets three dots, so
     123456789012 reads 12345678... */
  if (b.len > 11) {
    b.data[8] = b.data[9] = b.data[10] = '.';
    b.data[11] = 0;
  }
  return b.data;
}

/* Uses the order of enum jtype as the sort order between types: null, false, true, number, string,
   array, object. Reordering that enum would change sort, min, max and the comparisons. */
static int type_rank(const jvalue *v) { return (int)v->type; }

static int compare(const jvalue *a, const jvalue *b);

/* Compares bytes first and lets the shorter string come first when it is a prefix of the other:
   "ab" sorts before "abc". It takes pointers to pointers so that qsort can call it directly. */
static int cmp_keys(const void *x, const void *y) {
  const jvalue *a = *(jvalue *const *)x, *b = *(jvalue *const *)y;
  size_t n = a->len < b->len ? a->len : b->len;
  int c = memcmp(a->str, b->str, n);
  if (c) return c;
  return a->len < b->len ? -1 : a->len > b->len;
}

/* Sorts a separate array of pointers, so the object itself keeps its insertion order for writing. */
static jvalue **sorted_keys(const jvalue *o) {
  jvalue **k = guest_alloc((o->len + 1) * sizeof *k);
  memcpy(k, o->keys, o->len * sizeof *k);
  qsort(k, o->len, sizeof *k, cmp_keys);
  return k;
}

static int compare(const jvalue *a, const jvalue *b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a->type) {
    case J_NUMBER: return a->num < b->num ? -1 : a->num > b->num;
    case J_STRING: return cmp_keys(&a, &b);
    case J_ARRAY:
      for (size_t i = 0; i < a->len && i < b->len; ++i) {
        int c = compare(a->items[i], b->items[i]);
        if (c) return c;
      }
      return a->len < b->len ? -1 : a->len > b->len;
    /* The sorted key lists are compared before any value, so {"a":9} comes before {"b":1}. Values
       are looked at only once both objects are known to have the same keys, which is why the
       lookups in b succeed. */
    case J_OBJECT: {
      jvalue **ka = sorted_keys(a), **kb = sorted_keys(b);
      for (size_t i = 0; i < a->len && i < b->len; ++i) {
        int c = cmp_keys(&ka[i], &kb[i]);
        if (c) return c;
      }
      if (a->len != b->len) return a->len < b->len ? -1 : 1;
      for (size_t i = 0; i < a->len; ++i) {
        int c = compare(j_get(a, ka[i]->str, ka[i]->len), j_get(b, ka[i]->str, ka[i]->len));
        if (c) return c;
      }
      return 0;
    }
    default: return 0;
  }
}

/* Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The letter é is C3 A9; only
   C3 is counted, so its length is 1. */
static size_t utf8_count(const char *s, size_t n) {
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) c += ((unsigned char)s[i] & 0xC0) != 0x80;
  return c;
}
/* The byte offset of code point `index` (clamped to the end). */
static size_t utf8_offset(const char *s, size_t n, size_t index) {
  size_t i = 0, c = 0;
  while (i < n && c < index) {
    ++i;
    while (i < n && ((unsigned char)s[i] & 0xC0) == 0x80) ++i;
    ++c;
  }
  return i;
}

static jvalue *concat_strings(const jvalue *a, const jvalue *b) {
  jvalue *s = j_string(a->str, a->len + b->len);
  memcpy(s->str + a->len, b->str, b->len);
  s->str[a->len + b->len] = 0;
  return s;
}

/* Keys in both objects merge recursively when both values are objects; otherwise b's value wins.
   {"a":{"x":1,"y":2}} merged with {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. Every level works on a
   copy because a and b may be used elsewhere in the expression. */
static jvalue *deep_merge(const jvalue *a, const jvalue *b) {
  jvalue *out = j_copy_container(a);
  for (size_t i = 0; i < b->len; ++i) {
    jvalue *old = j_get(out, b->keys[i]->str, b->keys[i]->len);
    jvalue *v = b->items[i];
    if (old && old->type == J_OBJECT && v->type == J_OBJECT) v = deep_merge(old, v);
    j_set(out, b->keys[i], v);
  }
  return out;
}

/* An empty input gives an empty array and an empty separator splits into code points. Otherwise
   matches do not overlap and empty pieces are kept: "a,b," split by "," gives "a", "b" and "". */
static jvalue *split_string(const jvalue *s, const jvalue *sep) {
  jvalue *out = j_array();
  if (s->len == 0) return out;
  if (sep->len == 0) {
    for (size_t i = 0; i < s->len;) {
      size_t j = utf8_offset(s->str + i, s->len - i, 1);
      j_push(out, j_string(s->str + i, j));
      i += j;
    }
    return out;
  }
  size_t start = 0;
  for (size_t i = 0; i + sep->len <= s->len;) {
    if (memcmp(s->str + i, sep->str, sep->len) == 0) {
      j_push(out, j_string(s->str + start, i - start));
      i += sep->len;
      start = i;
    } else {
      ++i;
    }
  }
  j_push(out, j_string(s->str + start, s->len - start));
  return out;
}

/* The operator and both operand types choose the meaning; what fits no case raises. A result may
   be one of the operands itself and not a copy, so values must be treated as read-only once they
   have been emitted. */
static int arith(enum tok op, const jvalue *a, const jvalue *b, jvalue **out) {
  const int na = a->type == J_NUMBER, nb = b->type == J_NUMBER;
  switch (op) {
    case T_PLUS:
      /* Null is the neutral element of addition. The add builtin depends on this, as it starts its
         sum from null. */
      if (a->type == J_NULL) return *out = (jvalue *)b, OK;
      if (b->type == J_NULL) return *out = (jvalue *)a, OK;
      if (na && nb) return *out = j_number(a->num + b->num), OK;
      if (a->type == J_STRING && b->type == J_STRING) return *out = concat_strings(a, b), OK;
      if (a->type == J_ARRAY && b->type == J_ARRAY) {
        jvalue *r = j_copy_container(a);
        for (size_t i = 0; i < b->len; ++i) j_push(r, b->items[i]);
        return *out = r, OK;
      }
      if (a->type == J_OBJECT && b->type == J_OBJECT) {
        jvalue *r = j_copy_container(a);
        for (size_t i = 0; i < b->len; ++i) j_set(r, b->keys[i], b->items[i]);
        return *out = r, OK;
      }
      return raise("%s (%s) and %s (%s) cannot be added", type_name(a), shown(a), type_name(b), shown(b));
    case T_MINUS:
      if (na && nb) return *out = j_number(a->num - b->num), OK;
      if (a->type == J_ARRAY && b->type == J_ARRAY) {
        jvalue *r = j_array();
        for (size_t i = 0; i < a->len; ++i) {
          int keep = 1;
          /* Removes every item equal to one in b, not just one each: [1,2,1] - [1] leaves [2]. */
          for (size_t j = 0; j < b->len && keep; ++j) keep = compare(a->items[i], b->items[j]) != 0;
          if (keep) j_push(r, a->items[i]);
        }
        return *out = r, OK;
      }
      return raise("%s (%s) and %s (%s) cannot be subtracted", type_name(a), shown(a), type_name(b), shown(b));
    case T_STAR:
      if (na && nb) return *out = j_number(a->num * b->num), OK;
      if ((a->type == J_STRING && nb) || (na && b->type == J_STRING)) {
        const jvalue *s = na ? b : a;
        /* The count is cut towards zero: "ab" * 2.9 gives "abab", while 0.5 becomes 0 and gives
           null. The operands may stand in either order. */
        int n = (int)(na ? a->num : b->num);
        if (n <= 0) return *out = j_null(), OK;
        jvalue *r = j_string("", 0);
        for (int i = 0; i < n; ++i) r = concat_strings(r, s);
        return *out = r, OK;
      }
      if (a->type == J_OBJECT && b->type == J_OBJECT) return *out = deep_merge(a, b), OK;
      return raise("%s (%s) and %s (%s) cannot be multiplied", type_name(a), shown(a), type_name(b), shown(b));
    case T_SLASH:
      if (na && nb) {
        if (b->num == 0)
          return raise("%s (%s) and %s (%s) cannot be divided because the divisor is zero", type_name(a), shown(a),
                       type_name(b), shown(b));
        return *out = j_number(a->num / b->num), OK;
      }
      if (a->type == J_STRING && b->type == J_STRING) return *out = split_string(a, b), OK;
      return raise("%s (%s) and %s (%s) cannot be divided", type_name(a), shown(a), type_name(b), shown(b));
    case T_PERCENT:
      if (na && nb) {
        /* Works on whole numbers cut towards zero, so the result takes the sign of the left side:
           -5 % 3 is -2. A divisor such as 0.5 becomes 0 here, which is why the zero test comes
           after the conversion. */
        long long x = (long long)a->num, y = (long long)b->num;
        if (y == 0)
          return raise("%s (%s) and %s (%s) cannot be divided because the divisor is zero", type_name(a), shown(a),
                       type_name(b), shown(b));
        /* The remainder by -1 is 0 for any integer, and computing it for the smallest long long
           would overflow. */
        if (y == -1) return *out = j_number(0), OK;
        return *out = j_number((double)(x % y)), OK;
      }
      return raise("%s (%s) and %s (%s) cannot be divided", type_name(a), shown(a), type_name(b), shown(b));
    /* The remaining operators are the six comparisons. They accept any pair of types, because
       compare orders different types by rank. */
    default: {
      int c = compare(a, b);
      int r = op == T_EQ ? c == 0 : op == T_NE ? c != 0 : op == T_LT ? c < 0 : op == T_LE ? c <= 0
            : op == T_GT ? c > 0 : c >= 0;
      return *out = j_bool(r), OK;
    }
  }
}

/* Containers match partially and recursively, strings by substring, everything else by equality.
   [{"a":1,"b":2}] contains [{"a":1}]. Several items of b may be satisfied by the same item of a,
   so [1] contains [1,1]. */
static int contains(const jvalue *a, const jvalue *b) {
  if (a->type == J_OBJECT && b->type == J_OBJECT) {
    for (size_t i = 0; i < b->len; ++i) {
      jvalue *av = j_get(a, b->keys[i]->str, b->keys[i]->len);
      if (!av || !contains(av, b->items[i])) return 0;
    }
    return 1;
  }
  if (a->type == J_ARRAY && b->type == J_ARRAY) {
    for (size_t i = 0; i < b->len; ++i) {
      int found = 0;
      for (size_t j = 0; j < a->len && !found; ++j) found = contains(a->items[j], b->items[i]);
      if (!found) return 0;
    }
    return 1;
  }
  if (a->type == J_STRING && b->type == J_STRING) {
    if (b->len == 0) return 1;
    for (size_t i = 0; i + b->len <= a->len; ++i)
      if (memcmp(a->str + i, b->str, b->len) == 0) return 1;
    return 0;
  }
  return compare(a, b) == 0;
}

/* ---------- evaluation ---------- */

typedef struct env env;
/* A chain of variable bindings, innermost first. The entries are locals of as_cb and
   reduce_item_cb, so a binding lives only while its body is being evaluated and must not be kept
   beyond that. */
struct env {
  jvalue *name;
  jvalue *value;
  env *up;
};

/* Receives one output. A nonzero return asks the producer to stop, and the producer hands that
   value on to its own caller. */
typedef int (*emit_fn)(void *ctx, jvalue *v);

static int eval(node *n, jvalue *in, env *e, emit_fn emit, void *ctx);

typedef struct {
  jvalue *items;
} collector;
static int collect_cb(void *ctx, jvalue *v) {
  j_push(((collector *)ctx)->items, v);
  return OK;
}
/* Gathers all outputs into an array. collect_cb never asks to stop. After a failure *out holds the
   outputs given before it, so callers must test the result first. */
static int collect(node *n, jvalue *in, env *e, jvalue **out) {
  collector c = {j_array()};
  int r = eval(n, in, e, collect_cb, &c);
  *out = c.items;
  return r;
}

/* A missing object key and an array index out of range give null, and so does indexing null
   itself. That is why .a.b on {} is null and not an error, while .a on a number raises. */
static int index_value(const jvalue *t, const jvalue *k, jvalue **out) {
  if (t->type == J_NULL && (k->type == J_STRING || k->type == J_NUMBER || k->type == J_NULL))
    return *out = j_null(), OK;
  if (t->type == J_OBJECT && k->type == J_STRING) {
    jvalue *v = j_get(t, k->str, k->len);
    return *out = v ? v : j_null(), OK;
  }
  if (t->type == J_ARRAY && k->type == J_NUMBER) {
    /* The floor comes first, so 1.7 reads item 1. Negative indexes count from the end: -1 in an
       array of 3 becomes 2, while -4 becomes -1 and gives null. */
    double d = floor(k->num);
    if (d < 0) d += (double)t->len;
    if (d < 0 || d >= (double)t->len) return *out = j_null(), OK;
    return *out = t->items[(size_t)d], OK;
  }
  if (k->type == J_STRING) return raise("Cannot index %s with \"%s\"", type_name(t), k->str);
  return raise("Cannot index %s with %s", type_name(t), type_name(k));
}

/* A missing bound, whether a NULL pointer or a JSON null, means the start or the end. With 5 items
   -2 becomes 3. Fractions widen the slice, as the start is floored and the end raised: 1.2 to 3.5
   covers 1 to 4. The result is clamped to 0 and len. */
static int slice_bound(const jvalue *v, size_t len, int is_end, size_t *out) {
  if (!v || v->type == J_NULL) return *out = is_end ? len : 0, OK;
  if (v->type != J_NUMBER) return raise("Start and end indices of an array slice must be numbers");
  double d = v->num;
  if (d < 0) d += (double)len;
  d = is_end ? ceil(d) : floor(d);
  if (d < 0) d = 0;
  if (d > (double)len) d = (double)len;
  return *out = (size_t)d, OK;
}

static int slice_value(const jvalue *t, const jvalue *from, const jvalue *to, jvalue **out) {
  if (t->type == J_NULL) return *out = j_null(), OK;
  if (t->type != J_ARRAY && t->type != J_STRING) return raise("Cannot index %s with object", type_name(t));
  /* Strings are sliced by code points, not bytes, so the bounds are worked out on the count and
     turned into byte offsets at the end. A slice therefore does not cut a multibyte character. */
  size_t len = t->type == J_ARRAY ? t->len : utf8_count(t->str, t->len);
  size_t a, b;
  if (slice_bound(from, len, 0, &a) || slice_bound(to, len, 1, &b)) return FAILED;
  /* A start beyond the end gives an empty result; without this the string length sb - sa would
     wrap around. */
  if (b < a) b = a;
  if (t->type == J_ARRAY) {
    jvalue *r = j_array();
    for (size_t i = a; i < b; ++i) j_push(r, t->items[i]);
    return *out = r, OK;
  }
  size_t sa = utf8_offset(t->str, t->len, a), sb = utf8_offset(t->str, t->len, b);
  return *out = j_string(t->str + sa, sb - sa), OK;
}

static int iterate(jvalue *t, emit_fn emit, void *ctx) {
  if (t->type != J_ARRAY && t->type != J_OBJECT) return raise("Cannot iterate over %s", type_name(t));
  for (size_t i = 0; i < t->len; ++i) {
    int r = emit(ctx, t->items[i]);
    if (r) return r;
  }
  return OK;
}

/* Each step of a chained evaluation keeps its continuation here. */
typedef struct {
  node *n;
  env *e;
  jvalue *in;
  /* The value an earlier step put aside for a later one: the target of an index or slice, the
     right operand of a binary operator, or the current key of an object entry. */
  jvalue *left;
  emit_fn emit;
  void *ctx;
  /* The object entry being built; for N_ALT a flag saying that a truthy output has been seen. */
  size_t index;
  /* The object built so far, the reduce state, the first bound of a slice or range, or the value
     found by first. */
  jvalue *acc;
} frame;

static int then_pipe(void *ctx, jvalue *v) {
  frame *f = ctx;
  return eval(f->n->b, v, f->e, f->emit, f->ctx);
}

static int field_cb(void *ctx, jvalue *t) {
  frame *f = ctx;
  jvalue *out;
  if (index_value(t, f->n->value, &out)) return FAILED;
  return f->emit(f->ctx, out);
}

static int index_key_cb(void *ctx, jvalue *k) {
  frame *f = ctx;
  jvalue *out;
  if (index_value(f->left, k, &out)) return FAILED;
  return f->emit(f->ctx, out);
}
/* Works on a copy of the frame because it may be called once for each target. The index expression
   is evaluated against f->in and not the target, so in .a[.i] the i is read from the original
   input. */
static int index_target_cb(void *ctx, jvalue *t) {
  frame *f = ctx;
  frame g = *f;
  g.left = t;
  return eval(f->n->b, f->in, f->e, index_key_cb, &g);
}

static int slice_to_cb(void *ctx, jvalue *to) {
  frame *f = ctx;
  jvalue *out;
  if (slice_value(f->left, f->acc, to, &out)) return FAILED;
  return f->emit(f->ctx, out);
}
static int slice_from_cb(void *ctx, jvalue *from) {
  frame *f = ctx;
  frame g = *f;
  g.acc = from;
  /* Leaves the end bound NULL and goes straight to the last step; slice_bound reads that as the
     end of the value. */
  if (!f->n->c) return slice_to_cb(&g, NULL);
  return eval(f->n->c, f->in, f->e, slice_to_cb, &g);
}
static int slice_target_cb(void *ctx, jvalue *t) {
  frame *f = ctx;
  frame g = *f;
  g.left = t;
  if (!f->n->b) return slice_from_cb(&g, NULL);
  return eval(f->n->b, f->in, f->e, slice_from_cb, &g);
}

static int iter_cb(void *ctx, jvalue *t) {
  frame *f = ctx;
  return iterate(t, f->emit, f->ctx);
}

/* Binary operators: the right operand's outputs outside, the left's inside. */
static int binop_left_cb(void *ctx, jvalue *l) {
  frame *f = ctx;
  jvalue *out;
  if (arith(f->n->op, l, f->left, &out)) return FAILED;
  return f->emit(f->ctx, out);
}
/* For every right output the left side is evaluated again, so (1,2) + (10,20) gives 11, 12, 21,
   22. */
static int binop_right_cb(void *ctx, jvalue *r) {
  frame *f = ctx;
  frame g = *f;
  g.left = r;
  return eval(f->n->a, f->in, f->e, binop_left_cb, &g);
}

static int bool_right_cb(void *ctx, jvalue *r) {
  frame *f = ctx;
  return f->emit(f->ctx, j_bool(truthy(r)));
}
/* Decides without the right side where it can: false and x, or true or x, gives a single boolean
   and never evaluates x. f is passed on as it is because nothing in it changes. */
static int bool_left_cb(void *ctx, jvalue *l) {
  frame *f = ctx;
  if (f->n->k == N_AND && !truthy(l)) return f->emit(f->ctx, j_bool(0));
  if (f->n->k == N_OR && truthy(l)) return f->emit(f->ctx, j_bool(1));
  return eval(f->n->b, f->in, f->e, bool_right_cb, f);
}

/* Drops null and false, passes the rest on, and records in index that the fallback is not needed. */
static int alt_cb(void *ctx, jvalue *v) {
  frame *f = ctx;
  if (!truthy(v)) return OK;
  f->index = 1;
  return f->emit(f->ctx, v);
}

static int neg_cb(void *ctx, jvalue *v) {
  frame *f = ctx;
  if (v->type != J_NUMBER) return raise("%s (%s) cannot be negated", type_name(v), shown(v));
  return f->emit(f->ctx, j_number(-v->num));
}

/* Object construction: entry by entry, earlier entries' outputs outside. */
static int object_step(frame *f, jvalue *obj);
/* Copies the partial object for each value, since other outputs continue from the same one.
   {a:(1,2), b:(3,4)} gives four objects, with a,b being 1,3 then 1,4 then 2,3 then 2,4. */
static int object_value_cb(void *ctx, jvalue *v) {
  frame *f = ctx;
  jvalue *obj = j_copy_container(f->acc);
  j_set(obj, f->left, v);
  frame g = *f;
  g.index = f->index + 1;
  return object_step(&g, obj);
}
static int object_key_cb(void *ctx, jvalue *k) {
  frame *f = ctx;
  if (k->type != J_STRING) return raise("Object keys must be strings");
  frame g = *f;
  g.left = k;
  return eval(f->n->vals[f->index], f->in, f->e, object_value_cb, &g);
}
/* Emits the object once all entries are in; {} has none and is emitted at once. Otherwise it
   evaluates the key of the current entry, and object_value_cb comes back here with the next index. */
static int object_step(frame *f, jvalue *obj) {
  if (f->index == f->n->nargs) return f->emit(f->ctx, obj);
  frame g = *f;
  g.acc = obj;
  return eval(f->n->args[f->index], f->in, f->e, object_key_cb, &g);
}

static int if_cb(void *ctx, jvalue *c) {
  frame *f = ctx;
  return eval(truthy(c) ? f->n->b : f->n->c, f->in, f->e, f->emit, f->ctx);
}

/* Runs the body once for each value, with the original input and not the value as its dot. The new
   binding goes in front of the chain, so it hides an outer variable of the same name. */
static int as_cb(void *ctx, jvalue *v) {
  frame *f = ctx;
  env bound = {f->n->value, v, f->e};
  return eval(f->n->b, f->in, &bound, f->emit, f->ctx);
}

typedef struct {
  jvalue *last;
  int any;
} last_holder;
static int last_cb(void *ctx, jvalue *v) {
  last_holder *h = ctx;
  h->last = v;
  h->any = 1;
  return OK;
}
/* The state is the input of the update and the item is its variable; the last output becomes the
   new state. "reduce .[] as $x (0; . + $x)" over [1,2,3] goes 0, 1, 3, 6. An update without output
   sets the state to null. */
static int reduce_item_cb(void *ctx, jvalue *x) {
  frame *f = ctx;
  env bound = {f->n->value, x, f->e};
  last_holder h = {j_null(), 0};
  if (eval(f->n->c, f->acc, &bound, last_cb, &h)) return FAILED;
  f->acc = h.last;
  return OK;
}
/* Runs the whole reduction once for each initial value. The state sits in g.acc, which
   reduce_item_cb changes through the pointer, so the final value is read from there. */
static int reduce_init_cb(void *ctx, jvalue *init) {
  frame *f = ctx;
  frame g = *f;
  g.acc = init;
  if (eval(f->n->a, f->in, f->e, reduce_item_cb, &g)) return FAILED;
  return f->emit(f->ctx, g.acc);
}

/* Keeps the value and stops the producer, so first(range(1000000)) computes one number only. */
static int first_cb(void *ctx, jvalue *v) {
  frame *f = ctx;
  f->acc = v;
  return STOP;
}

static int sort_values(jvalue *arr, jvalue **keys);
static int call(node *n, jvalue *in, env *e, emit_fn emit, void *ctx);

/* Evaluates n with in as its input and sends each output to emit before the next one is computed.
   The frame and its copies live on the C stack, which is enough because every callback runs before
   the eval that was given it returns. */
static int eval(node *n, jvalue *in, env *e, emit_fn emit, void *ctx) {
  frame f = {n, e, in, NULL, emit, ctx, 0, NULL};
  switch (n->k) {
    case N_IDENTITY: return emit(ctx, in);
    case N_LITERAL: return emit(ctx, n->value);
    case N_FIELD:
      /* With the plain input as target the callback can be called directly, which saves one round
         through eval for common paths such as .a. */
      if (n->a->k == N_IDENTITY) return field_cb(&f, in);
      return eval(n->a, in, e, field_cb, &f);
    case N_INDEX: return eval(n->a, in, e, index_target_cb, &f);
    case N_SLICE: return eval(n->a, in, e, slice_target_cb, &f);
    case N_ITER:
      if (n->a->k == N_IDENTITY) return iterate(in, emit, ctx);
      return eval(n->a, in, e, iter_cb, &f);
    case N_PIPE: return eval(n->a, in, e, then_pipe, &f);
    case N_COMMA: {
      int r = eval(n->a, in, e, emit, ctx);
      return r ? r : eval(n->b, in, e, emit, ctx);
    }
    case N_BINOP: return eval(n->b, in, e, binop_right_cb, &f);
    case N_AND:
    case N_OR: return eval(n->a, in, e, bool_left_cb, &f);
    case N_ALT: {
      /* The left side may fail and set a message although the whole expression succeeds, so the
         earlier text is put back. (.a | keys) // 0 gives 0 when .a is a number. */
      const char *saved = error_text;
      int r = eval(n->a, in, e, alt_cb, &f);
      if (r == STOP) return r;
      error_text = saved;
      /* index is set once the left side gave a truthy output; the right side is then not
         evaluated. (null,1,false,2) // 9 gives 1 and 2. */
      if (f.index) return r == FAILED ? OK : r;
      return eval(n->b, in, e, emit, ctx);
    }
    case N_NEG: return eval(n->a, in, e, neg_cb, &f);
    case N_ARRAY: {
      if (!n->a) return emit(ctx, j_array());
      jvalue *items;
      if (collect(n->a, in, e, &items)) return FAILED;
      return emit(ctx, items);
    }
    case N_OBJECT: return object_step(&f, j_object());
    case N_IF: return eval(n->a, in, e, if_cb, &f);
    case N_AS: return eval(n->a, in, e, as_cb, &f);
    case N_REDUCE: return eval(n->b, in, e, reduce_init_cb, &f);
    case N_VAR:
      /* Searches from the innermost binding outwards. Names are resolved only when the variable is
         reached, so an undefined one in a branch that is not taken raises nothing. */
      for (env *b = e; b; b = b->up)
        if (strcmp(b->name->str, n->value->str) == 0) return emit(ctx, b->value);
      return raise("$%s is not defined", n->value->str);
    case N_TRY: {
      int r = eval(n->a, in, e, emit, ctx);
      /* A failure ends the outputs without an error, so .[]? on a number gives nothing. STOP is
         passed through for the first(...) that is waiting for it. */
      return r == FAILED ? OK : r;
    }
    case N_CALL: return call(n, in, e, emit, ctx);
  }
  return raise("unknown expression");
}

/* ---------- builtins ---------- */

static int cmp_values(const void *x, const void *y) { return compare(*(jvalue *const *)x, *(jvalue *const *)y); }

/* A sort record. order is the original position and settles ties, because qsort does not promise
   to keep equal elements in order. */
typedef struct {
  jvalue *key;
  jvalue *value;
  size_t order;
} keyed;
static int cmp_keyed(const void *x, const void *y) {
  const keyed *a = x, *b = y;
  int c = compare(a->key, b->key);
  if (c) return c;
  return a->order < b->order ? -1 : a->order > b->order;
}

/* Sorts an array by `keys` (parallel), or by the items themselves. */
static int sort_values(jvalue *arr, jvalue **keys) {
  keyed *k = guest_alloc((arr->len + 1) * sizeof *k);
  for (size_t i = 0; i < arr->len; ++i) k[i] = (keyed){keys ? keys[i] : arr->items[i], arr->items[i], i};
  qsort(k, arr->len, sizeof *k, cmp_keyed);
  for (size_t i = 0; i < arr->len; ++i) arr->items[i] = k[i].value;
  return OK;
}

static jvalue *to_json_text(const jvalue *v) {
  jbuf b = {0};
  j_write(&b, v);
  return j_string(b.data, b.len);
}

static int require_array(const jvalue *v, const char *what) {
  if (v->type == J_ARRAY) return OK;
  return raise("Cannot %s %s (%s)", what, type_name(v), shown(v));
}

/* The functions without arguments that give exactly one output; empty gives none and is handled in
   call. Unless a failure is returned, *out is set. */
static int nullary(const char *name, jvalue *in, jvalue **out) {
  if (!strcmp(name, "not")) return *out = j_bool(!truthy(in)), OK;
  if (!strcmp(name, "length")) {
    switch (in->type) {
      case J_NULL: return *out = j_number(0), OK;
      case J_NUMBER: return *out = j_number(fabs(in->num)), OK;
      case J_STRING: return *out = j_number((double)utf8_count(in->str, in->len)), OK;
      case J_ARRAY:
      case J_OBJECT: return *out = j_number((double)in->len), OK;
      default: return raise("%s (%s) has no length", type_name(in), shown(in));
    }
  }
  if (!strcmp(name, "type")) return *out = j_cstring(type_name(in)), OK;
  if (!strcmp(name, "keys")) {
    jvalue *r = j_array();
    if (in->type == J_OBJECT) {
      jvalue **k = sorted_keys(in);
      for (size_t i = 0; i < in->len; ++i) j_push(r, k[i]);
    } else if (in->type == J_ARRAY) {
      for (size_t i = 0; i < in->len; ++i) j_push(r, j_number((double)i));
    } else {
      return raise("%s (%s) has no keys", type_name(in), shown(in));
    }
    return *out = r, OK;
  }
  if (!strcmp(name, "add")) {
    if (in->type != J_ARRAY && in->type != J_OBJECT) return raise("Cannot iterate over %s", type_name(in));
    jvalue *acc = j_null();
    for (size_t i = 0; i < in->len; ++i)
      if (arith(T_PLUS, acc, in->items[i], &acc)) return FAILED;
    return *out = acc, OK;
  }
  if (!strcmp(name, "sort") || !strcmp(name, "unique")) {
    if (require_array(in, "sort")) return FAILED;
    /* Sorts a copy, as the input may still be read by other parts of the expression. */
    jvalue *r = j_copy_container(in);
    qsort(r->items, r->len, sizeof *r->items, cmp_values);
    if (name[0] == 'u') {
      /* After sorting, equal items are neighbours, so comparing with the last one kept is enough.
         w never passes i, which makes the move in place safe. */
      size_t w = 0;
      for (size_t i = 0; i < r->len; ++i)
        if (w == 0 || compare(r->items[w - 1], r->items[i]) != 0) r->items[w++] = r->items[i];
      r->len = w;
    }
    return *out = r, OK;
  }
  if (!strcmp(name, "min") || !strcmp(name, "max")) {
    if (require_array(in, "find the extremes of")) return FAILED;
    if (in->len == 0) return *out = j_null(), OK;
    jvalue *best = in->items[0];
    for (size_t i = 1; i < in->len; ++i) {
      int c = compare(in->items[i], best);
      /* Among equal items min keeps the first and max the last. The second letter of the name
         tells the two apart. */
      if (name[1] == 'i' ? c < 0 : c >= 0) best = in->items[i];
    }
    return *out = best, OK;
  }
  if (!strcmp(name, "to_entries")) {
    if (in->type != J_OBJECT) return raise("%s (%s) has no keys", type_name(in), shown(in));
    jvalue *r = j_array();
    for (size_t i = 0; i < in->len; ++i) {
      jvalue *entry = j_object();
      j_set(entry, j_cstring("key"), in->keys[i]);
      j_set(entry, j_cstring("value"), in->items[i]);
      j_push(r, entry);
    }
    return *out = r, OK;
  }
  if (!strcmp(name, "from_entries")) {
    if (in->type != J_ARRAY && in->type != J_OBJECT) return raise("Cannot iterate over %s", type_name(in));
    jvalue *r = j_object();
    static const char *const key_names[] = {"key", "k", "name", "Name", "K", "Key"};
    for (size_t i = 0; i < in->len; ++i) {
      jvalue *entry = in->items[i], *key = j_null();
      for (size_t k = 0; k < 6; ++k) {
        jvalue *v;
        if (index_value(entry, j_cstring(key_names[k]), &v)) return FAILED;
        /* Takes the first name whose value is truthy, so a key of null or false counts as missing
           and the search goes on. index_value raises for an entry that is neither an object nor
           null, and a null entry fails at the string test below. */
        if (truthy(v)) {
          key = v;
          break;
        }
      }
      if (key->type != J_STRING) return raise("Cannot use %s (%s) as object key", type_name(key), shown(key));
      /* Tests for presence and not truth, so {"key":"a","value":false} keeps its false. Without
         value or v the member becomes null. */
      jvalue *value = j_cget(entry, "value");
      if (!value) value = j_cget(entry, "v");
      j_set(r, key, value ? value : j_null());
    }
    return *out = r, OK;
  }
  if (!strcmp(name, "tostring")) return *out = in->type == J_STRING ? in : to_json_text(in), OK;
  if (!strcmp(name, "tonumber")) {
    if (in->type == J_NUMBER) return *out = in, OK;
    if (in->type == J_STRING) {
      const char *error = NULL;
      jvalue *v = j_parse(in->str, in->len, &error);
      /* Any JSON text parses here, so the type has to be tested as well: the string "true" is
         valid JSON but still raises. */
      if (v && v->type == J_NUMBER) return *out = v, OK;
      return raise("Cannot parse '%s' as JSON", in->str);
    }
    return raise("%s (%s) cannot be parsed as a number", type_name(in), shown(in));
  }
  if (!strcmp(name, "ascii_downcase")) {
    if (in->type != J_STRING) return raise("ascii_downcase input must be a string");
    jvalue *r = j_string(in->str, in->len);
    for (size_t i = 0; i < r->len; ++i)
      if (r->str[i] >= 'A' && r->str[i] <= 'Z') r->str[i] = (char)(r->str[i] + 32);
    return *out = r, OK;
  }
  if (!strcmp(name, "first")) return index_value(in, j_number(0), out);
  if (!strcmp(name, "last")) return index_value(in, j_number(-1), out);
  return raise("%s/0 is not defined", name);
}

typedef struct {
  frame *f;
  const char *name;
} unary_ctx;

/* Runs once for each output of the argument, with f->in as the function's input. "abc" |
   contains("a","z") therefore gives true and then false. */
static int unary_cb(void *ctx, jvalue *arg) {
  frame *f = ((unary_ctx *)ctx)->f;
  const char *name = ((unary_ctx *)ctx)->name;
  jvalue *in = f->in, *out;
  if (!strcmp(name, "has")) {
    if (in->type == J_OBJECT && arg->type == J_STRING) return f->emit(f->ctx, j_bool(j_get(in, arg->str, arg->len) != NULL));
    if (in->type == J_ARRAY && arg->type == J_NUMBER)
      return f->emit(f->ctx, j_bool(arg->num >= 0 && arg->num < (double)in->len));
    return raise("Cannot check whether %s has a %s key", type_name(in), type_name(arg));
  }
  if (!strcmp(name, "contains")) {
    /* Booleans have two type tags, so true against false must be let through as the same type. Any
       other difference of type raises. */
    if (type_rank(in) != type_rank(arg) && !(in->type <= J_TRUE && arg->type <= J_TRUE && in->type != J_NULL && arg->type != J_NULL))
      return raise("%s (%s) and %s (%s) cannot have their containment checked", type_name(in), shown(in),
                   type_name(arg), shown(arg));
    return f->emit(f->ctx, j_bool(contains(in, arg)));
  }
  if (!strcmp(name, "join")) {
    if (in->type != J_ARRAY && in->type != J_OBJECT) return raise("Cannot iterate over %s", type_name(in));
    /* The separator is used only between items, so its type matters only from the second item on. */
    if (arg->type != J_STRING && in->len > 1) return raise("%s (%s) cannot be added", type_name(arg), shown(arg));
    jbuf b = {0};
    buf_put(&b, "", 0);
    for (size_t i = 0; i < in->len; ++i) {
      /* The separator goes before every item but the first. A null item adds no text but keeps its
         separator: [1,null,"a"] joined by "-" gives "1--a". */
      if (i) buf_put(&b, arg->str, arg->len);
      jvalue *v = in->items[i];
      if (v->type == J_STRING) buf_put(&b, v->str, v->len);
      else if (v->type == J_NUMBER || v->type == J_TRUE || v->type == J_FALSE) j_write(&b, v);
      else if (v->type != J_NULL) return raise("Cannot join with %s", type_name(v));
    }
    return f->emit(f->ctx, j_string(b.data, b.len));
  }
  if (!strcmp(name, "split")) {
    if (in->type != J_STRING || arg->type != J_STRING) return raise("split input and separator must be strings");
    return f->emit(f->ctx, split_string(in, arg));
  }
  if (!strcmp(name, "range")) {
    if (arg->type != J_NUMBER) return raise("Range bounds must be numeric");
    /* The upper bound is excluded, so range(2.5) gives 0, 1, 2, and a bound of 0 or less gives
       nothing. */
    for (double d = 0; d < arg->num; d += 1) {
      int r = f->emit(f->ctx, j_number(d));
      if (r) return r;
    }
    return OK;
  }
  (void)out;
  return raise("%s/1 is not defined", name);
}

static int range2_to_cb(void *ctx, jvalue *to) {
  frame *f = ctx;
  if (f->acc->type != J_NUMBER || to->type != J_NUMBER) return raise("Range bounds must be numeric");
  for (double d = f->acc->num; d < to->num; d += 1) {
    int r = f->emit(f->ctx, j_number(d));
    if (r) return r;
  }
  return OK;
}
/* Start values are the outer loop and end values the inner one: range(0,1;3) gives 0, 1, 2 and
   then 1, 2. */
static int range2_from_cb(void *ctx, jvalue *from) {
  frame *f = ctx;
  frame g = *f;
  g.acc = from;
  return eval(f->n->args[1], f->in, f->e, range2_to_cb, &g);
}

/* Emits the input and not the condition, once for each truthy output of the condition, so
   select(true,true) gives the input twice. */
static int select_cb(void *ctx, jvalue *c) {
  frame *f = ctx;
  return truthy(c) ? f->emit(f->ctx, f->in) : OK;
}

/* Sends a call to its code by arity and name. Arguments are passed as unevaluated nodes, because
   each function decides on which input and how often they run. */
static int call(node *n, jvalue *in, env *e, emit_fn emit, void *ctx) {
  const char *name = n->value->str;
  frame f = {n, e, in, NULL, emit, ctx, 0, NULL};
  if (n->nargs == 0) {
    if (!strcmp(name, "empty")) return OK;
    jvalue *out;
    if (nullary(name, in, &out)) return FAILED;
    return emit(ctx, out);
  }
  if (n->nargs == 1) {
    if (!strcmp(name, "select")) return eval(n->args[0], in, e, select_cb, &f);
    if (!strcmp(name, "map")) {
      if (in->type != J_ARRAY && in->type != J_OBJECT) return raise("Cannot iterate over %s", type_name(in));
      jvalue *r = j_array();
      for (size_t i = 0; i < in->len; ++i) {
        /* The collector of every item points at the same array, so an item may add none, one or
           several results: [1,2] | map(.,.) gives [1,1,2,2]. */
        collector c = {r};
        if (eval(n->args[0], in->items[i], e, collect_cb, &c)) return FAILED;
      }
      return emit(ctx, r);
    }
    if (!strcmp(name, "sort_by")) {
      if (require_array(in, "sort")) return FAILED;
      jvalue *r = j_copy_container(in);
      /* The key of an item is the array of all outputs of the argument, and arrays compare item by
         item. sort_by(.a, .b) thus sorts by .a and then by .b. */
      jvalue **keys = guest_alloc((r->len + 1) * sizeof *keys);
      for (size_t i = 0; i < r->len; ++i)
        if (collect(n->args[0], r->items[i], e, &keys[i])) return FAILED;
      sort_values(r, keys);
      return emit(ctx, r);
    }
    if (!strcmp(name, "first")) {
      int r = eval(n->args[0], in, e, first_cb, &f);
      /* STOP is the normal outcome here and ends at this point, before the value is emitted. acc
         stays NULL when the argument gave no output, which differs from a JSON null. */
      if (r == FAILED) return r;
      return f.acc ? emit(ctx, f.acc) : OK;
    }
    if (!strcmp(name, "last")) {
      /* last starts as NULL and any records whether there was an output, so last(empty) gives
         nothing. */
      last_holder h = {NULL, 0};
      if (eval(n->args[0], in, e, last_cb, &h)) return FAILED;
      return h.any ? emit(ctx, h.last) : OK;
    }
    if (!strcmp(name, "has") || !strcmp(name, "contains") || !strcmp(name, "join") || !strcmp(name, "split") ||
        !strcmp(name, "range")) {
      unary_ctx u = {&f, name};
      return eval(n->args[0], in, e, unary_cb, &u);
    }
  }
  if (n->nargs == 2 && !strcmp(name, "range")) return eval(n->args[0], in, e, range2_from_cb, &f);
  return raise("%s/%d is not defined", name, (int)n->nargs);
}

/* ---------- the plugin ---------- */

static int error_status(const char *message) {
  if (strncmp(message, "Permission denied: ", 19) == 0) return 403;
  if (strncmp(message, "Read failed: Not found: ", 24) == 0) return 404;
  return 400;
}

/* Runs the steps in order: arguments, compilation, file, document, evaluation. Each step answers
   with its own error response when it fails, so later steps can rely on what came before. */
__attribute__((export_name("handle"))) int64_t handle(int32_t ptr, int32_t len) {
  jvalue *file = NULL;
  int64_t refusal = 0;
  jvalue *args = file_arguments(ptr, len, &file, &refusal);
  if (!args) return refusal;
  jvalue *expr = j_cget(args, "expr");
  if (!expr || expr->type != J_STRING) return respond_error(400, "expr is required");

  lexed L = lex(expr->str, expr->len);
  parser P = {&L, L.error};
  node *program = NULL;
  if (!P.error) {
    program = parse_pipe(&P);
    /* parse_pipe stops at the first token it cannot use. Without this test an expression such as
       ". ]" would run as if the rest were not there. */
    if (program && peek(&P)->t != T_END) perr(&P, "unexpected text after the expression");
  }
  if (P.error || !program) {
    jbuf b = {0};
    buf_puts(&b, "failed to compile jq expression: ");
    buf_puts(&b, P.error ? P.error : "invalid expression");
    return respond_error(400, b.data);
  }

  jvalue *host_args = j_object();
  j_set(host_args, j_cstring("path"), file);
  unsigned char *bytes = NULL;
  size_t n = 0;
  jvalue *answer = host_call_data(zarndb_read_file, host_args, &bytes, &n);
  if (!answer || answer->type != J_OBJECT) return respond_error(413, "file too large to read");
  /* bytes is already set when the host answered in its usual spelling. Otherwise the answer was
     read whole and is either an error message or data still in Base64. */
  if (!bytes) {
    jvalue *error = j_cget(answer, "error");
    if (error && error->type == J_STRING) return respond_error(error_status(error->str), error->str);
    jvalue *data = j_cget(answer, "data");
    if (!data || data->type != J_STRING) return respond_error(500, "the host gave no data");
    bytes = base64_decode(data->str, data->len, &n);
    if (!bytes) return respond_error(500, "the host gave malformed data");
  }
  /* "." writes the document as it stands when it already is in the
   * writer's form: no tree is built. */
  jvalue *doc = program->k == N_IDENTITY ? j_kept_text((const char *)bytes, n) : NULL;
  const char *parse_error = NULL;
  /* Every expression other than a bare dot comes here, because a value that holds only its text
     has no items to evaluate over. */
  if (!doc) doc = j_parse((const char *)bytes, n, &parse_error);
  if (!doc) {
    jbuf b = {0};
    buf_puts(&b, "failed to parse file as JSON: ");
    buf_puts(&b, parse_error);
    return respond_error(400, b.data);
  }

  jvalue *outputs;
  /* Outputs are all collected before anything is answered, so a failure after some outputs gives
     only the error and no partial result. */
  if (collect(program, doc, NULL, &outputs) == FAILED) return respond_error(400, error_text ? error_text : "error");
  jvalue *reply = j_object();
  j_set(reply, j_cstring("outputs"), outputs);
  return respond_json(200, reply);
}
