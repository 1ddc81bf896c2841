// The reader of JSON request bodies: one pass over the text with a position,
// so that every refusal can say where reading stopped. Syntax faults (400)
// and faults of fit (422) keep their categories apart.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

// Nesting bound of the body reader: the 128th open container is refused.
constexpr int kMaxDepth = 128;

// `is_integer` says which field counts: `magnitude` with `negative` apart for integers, `value`
// otherwise. An integer outside the 64-bit range, such as 18446744073709551616, lands in `value`
// as a double. "-0" stays an integer with magnitude 0.
struct Number {
  bool is_integer = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // integers that fit
  double value = 0;             // everything else
};

// A number as refusal texts show it: fixed notation, shortest digits,
// ".0" added to whole numbers.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest digits first, then written out without an exponent.
  char buf[64];
  // Scientific form separates digits from exponent, so the point can be placed by hand below. For
  // 1234.5 the buffer holds "1.2345e+03": digits "12345", exponent 3, point 4, giving "1234.5".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // `from_chars` takes a leading minus but not a plus, so the plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  // Values below one: 0.00125 has digits "125" and exponent -3, so point is -2 and two zeros go
  // between "0." and the digits.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // All digits lie before the point, so zeros fill the gap: 1e20 has the single digit "1" and
    // point 21, hence twenty zeros and then ".0".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// A cursor over the text that the value readers below drive step by step. Scanning methods return
// false on failure, and callers must pass that straight up, since nothing here recovers or
// rewinds. The text is only viewed, so it has to outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // --- errors: each returns false so callers can `return fail(...)` ---
  bool syntax_at(std::string message, std::size_t pos) {
    // The first fault is kept and later ones are ignored, so an outer reader that also reports a
    // failure cannot blur where reading really stopped.
    if (!failed_) {
      failed_ = true;
      syntax_ = true;
      message_ = std::move(message);
      pos_err_ = pos;
    }
    return false;
  }
  // At the byte being looked at, counted.
  bool syntax_here(std::string message) { return syntax_at(std::move(message), std::min(pos_ + 1, s_.size())); }
  bool data_at(std::string message, std::size_t pos) {
    if (!failed_) {
      failed_ = true;
      syntax_ = false;
      message_ = std::move(message);
      pos_err_ = pos;
      // The path is turned into text right now because callers pop their segments while returning,
      // also on failure. Built later, the location would be empty or too short.
      location_ = location_text();
    }
    return false;
  }
  // Uses the count of bytes consumed so far, so after a scalar the column is that of its last
  // byte.
  bool data(std::string message) { return data_at(std::move(message), pos_); }

  bool failed() const { return failed_; }
  bool syntax_error() const { return syntax_; }
  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }
  std::string position_text() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos_err_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(pos_err_ - line_start);
  }

  // --- the location of the member being read ---
  void push_key(std::string_view key) { path_.emplace_back(std::string(key)); }
  // The brackets are part of the segment; `location_text` looks for them to decide whether a dot
  // is needed.
  void push_index(std::size_t i) { path_.push_back("[" + std::to_string(i) + "]"); }
  void pop() { path_.pop_back(); }

  // --- scanning ---
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Does no bounds check, so `at_end()` has to be ruled out first.
  char peek() const { return s_[pos_]; }
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view slice(std::size_t from, std::size_t to) const { return s_.substr(from, to - from); }

  // Expects the position on the opening bracket and consumes it without looking at which kind it
  // is. A successful call needs one matching `leave()`, or sibling containers would add up towards
  // the nesting bound.
  bool enter() {
    if (++depth_ >= kMaxDepth) return syntax_here("recursion limit exceeded");
    ++pos_;
    return true;
  }
  // Lowers the depth only; the closing bracket is consumed separately with `eat()`.
  void leave() { --depth_; }

  bool eof_value() { return syntax_at("EOF while parsing a value", s_.size()); }

  // A literal such as "true" at the position.
  bool ident(std::string_view word) {
    // The byte after the word is not examined: "nullx" passes here, and the x is refused by
    // whatever reads next.
    for (char w : word) {
      if (at_end()) return syntax_at("EOF while parsing a value", s_.size());
      if (peek() != w) return syntax_here("expected ident");
      eat();
    }
    return true;
  }

  // At '"': the decoded string.
  bool string(std::string& out) {
    out.clear();
    eat();
    // Start of the current stretch without escapes. Such stretches are appended in one piece when
    // an escape or the closing quote is met, instead of byte by byte.
    std::size_t run = pos_;
    while (true) {
      if (at_end()) return syntax_at("EOF while parsing a string", s_.size());
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        eat();
        break;
      }
      // Raw control bytes, line breaks and tabs included, must be written as escapes inside a
      // string. The unsigned type of `c` matters: bytes of 0x80 and up would compare as negative
      // if char were signed.
      if (c < 0x20) return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        eat();
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      eat();
      if (at_end()) return syntax_at("EOF while parsing a string", s_.size());
      char e = peek();
      eat();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ + 1 >= s_.size()) return syntax_at("unexpected end of hex escape", s_.size());
              return syntax_here("unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return syntax_at("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return syntax_at("lone leading surrogate in hex escape", pos_);
          }
          core::append_utf8(out, cp);
          break;
        }
        default:
          return syntax_at("invalid escape", pos_);
      }
      // The next stretch begins after the escape, so the escape's source text is not copied along
      // with it.
      run = pos_;
    }
    // Raw bytes were copied without a look at their encoding, so the whole decoded string is
    // tested once at the end. This makes badly encoded bytes a syntax fault, even in a string that
    // is only being skipped.
    if (!core::is_valid_utf8(out)) return syntax_at("invalid unicode code point", pos_);
    return true;
  }

  // At '-' or a digit.
  bool number(Number& n) {
    const std::size_t start = pos_;
    n = Number{};
    if (peek() == '-') {
      n.negative = true;
      eat();
    }
    if (at_end()) return eof_value();
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at its second digit.
    if (peek() == '0') {
      eat();
      if (!at_end() && peek() >= '0' && peek() <= '9') return syntax_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    } else {
      return syntax_here("invalid number");
    }
    // Set by a point or by an exponent, so "1e3" and "1.0" count as floating point though their
    // values are whole, and the integer readers refuse them.
    bool fraction = false;
    if (!at_end() && peek() == '.') {
      fraction = true;
      eat();
      if (at_end()) return eof_value();
      if (peek() < '0' || peek() > '9') return syntax_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction = true;
      eat();
      if (!at_end() && (peek() == '+' || peek() == '-')) eat();
      if (at_end()) return eof_value();
      if (peek() < '0' || peek() > '9') return syntax_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    // `strtod` needs a terminated string, which a view into the body cannot promise, hence the
    // copy.
    const std::string text(s_.substr(start, pos_ - start));
    if (!fraction) {
      std::string_view digits(text);
      if (n.negative) digits.remove_prefix(1);
      std::uint64_t v = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A negative integer may reach one further than a positive int64: -9223372036854775808 fits,
      // while -9223372036854775809 falls through to the double. Positive ones may use the full
      // unsigned range.
      const bool fits = res.ec == std::errc() &&
                        (!n.negative || v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1);
      if (fits) {
        n.is_integer = true;
        n.magnitude = v;
        return true;
      }
    }
    n.value = std::strtod(text.c_str(), nullptr);
    // A number too large for a double, such as 1e400, is refused. One too small is accepted as the
    // zero or tiny value that `strtod` returns.
    if (std::isinf(n.value)) return syntax_at("number out of range", pos_);
    return true;
  }

  // Any well-formed value, skipped.
  bool skip_value() {
    // Skipping still checks the full grammar. It recurses through `skip_container`, and the
    // recursion is bounded because `enter()` refuses excessive nesting.
    skip_ws();
    if (at_end()) return eof_value();
    switch (peek()) {
      case '"': {
        // The string is decoded although nobody wants it, so that bad escapes and bad UTF-8 are
        // found here too.
        std::string ignored;
        return string(ignored);
      }
      case 't':
        return ident("true");
      case 'f':
        return ident("false");
      case 'n':
        return ident("null");
      case '[':
        return skip_container(']');
      case '{':
        return skip_container('}');
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          Number ignored;
          return number(ignored);
        }
        return syntax_here("expected value");
    }
  }

  // The next value does not fit `expected`: name what it is. Scalars are read
  // first (the position follows them); containers are named where they open.
  bool invalid_type(std::string_view expected) {
    // Reading the offending scalar can itself fail. That syntax fault is recorded first and wins,
    // so a broken value is answered 400 and only a well-formed one of the wrong type 422.
    skip_ws();
    if (at_end()) return eof_value();
    std::string what;
    switch (peek()) {
      case '"': {
        std::string v;
        if (!string(v)) return false;
        what = "string " + auth::quote_debug(v);
        break;
      }
      case 't':
        if (!ident("true")) return false;
        what = "boolean `true`";
        break;
      case 'f':
        if (!ident("false")) return false;
        what = "boolean `false`";
        break;
      case 'n':
        if (!ident("null")) return false;
        what = "null";
        break;
      case '[':
        what = "sequence";
        break;
      case '{':
        what = "map";
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          Number n;
          if (!number(n)) return false;
          what = number_text(n);
          break;
        }
        return syntax_here("expected value");
    }
    return data("invalid type: " + what + ", expected " + std::string(expected));
  }

  // The sign is dropped for zero, so "-0" is shown as `0`.
  static std::string number_text(const Number& n) {
    if (!n.is_integer) return "floating point `" + float_text(n.value) + "`";
    return std::string("integer `") + (n.negative && n.magnitude != 0 ? "-" : "") + std::to_string(n.magnitude) +
           "`";
  }

  // Sequence stepping: before each element; false with `more` false at ']'.
  bool next_element(bool& first, bool& more) {
    skip_ws();
    if (at_end()) return syntax_at("EOF while parsing a list", s_.size());
    // The end of the list is a success with `more` false, not a failure. The bracket is left
    // unread, so the caller still has to call `eat()` and `leave()`.
    if (peek() == ']') {
      more = false;
      return true;
    }
    // `first` belongs to the caller, must start out true for a new list, and is cleared here. It
    // is what lets the first element go without a comma.
    if (!first) {
      if (peek() != ',') return syntax_here("expected `,` or `]`");
      eat();
      skip_ws();
      if (at_end()) return eof_value();
      if (peek() == ']') return syntax_here("trailing comma");
    }
    first = false;
    more = true;
    return true;
  }
  // At the end of a sequence whose reader wants no more elements.
  bool end_sequence() {
    // Unlike `next_element`, this consumes the closing bracket and lowers the depth itself, so the
    // caller must do neither.
    skip_ws();
    if (at_end()) return syntax_at("EOF while parsing a list", s_.size());
    if (peek() == ']') {
      eat();
      leave();
      return true;
    }
    // The comma and blanks are passed before refusing, so the position named is that of the
    // surplus element rather than of the comma.
    if (peek() == ',') {
      eat();
      skip_ws();
      if (!at_end() && peek() == ']') return syntax_here("trailing comma");
      return syntax_here("trailing characters");
    }
    return syntax_here("trailing characters");
  }

 private:
  // Takes exactly four hex digits in either case and leaves the position behind them: "00e9" gives
  // 0xE9. The caller has already consumed the backslash and the u.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return syntax_at("EOF while parsing a string", s_.size());
      char c = peek();
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return syntax_here("invalid escape");
      out = out * 16 + std::uint32_t(v);
      eat();
    }
    return true;
  }

  // Lists and objects share this loop; `close` selects the wording of refusals and whether a key
  // and colon precede the value. Repeated keys are not noticed here.
  bool skip_container(char close) {
    if (!enter()) return false;
    bool first = true;
    while (true) {
      skip_ws();
      if (at_end()) return syntax_at(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object", s_.size());
      if (peek() == close) {
        eat();
        leave();
        return true;
      }
      if (!first) {
        if (peek() != ',') return syntax_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        eat();
        skip_ws();
        if (at_end()) return eof_value();
        if (peek() == close) return syntax_here("trailing comma");
      }
      first = false;
      if (close == '}') {
        if (peek() != '"') return syntax_here("key must be a string");
        std::string key;
        if (!string(key)) return false;
        skip_ws();
        if (at_end()) return syntax_at("EOF while parsing an object", s_.size());
        if (peek() != ':') return syntax_here("expected `:`");
        eat();
      }
      if (!skip_value()) return false;
    }
  }

  // Keys are joined with dots and indexes attached directly: the segments "user", "tags", "[2]"
  // give "user.tags[2]". At the top level the result is empty, and `refusal` then leaves the
  // location out.
  std::string location_text() const {
    std::string out;
    for (const std::string& seg : path_) {
      if (!seg.starts_with('[') && !out.empty()) out.push_back('.');
      out += seg;
    }
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Containers currently open. It is shared by the skipping code and the typed readers, so nesting
  // counts across both.
  int depth_ = 0;
  std::vector<std::string> path_;

  bool failed_ = false;
  bool syntax_ = false;
  std::string message_;
  std::string location_;
  std::size_t pos_err_ = 0;
};

// ---------- value readers ----------

bool json_next_is_null(JsonReader& r) {
  // Only the first letter is looked at and nothing but blanks is consumed. A misspelt "nul"
  // answers true here and is refused once `json_skip_null` reads the word.
  r.skip_ws();
  return !r.at_end() && r.peek() == 'n';
}

bool json_skip_null(JsonReader& r) {
  r.skip_ws();
  return r.ident("null");
}

bool json_read_string(JsonReader& r, std::string& out) {
  r.skip_ws();
  // A body that ends here also goes to `invalid_type`, which reports the missing value as a syntax
  // fault.
  if (!r.at_end() && r.peek() == '"') return r.string(out);
  return r.invalid_type("a string");
}

bool json_read_u64(JsonReader& r, std::uint64_t& out, std::string_view expected) {
  r.skip_ws();
  if (r.at_end() || !(r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9'))) return r.invalid_type(expected);
  Number n;
  if (!r.number(n)) return false;
  if (!n.is_integer) return r.data("invalid type: " + JsonReader::number_text(n) + ", expected " + std::string(expected));
  // A minus sign alone is not refused: "-0" is read as 0, while -1 is out of range.
  if (n.negative && n.magnitude != 0)
    return r.data("invalid value: " + JsonReader::number_text(n) + ", expected " + std::string(expected));
  out = n.magnitude;
  return true;
}

bool json_read_u16(JsonReader& r, std::uint16_t& out) {
  std::uint64_t v = 0;
  // The range is narrowed in two steps: 70000 passes as a 64-bit value and is refused by the test
  // below. Passing "u16" down keeps the expected type the same in the texts for negatives and
  // fractions.
  if (!json_read_u64(r, v, "u16")) return false;
  if (v > 0xffff) return r.data("invalid value: integer `" + std::to_string(v) + "`, expected u16");
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool json_read_i64(JsonReader& r, std::int64_t& out) {
  r.skip_ws();
  if (r.at_end() || !(r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9'))) return r.invalid_type("i64");
  Number n;
  if (!r.number(n)) return false;
  if (!n.is_integer) return r.data("invalid type: " + JsonReader::number_text(n) + ", expected i64");
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // `number()` accepts positive integers up to the unsigned 64-bit maximum, so those from
  // 9223372036854775808 upward must be turned away here.
  if (n.magnitude > kMax + (n.negative ? 1 : 0))
    return r.data("invalid value: " + JsonReader::number_text(n) + ", expected i64");
  // The negation is done in unsigned arithmetic, where it wraps. For magnitude 9223372036854775808
  // a signed negation would overflow, whereas this yields the smallest int64.
  out = n.negative ? static_cast<std::int64_t>(0 - n.magnitude) : static_cast<std::int64_t>(n.magnitude);
  return true;
}

bool json_read_bool(JsonReader& r, bool& out) {
  r.skip_ws();
  if (!r.at_end() && r.peek() == 't') {
    // Stored before the rest of the word is checked, so `out` means something only when the result
    // is true.
    out = true;
    return r.ident("true");
  }
  if (!r.at_end() && r.peek() == 'f') {
    out = false;
    return r.ident("false");
  }
  return r.invalid_type("a boolean");
}

bool json_read_string_list(JsonReader& r, std::vector<std::string>& out) {
  r.skip_ws();
  if (r.at_end() || r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    std::string v;
    r.push_index(i);
    const bool ok = json_read_string(r, v);
    // The segment is popped before the result is looked at, which keeps the path balanced on both
    // outcomes.
    r.pop();
    if (!ok) return false;
    out.push_back(std::move(v));
  }
  r.eat();
  r.leave();
  return true;
}

bool json_read_raw(JsonReader& r, std::string& out) {
  r.skip_ws();
  const std::size_t start = r.pos();
  if (!r.skip_value()) return false;
  // The value is kept exactly as sent, inner blanks and escapes included; only the blanks around
  // it are left off.
  out = std::string(r.slice(start, r.pos()));
  return true;
}

bool json_read_string_map(JsonReader& r, std::map<std::string, std::string>& out) {
  r.skip_ws();
  if (r.at_end() || r.peek() != '{') return r.invalid_type("a map");
  const std::size_t start = r.pos();
  std::string raw;
  if (!json_read_raw(r, raw)) return false;
  // The text is well-formed JSON now; only the values' types are left to test.
  const nlohmann::json value = nlohmann::json::parse(raw, nullptr, false);
  out.clear();
  for (const auto& [key, member] : value.items()) {
    // The object has already been passed as a whole, so the fault is placed at its start rather
    // than after it. The key is not named, and `out` may by then hold the entries before the
    // faulty one.
    if (!member.is_string()) return r.data_at("invalid type: " + std::string(member.type_name()) + ", expected a string", start);
    out[key] = member.get<std::string>();
  }
  return true;
}

// ---------- structs ----------

namespace {

// Meant for a reader that has failed. A syntax fault becomes 400 without a location, a fault of
// fit 422 with the member's path in front when there is one.
http::Response refusal(const JsonReader& r) {
  if (r.syntax_error())
    return http::Response::text(400, "Failed to parse the request body as JSON: " + r.message() + r.position_text());
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  if (!r.location().empty()) text += r.location() + ": ";
  text += r.message() + r.position_text();
  return http::Response::text(422, std::move(text));
}

bool read_object_form(JsonReader& r, const JsonStructSpec& spec) {
  if (!r.enter()) return false;
  // Marks which declared members were read, to catch repeats during the loop and to find absent
  // ones after it.
  std::vector<bool> seen(spec.names.size(), false);
  bool first = true;
  while (true) {
    r.skip_ws();
    if (r.at_end()) return r.syntax_at("EOF while parsing an object", r.pos());
    if (r.peek() == '}') {
      r.eat();
      r.leave();
      break;
    }
    if (!first) {
      if (r.peek() != ',') return r.syntax_here("expected `,` or `}`");
      r.eat();
      r.skip_ws();
      if (r.at_end()) return r.eof_value();
      if (r.peek() == '}') return r.syntax_here("trailing comma");
    }
    first = false;
    if (r.peek() != '"') return r.syntax_here("key must be a string");
    std::string key;
    if (!r.string(key)) return false;
    // An index equal to the number of names stands for a key the struct does not declare.
    std::size_t index = spec.names.size();
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (spec.names[i] == key) {
        index = i;
        break;
      }
    }
    r.skip_ws();
    // Tested before the colon, so a repeated member is refused without its value being read. Only
    // declared names are tracked; an unknown key may be repeated.
    if (index < spec.names.size() && seen[index]) return r.data("duplicate field `" + key + "`");
    if (r.at_end()) return r.syntax_at("EOF while parsing an object", r.pos());
    if (r.peek() != ':') return r.syntax_here("expected `:`");
    r.eat();
    if (index == spec.names.size()) {
      // Unknown members are ignored, but their values must still be well-formed JSON.
      if (!r.skip_value()) return false;
      continue;
    }
    r.push_key(key);
    const bool ok = spec.read_member(r, index);
    r.pop();
    if (!ok) return false;
    seen[index] = true;
  }
  // Runs after the closing brace, in the order of the spec, so with several required members
  // missing the first declared one is named. An absence of 0 means required; other values hand the
  // member to `absent`.
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (seen[i]) continue;
    if (spec.absence[i] == 0) return r.data("missing field `" + std::string(spec.names[i]) + "`");
    spec.absent(i);
  }
  return true;
}

bool read_array_form(JsonReader& r, const JsonStructSpec& spec) {
  if (!r.enter()) return false;
  bool first = true;
  // Once the closing bracket has been seen, `next_element` is not called again; the remaining
  // members are settled from their absence values alone.
  bool ended = false;
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    bool more = false;
    if (!ended) {
      if (!r.next_element(first, more)) return false;
      ended = !more;
    }
    if (ended) {
      // Stricter than the object form: only absence 2 may be left off a list, while an object also
      // accepts other nonzero values. With absences 0, 1, 2 the body ["x"] is refused at member 1
      // with "invalid length 1".
      if (spec.absence[i] == 2) {
        spec.absent(i);
        continue;
      }
      // The list's end is taken before the refusal is reported.
      r.eat();
      r.leave();
      return r.data("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.type_name) +
                    " with " + std::to_string(spec.names.size()) + " element" +
                    (spec.names.size() == 1 ? "" : "s"));
    }
    r.push_index(i);
    const bool ok = spec.read_member(r, i);
    r.pop();
    if (!ok) return false;
  }
  // The list ended early but the members left over could be filled in. `next_element` left the
  // bracket unread, so it is taken here; otherwise `end_sequence` insists that the list stops now.
  if (ended) {
    r.eat();
    r.leave();
    return true;
  }
  return r.end_sequence();
}

}  // namespace

// A struct may arrive as an object with named members or as a list in declaration order. A null is
// refused here, so optional structs have to be tested with `json_next_is_null` beforehand.
bool json_read_struct(JsonReader& r, const JsonStructSpec& spec) {
  r.skip_ws();
  if (!r.at_end() && r.peek() == '{') return read_object_form(r, spec);
  if (!r.at_end() && r.peek() == '[') return read_array_form(r, spec);
  return r.invalid_type("struct " + std::string(spec.type_name));
}

bool json_read_sequence(JsonReader& r, const std::function<bool(JsonReader&, std::size_t)>& element) {
  r.skip_ws();
  if (r.at_end() || r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    r.push_index(i);
    // The callback has to consume exactly one value; the next step expects a comma or the closing
    // bracket right after it.
    const bool ok = element(r, i);
    r.pop();
    if (!ok) return false;
  }
  r.eat();
  r.leave();
  return true;
}

std::optional<http::Response> read_json_struct_text(std::string_view text, const JsonStructSpec& spec) {
  JsonReader r(text);
  r.skip_ws();
  bool ok = false;
  if (r.at_end()) {
    ok = r.eof_value();
  } else if (r.peek() == '{') {
    ok = read_object_form(r, spec);
  } else if (r.peek() == '[') {
    ok = read_array_form(r, spec);
  } else {
    ok = r.invalid_type("struct " + std::string(spec.type_name));
  }
  if (ok) {
    r.skip_ws();
    // Something after the value, as in "{} x", refuses the whole body. The spec's callbacks have
    // already run by then, so what they stored counts only when no response is returned.
    if (!r.at_end()) ok = r.syntax_here("trailing characters");
  }
  if (ok) return std::nullopt;
  return refusal(r);
}

std::optional<http::Response> check_json_value_text(std::string_view text) {
  JsonReader r(text);
  r.skip_ws();
  // Checks syntax and nesting without keeping a value, so a refusal from here is a 400.
  bool ok = r.at_end() ? r.eof_value() : r.skip_value();
  if (ok) {
    r.skip_ws();
    if (!r.at_end()) ok = r.syntax_here("trailing characters");
  }
  if (ok) return std::nullopt;
  return refusal(r);
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = *content_type;
  // Parameters are cut off before comparing, so "Application/Problem+JSON; charset=utf-8" is
  // reduced to its type, lowercased, and accepted through the "+json" suffix.
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto slash = lower.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = lower.substr(0, slash);
  const std::string subtype = lower.substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  return subtype == "json" || subtype.ends_with("+json");
}

http::Task<std::expected<std::string, http::Response>> read_json_body_text(http::Request& request) {
  // Tested before reading, so a request with the wrong type is refused without its body being
  // taken in. A missing header counts as wrong.
  if (!is_json_content_type(request.headers.get("content-type"))) {
    co_return std::unexpected(
        http::Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // The file group lets streamed uploads through at 10 GiB; a JSON body is
  // read whole, so it keeps the ordinary limit.
  request.body_limit = std::min(request.body_limit, kJsonBodyLimit);
  auto body = co_await read_whole_body(request);
  if (!body) co_return std::unexpected(std::move(body).error());
  // The bytes are handed back as text without being parsed; syntax and encoding are judged when a
  // reader goes over them.
  co_return std::string(core::as_chars(*body));
}

}  // namespace zarndb::server::routes
