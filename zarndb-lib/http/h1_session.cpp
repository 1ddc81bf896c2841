#include "zarndb-lib/http/h1_session.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "zarndb-lib/logging/log.h"

namespace zarndb::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zarndb::http::h1";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// Largest body piece read straight from the socket into the handler's buffer.
constexpr std::size_t kBodyPieceMax = 256 * 1024;
// Response bodies up to this size go out in the same buffer as the header.
constexpr std::size_t kInlineBodyMax = 16 * 1024;
// Body bytes left unread by a handler that are read off to keep the
// connection; beyond that the connection closes.
constexpr std::uint64_t kDrainLimit = 4ull << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

const auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class... B>
std::array<asio::const_buffer, sizeof...(B)> bufs(B... b) {
  return {asio::const_buffer(b)...};
}

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}
// Whether a comma-separated header value lists `token`.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, std::size_t(end - p));
}

std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

// "1f40\r\n"
std::size_t format_chunk_size(char (&buf)[24], std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  char tmp[20];
  std::size_t len = 0;
  do {
    tmp[len++] = kHex[n & 15];
    n >>= 4;
  } while (n);
  for (std::size_t i = 0; i < len; ++i) buf[i] = tmp[len - 1 - i];
  buf[len] = '\r';
  buf[len + 1] = '\n';
  return len + 2;
}

// Request-line and header fields straight into a Request, chunked body bytes
// into the current piece. Content-Length bodies bypass it (read straight from
// the socket into the piece).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // limits are the handlers' business
  }
  bool expect_continue = false;
  core::Bytes* sink = nullptr;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version >= 11 ? 11 : 10;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    if (header_done_) return;  // trailers of a chunked body are dropped
    if (f == bhttp::field::expect && iequals(std::string_view(value.data(), value.size()), "100-continue"))
      expect_continue = true;
    request_.headers.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body) {
    if (sink) sink->insert(sink->end(), body.begin(), body.end());
    return body.size();
  }

  Request& request_;
  bool header_done_ = false;
};

// What the idle timer and the stop hook share with the session.
struct Watch {
  explicit Watch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;
  Clock::time_point deadline{};  // of the armed wait
  // The request head being read must be complete by then.
  std::optional<Clock::time_point> head_deadline;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds poll{0};  // how often it looks when nothing is armed
  bool armed = false;
  bool idle = false;  // waiting for the first byte of a request
  bool stop = false;  // graceful stop requested
  bool done = false;

  void close_socket() {
    error_code ignored;
    socket->close(ignored);
  }
};

void run_watch(const std::shared_ptr<Watch>& w) {
  Clock::time_point next = w->armed ? w->deadline : Clock::now() + w->poll;
  if (w->head_deadline && *w->head_deadline < next) next = *w->head_deadline;
  w->timer.expires_at(next);
  w->timer.async_wait([w](error_code) {
    if (w->done) return;
    const auto now = Clock::now();
    if ((w->armed && now >= w->deadline) || (w->head_deadline && now >= *w->head_deadline)) {
      w->close_socket();
      return;
    }
    run_watch(w);
  });
}

// Transfer codings with a registered meaning; this server decodes only chunked.
bool is_known_coding(std::string_view c) {
  for (std::string_view k : {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress"})
    if (iequals(c, k)) return true;
  return false;
}

// Why a request head is not served: 400 for a Host that is missing or
// repeated and for framing that parties on the way could read differently,
// 501 for a transfer coding this server does not decode.
std::optional<int> head_refusal(const Request& request) {
  int hosts = 0;
  bool coded = false, sized = false;
  for (const auto& f : request.headers.fields()) {
    hosts += f.name == "host";
    coded |= f.name == "transfer-encoding";
    sized |= f.name == "content-length";
  }
  if (hosts > 1 || (hosts == 0 && request.version >= 11)) return 400;
  if (!coded) return std::nullopt;
  if (request.version < 11 || sized) return 400;
  std::vector<std::string_view> codings;
  for (std::string_view value : request.headers.get_all("transfer-encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return 400;
  int chunked = 0;
  bool other = false;
  for (std::string_view c : codings) {
    if (!is_known_coding(c)) return 501;
    if (iequals(c, "chunked"))
      ++chunked;
    else
      other = true;
  }
  // The body's length is known only when chunked comes last, once.
  if (!iequals(codings.back(), "chunked") || chunked > 1) return 400;
  if (other) return 501;
  return std::nullopt;
}

// A response piece counted as held for as long as it is being written.
struct HeldBytes {
  explicit HeldBytes(std::size_t bytes) : n(bytes) { body_bytes_held(std::int64_t(n)); }
  ~HeldBytes() { body_bytes_held(-std::int64_t(n)); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  std::size_t n;
};

template <class Stream>
class H1Session;

// Links a request's body reader to its session for as long as the exchange
// lasts; a reader kept past it reports Aborted.
template <class Stream>
struct BodyLink {
  H1Session<Stream>* session = nullptr;
};

template <class Stream>
class H1BodyReader final : public BodyReader {
 public:
  H1BodyReader(std::shared_ptr<BodyLink<Stream>> link, std::optional<std::uint64_t> declared)
      : link_(std::move(link)), declared_(declared) {}
  Task<std::expected<std::optional<core::Bytes>, BodyError>> next() override;
  Task<std::expected<bool, BodyError>> next_into(core::Bytes& out) override;
  std::optional<std::uint64_t> declared_length() const override { return declared_; }

 private:
  std::shared_ptr<BodyLink<Stream>> link_;
  std::optional<std::uint64_t> declared_;
};

class EmptyBodyReader final : public BodyReader {
 public:
  Task<std::expected<std::optional<core::Bytes>, BodyError>> next() override {
    co_return std::optional<core::Bytes>();
  }
  std::optional<std::uint64_t> declared_length() const override { return 0; }
};

template <class Stream>
class H1Session {
 public:
  H1Session(Stream& stream, ConnectionControl& control, std::string initial)
      : stream_(stream), control_(control), watch_(std::make_shared<Watch>(stream.get_executor())) {
    if (!initial.empty()) {
      auto mb = buffer_.prepare(initial.size());
      std::memcpy(mb.data(), initial.data(), initial.size());
      buffer_.commit(initial.size());
    }
    watch_->socket = &lowest(stream_);
    watch_->timeout = control_.idle_timeout();
    const auto& limits = control_.limits();
    head_timeout_ = limits.head_timeout;
    min_body_rate_ = limits.min_body_rate;
    body_rate_period_ = limits.body_rate_period;
    watch_->poll = watch_->timeout.count() > 0 ? watch_->timeout : head_timeout_;
    out_.reserve(1024);
  }

  Task<void> run();
  Task<std::expected<std::optional<core::Bytes>, BodyError>> next_body_piece();
  // Appends the next piece to `out`; false at the end of the body.
  Task<std::expected<bool, BodyError>> next_body_piece_into(core::Bytes& out);

 private:
  enum class HeaderResult { Ok, Closed, Bad, TooLarge };

  void arm() {
    if (watch_->timeout.count() > 0) {
      watch_->deadline = Clock::now() + watch_->timeout;
      watch_->armed = true;
    }
  }
  void disarm() { watch_->armed = false; }
  // Whether the socket has room for more right now (without a wait).
  bool writable_now() {
    pollfd p{lowest(stream_).native_handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }
  // From the first byte of a request head on; the watch wakes for it.
  void start_head_deadline() {
    if (head_timeout_.count() <= 0 || watch_->head_deadline) return;
    watch_->head_deadline = Clock::now() + head_timeout_;
    if (watch_running_ && watch_->timer.expiry() > *watch_->head_deadline) watch_->timer.cancel();
  }
  // False when the body arrives slower than the minimum rate: the
  // connection is closed then.
  bool body_rate_ok(Clock::duration waited, std::size_t n);

  Task<std::pair<error_code, std::size_t>> read_into_buffer(bool body = false);
  Task<HeaderResult> read_header(RequestParser& parser);
  Task<bool> serve_one(RequestParser& parser, Request& request);
  Task<bool> write_response(const Request& request, Response& response, bool keep_alive);
  Task<bool> write_producer(const Request& request, Response& response, BodyProducer& producer, bool chunked,
                            bool keep_alive);
  Task<bool> write_simple_error(int status);
  template <std::size_t N>
  Task<bool> write_all(std::array<asio::const_buffer, N> buffers);
  Task<bool> finish_body();
  Task<void> linger_close();
  void start_header(int status);
  void add_handler_headers(const Response& response, bool& keep_alive);

  Stream& stream_;
  ConnectionControl& control_;
  std::shared_ptr<Watch> watch_;
  bool watch_running_ = false;
  beast::flat_buffer buffer_;
  std::string out_;  // response header being written, reused

  // The body of the exchange in progress.
  RequestParser* parser_ = nullptr;
  bool has_body_ = false;
  bool chunked_ = false;
  bool body_done_ = true;
  std::optional<BodyError> body_error_;
  std::uint64_t remaining_ = 0;  // Content-Length bytes not yet read
  bool expect_continue_ = false;
  bool sent_continue_ = false;

  std::chrono::milliseconds head_timeout_{0};
  std::uint32_t min_body_rate_ = 0;
  std::chrono::milliseconds body_rate_period_{0};
  // Body reads of the current rate period: time spent waiting, bytes got.
  Clock::duration rate_waited_{};
  std::uint64_t rate_bytes_ = 0;
  bool too_slow_ = false;  // closed for a body below the minimum rate
};

template <class Stream>
Task<std::expected<std::optional<core::Bytes>, BodyError>> H1BodyReader<Stream>::next() {
  if (!link_->session) co_return std::unexpected(BodyError::Aborted);
  co_return co_await link_->session->next_body_piece();
}

template <class Stream>
Task<std::expected<bool, BodyError>> H1BodyReader<Stream>::next_into(core::Bytes& out) {
  if (!link_->session) co_return std::unexpected(BodyError::Aborted);
  co_return co_await link_->session->next_body_piece_into(out);
}

template <class Stream>
bool H1Session<Stream>::body_rate_ok(Clock::duration waited, std::size_t n) {
  if (min_body_rate_ == 0 || body_rate_period_.count() <= 0) return true;
  rate_waited_ += waited;
  rate_bytes_ += n;
  if (rate_waited_ < body_rate_period_) return true;
  const double seconds = std::chrono::duration<double>(rate_waited_).count();
  const bool ok = double(rate_bytes_) >= double(min_body_rate_) * seconds;
  rate_waited_ = {};
  rate_bytes_ = 0;
  if (!ok) {
    logging::debug(kLogTarget, "request body below the minimum rate: closing");
    too_slow_ = true;
    watch_->close_socket();
  }
  return ok;
}

template <class Stream>
Task<std::pair<error_code, std::size_t>> H1Session<Stream>::read_into_buffer(bool body) {
  if (buffer_.size() >= kHeaderLimit + kReadSize) co_return std::pair{error_code(bhttp::error::header_limit), 0};
  auto mb = buffer_.prepare(kReadSize);
  arm();
  const auto began = Clock::now();
  auto [ec, n] = co_await stream_.async_read_some(mb, kAwait);
  disarm();
  buffer_.commit(n);
  if (body && !ec && !body_rate_ok(Clock::now() - began, n)) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

template <class Stream>
Task<typename H1Session<Stream>::HeaderResult> H1Session<Stream>::read_header(RequestParser& parser) {
  bool fed = false;  // the parser has seen bytes of this request
  for (;;) {
    if (!fed && buffer_.size() > 0) {
      // Empty lines before a request line are ignored (some clients end a
      // body with an extra CRLF).
      auto* p = static_cast<const char*>(buffer_.data().data());
      std::size_t skip = 0;
      const std::size_t n = buffer_.size();
      while (skip < n && (p[skip] == '\n' || (p[skip] == '\r' && skip + 1 < n && p[skip + 1] == '\n')))
        skip += p[skip] == '\n' ? 1 : 2;
      if (skip > 0) {
        buffer_.consume(skip);
        start_head_deadline();
      }
    }
    // A lone CR may be the start of one more empty line.
    const bool lone_cr = !fed && buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) == '\r';
    if (buffer_.size() > 0 && !lone_cr) {
      fed = true;
      error_code ec;
      auto data = buffer_.data();
      std::size_t used = parser.put(asio::const_buffer(data.data(), data.size()), ec);
      buffer_.consume(used);
      if (parser.is_header_done()) {
        watch_->head_deadline.reset();
        co_return HeaderResult::Ok;
      }
      if (ec == bhttp::error::header_limit) co_return HeaderResult::TooLarge;
      if (ec && ec != bhttp::error::need_more) co_return HeaderResult::Bad;
      if (!ec && used > 0) continue;
      start_head_deadline();
    }
    watch_->idle = !fed && buffer_.size() == 0;
    if (watch_->idle && (watch_->stop || control_.stopping())) co_return HeaderResult::Closed;
    auto [ec, n] = co_await read_into_buffer();
    watch_->idle = false;
    if (ec == bhttp::error::header_limit) co_return HeaderResult::TooLarge;
    if (ec || n == 0) co_return HeaderResult::Closed;
  }
}

template <class Stream>
Task<std::expected<std::optional<core::Bytes>, BodyError>> H1Session<Stream>::next_body_piece() {
  using Piece = std::expected<std::optional<core::Bytes>, BodyError>;
  core::Bytes piece;
  auto more = co_await next_body_piece_into(piece);
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return Piece(std::optional<core::Bytes>());
  // A short read does not keep a whole piece's room.
  if (piece.size() < piece.capacity() / 4) piece.shrink_to_fit();
  co_return Piece(std::move(piece));
}

template <class Stream>
Task<std::expected<bool, BodyError>> H1Session<Stream>::next_body_piece_into(core::Bytes& out) {
  if (body_error_) co_return std::unexpected(*body_error_);
  if (body_done_) co_return false;

  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_all(bufs(asio::buffer(kContinue.data(), kContinue.size())))) {
      body_error_ = BodyError::Aborted;
      co_return std::unexpected(*body_error_);
    }
  }

  const std::size_t at = out.size();
  if (!chunked_) {
    if (remaining_ == 0) {
      body_done_ = true;
      co_return false;
    }
    if (buffer_.size() > 0) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(remaining_, buffer_.size()));
      auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
      out.insert(out.end(), p, p + n);
      buffer_.consume(n);
      remaining_ -= n;
    } else {
      // Straight into the caller's buffer: no piece of our own to fill and copy.
      std::size_t want = std::size_t(std::min<std::uint64_t>(remaining_, kBodyPieceMax));
      out.resize(at + want);
      arm();
      const auto began = Clock::now();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data() + at, want), kAwait);
      disarm();
      out.resize(at + n);
      if (ec || n == 0 || !body_rate_ok(Clock::now() - began, n)) {
        body_error_ = BodyError::Aborted;
        co_return std::unexpected(*body_error_);
      }
      remaining_ -= n;
    }
    if (remaining_ == 0) body_done_ = true;
    co_return true;
  }

  // Chunked: the parser strips the framing.
  parser_->sink = &out;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      auto data = buffer_.data();
      std::size_t used = parser_->put(asio::const_buffer(data.data(), data.size()), ec);
      buffer_.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        parser_->sink = nullptr;
        body_error_ = BodyError::Protocol;
        co_return std::unexpected(*body_error_);
      }
      if (parser_->is_done()) body_done_ = true;
      if (out.size() > at) break;
      if (body_done_) break;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await read_into_buffer(true);
    if (ec || n == 0) {
      parser_->sink = nullptr;
      body_error_ = BodyError::Aborted;
      co_return std::unexpected(*body_error_);
    }
  }
  parser_->sink = nullptr;
  co_return out.size() > at;
}

template <class Stream>
template <std::size_t N>
Task<bool> H1Session<Stream>::write_all(std::array<asio::const_buffer, N> buffers) {
  arm();
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kAwait);
  disarm();
  (void)n;
  co_return !ec;
}

template <class Stream>
void H1Session<Stream>::start_header(int status) {
  out_.clear();
  out_.append("HTTP/1.1 ");
  append_number(out_, std::uint64_t(status));
  out_.push_back(' ');
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out_.append(reason.empty() ? std::string_view("Unknown") : reason);
  out_.append("\r\ndate: ");
  out_.append(http_date());
  out_.append("\r\n");
}

template <class Stream>
void H1Session<Stream>::add_handler_headers(const Response& response, bool& keep_alive) {
  for (const auto& f : response.headers.fields()) {
    // Framing is ours to write.
    if (f.name == "content-length" || f.name == "transfer-encoding") continue;
    if (f.name == "connection") {
      if (has_token(f.value, "close")) keep_alive = false;
      continue;
    }
    if (!is_valid_header_name(f.name) || !is_valid_header_value(f.value)) {
      logging::warn(kLogTarget, "dropped an invalid response header", {logging::field("name", f.name)});
      continue;
    }
    out_.append(f.name);
    out_.append(": ");
    out_.append(f.value);
    out_.append("\r\n");
  }
}

template <class Stream>
Task<bool> H1Session<Stream>::write_simple_error(int status) {
  start_header(status);
  out_.append("content-length: 0\r\nconnection: close\r\n\r\n");
  co_return co_await write_all(bufs(asio::buffer(out_)));
}

template <class Stream>
Task<bool> H1Session<Stream>::write_response(const Request& request, Response& response, bool keep_alive) {
  const int status = response.status;
  const bool head = request.method == "HEAD";
  const bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  auto* producer = std::get_if<std::shared_ptr<BodyProducer>>(&response.body);
  const bool producer_body = producer && *producer && !no_body;
  std::optional<std::uint64_t> size = producer_body ? response.content_length : response.known_body_size();
  // A HEAD handler of its own announces the size of what a GET would send.
  if (head && std::holds_alternative<std::monostate>(response.body)) {
    if (response.content_length)
      size = response.content_length;
    else if (auto cl = parse_length(response.headers.get("content-length")))
      size = cl;
  }
  const bool chunked = producer_body && !size && request.version >= 11;
  // A body of unknown length to an HTTP/1.0 client ends with the connection.
  if (producer_body && !size && !chunked) keep_alive = false;

  if (producer_body && !head) co_return co_await write_producer(request, response, **producer, chunked, keep_alive);

  start_header(status);
  add_handler_headers(response, keep_alive);
  if (!no_body) {
    if (size) {
      out_.append("content-length: ");
      append_number(out_, *size);
      out_.append("\r\n");
    } else if (chunked) {
      out_.append("transfer-encoding: chunked\r\n");
    }
  }
  if (!keep_alive)
    out_.append("connection: close\r\n");
  else if (request.version == 10)
    out_.append("connection: keep-alive\r\n");
  out_.append("\r\n");

  const core::Bytes* bytes = std::get_if<core::Bytes>(&response.body);
  bool ok;
  if (head || no_body || !bytes || bytes->empty()) {
    ok = co_await write_all(bufs(asio::buffer(out_)));
  } else if (bytes->size() <= kInlineBodyMax) {
    out_.append(core::as_chars(*bytes));
    ok = co_await write_all(bufs(asio::buffer(out_)));
  } else {
    ok = co_await write_all(bufs(asio::buffer(out_), asio::buffer(bytes->data(), bytes->size())));
  }
  co_return ok && keep_alive;
}

template <class Stream>
Task<bool> H1Session<Stream>::write_producer(const Request& request, Response& response, BodyProducer& producer,
                                             bool chunked, bool keep_alive) {
  using PieceResult = std::expected<std::optional<core::Bytes>, std::string>;
  const std::optional<std::uint64_t> length = response.content_length;
  auto content_type = response.headers.get("content-type");
  // Event streams show their header at once; others go out with the first piece.
  const bool header_first = content_type && istarts_with(*content_type, "text/event-stream");

  auto pull = [&]() -> Task<PieceResult> {
    for (;;) {
      PieceResult r;
      try {
        r = co_await producer.next();
      } catch (const std::exception& e) {
        r = std::unexpected(std::string(e.what()));
      }
      // An empty piece would read as the end of a chunked body.
      if (r && *r && (*r)->empty()) continue;
      co_return r;
    }
  };

  auto build_header = [&](int status) {
    start_header(status);
    add_handler_headers(response, keep_alive);
    if (length) {
      out_.append("content-length: ");
      append_number(out_, *length);
      out_.append("\r\n");
    } else if (chunked) {
      out_.append("transfer-encoding: chunked\r\n");
    }
    if (!keep_alive)
      out_.append("connection: close\r\n");
    else if (request.version == 10)
      out_.append("connection: keep-alive\r\n");
    out_.append("\r\n");
  };

  bool header_sent = false;
  if (header_first) {
    build_header(response.status);
    if (!co_await write_all(bufs(asio::buffer(out_)))) co_return false;
    header_sent = true;
  }

  std::uint64_t written = 0;
  char chunk_head[24];
  static constexpr std::string_view kCrlf = "\r\n";
  for (;;) {
    if (written > 0 && !writable_now()) {
      // The next piece is pulled once the socket can take more: a reader
      // that stops leaves nothing pulled and unsent.
      arm();
      auto [ec] = co_await lowest(stream_).async_wait(tcp::socket::wait_write, kAwait);
      disarm();
      if (ec) co_return false;
    }
    PieceResult piece = co_await pull();
    if (!piece) {
      logging::warn(kLogTarget, "response body ended abnormally", {logging::field("error", piece.error())});
      if (!header_sent && response.status_final) {
        // The header alone, then the connection closes short of the body.
        build_header(response.status);
        co_await write_all(bufs(asio::buffer(out_)));
      } else if (!header_sent) {
        co_await write_simple_error(500);
      }
      co_return false;
    }
    if (!*piece) break;
    const core::Bytes& p = **piece;
    if (length && written + p.size() > *length) {
      logging::warn(kLogTarget, "response body longer than its declared length");
      if (!header_sent) co_await write_simple_error(500);
      co_return false;
    }
    if (!header_sent) build_header(response.status);
    asio::const_buffer head_buf = header_sent ? asio::const_buffer() : asio::buffer(out_);
    header_sent = true;
    // One piece at a time: the next is pulled once this one is written.
    HeldBytes held(p.size());
    bool ok;
    if (chunked) {
      std::size_t hn = format_chunk_size(chunk_head, p.size());
      ok = co_await write_all(bufs(head_buf, asio::buffer(chunk_head, hn), asio::buffer(p.data(), p.size()),
                               asio::buffer(kCrlf.data(), kCrlf.size())));
    } else {
      ok = co_await write_all(bufs(head_buf, asio::buffer(p.data(), p.size())));
    }
    if (!ok) co_return false;
    written += p.size();
  }

  if (!header_sent) {
    // An empty body.
    if (length && *length != 0) {
      logging::warn(kLogTarget, "response body shorter than its declared length");
      co_await write_simple_error(500);
      co_return false;
    }
    build_header(response.status);
    if (chunked) out_.append("0\r\n\r\n");
    co_return co_await write_all(bufs(asio::buffer(out_))) && keep_alive;
  }
  if (length && written != *length) {
    logging::warn(kLogTarget, "response body shorter than its declared length");
    co_return false;
  }
  if (chunked) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (!co_await write_all(bufs(asio::buffer(kLast.data(), kLast.size())))) co_return false;
  }
  co_return keep_alive;
}

// Reads off what the handler left of the body, so the next request can follow.
template <class Stream>
Task<bool> H1Session<Stream>::finish_body() {
  if (body_done_) co_return true;
  if (body_error_) co_return false;
  // The client waits for our go-ahead, or has given up sending: the
  // connection state is unknown.
  if (expect_continue_ && !sent_continue_) co_return false;
  std::uint64_t drained = 0;
  while (!body_done_) {
    if (!chunked_ && remaining_ > kDrainLimit - drained) co_return false;
    auto piece = co_await next_body_piece();
    if (!piece) co_return false;
    if (!*piece) break;
    drained += (*piece)->size();
    if (drained > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Stream>
Task<void> H1Session<Stream>::linger_close() {
  // Unread request bytes would make close() send a reset that can destroy
  // the response on its way: stop sending, read off what still comes for a
  // little while, then close.
  tcp::socket& sock = lowest(stream_);
  if (!sock.is_open()) co_return;
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  watch_->deadline = Clock::now() + kLingerTime;
  watch_->armed = true;
  if (watch_running_) {
    watch_->timer.cancel();  // the watch picks up the nearer deadline
  } else {
    watch_running_ = true;
    run_watch(watch_);
  }
  std::array<char, 16384> sink;
  std::uint64_t total = 0;
  while (total < (64ull << 20)) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), kAwait);
    if (rec || n == 0) break;
    total += n;
  }
  watch_->armed = false;
}

template <class Stream>
Task<bool> H1Session<Stream>::serve_one(RequestParser& parser, Request& request) {
  bool keep_alive = parser.keep_alive();
  chunked_ = parser.chunked();
  auto declared = parser.content_length();
  has_body_ = chunked_ || (declared && *declared > 0);
  body_done_ = !has_body_;
  body_error_.reset();
  remaining_ = (!chunked_ && declared) ? *declared : 0;
  expect_continue_ = parser.expect_continue && has_body_ && request.version >= 11;
  sent_continue_ = false;
  rate_waited_ = {};
  rate_bytes_ = 0;
  parser_ = &parser;
  if (chunked_) parser.eager(true);
  // Target: origin form, absolute form or "*".
  std::string_view target = request.target;
  if (istarts_with(target, "http://") || istarts_with(target, "https://")) {
    auto scheme_end = target.find("://") + 3;
    auto path_start = target.find_first_of("/?", scheme_end);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  auto q = target.find('?');
  request.raw_path.assign(target.substr(0, q));
  if (q != std::string_view::npos) request.query.assign(target.substr(q + 1));
  if (request.raw_path.empty()) request.raw_path = "/";
  if (request.raw_path.front() != '/' && request.raw_path != "*") {
    co_await write_simple_error(400);
    co_return false;
  }
  request.path = normalize_request_path(request.raw_path);
  request.remote_address = control_.remote_address();


  std::shared_ptr<BodyLink<Stream>> link;
  if (has_body_) {
    link = std::make_shared<BodyLink<Stream>>();
    link->session = this;
    request.body = std::make_unique<H1BodyReader<Stream>>(
        link, chunked_ ? std::nullopt : std::optional<std::uint64_t>(declared ? *declared : 0));
  } else {
    request.body = std::make_unique<EmptyBodyReader>();
  }

  Response response;
  bool failed = false;
  try {
    response = co_await control_.root()(request);
  } catch (const boost::system::system_error& e) {
    // Cancelled when the server closes connections at its shutdown deadline.
    if (e.code() == asio::error::operation_aborted)
      logging::debug(kLogTarget, "request handler cancelled");
    else
      logging::error(kLogTarget, "request handler failed", {logging::field("error", e.what())});
    failed = true;
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "request handler failed", {logging::field("error", e.what())});
    failed = true;
  }
  if (failed) response = Response::empty(500);
  if (too_slow_) co_return false;  // the connection is closed already

  if (watch_->stop || control_.stopping()) keep_alive = false;
  // Whether the rest of the body can be read off after the response; decided
  // now so the response can announce the close.
  if (!body_done_ && (body_error_ || (expect_continue_ && !sent_continue_) ||
                      (!chunked_ && remaining_ > kDrainLimit)))
    keep_alive = false;

  bool keep = co_await write_response(request, response, keep_alive);
  if (keep) keep = co_await finish_body();
  if (link) link->session = nullptr;
  parser_ = nullptr;
  co_return keep;
}

template <class Stream>
Task<void> H1Session<Stream>::run() {
  auto watch = watch_;
  auto ex = stream_.get_executor();
  control_.on_stop([watch, ex] {
    asio::post(ex, [watch] {
      if (watch->done) return;
      watch->stop = true;
      if (watch->idle) watch->close_socket();
    });
  });
  if (watch_->poll.count() > 0) {
    watch_running_ = true;
    run_watch(watch_);
  }

  bool linger = false;
  try {
    for (;;) {
      Request request;
      RequestParser parser(request);
      HeaderResult hr = co_await read_header(parser);
      if (hr == HeaderResult::Closed) break;
      if (hr != HeaderResult::Ok) {
        co_await write_simple_error(hr == HeaderResult::TooLarge ? 431 : 400);
        linger = true;
        break;
      }
      // Nothing of the body is read: what follows the head is not a request.
      if (auto refusal = head_refusal(request)) {
        co_await write_simple_error(*refusal);
        linger = true;
        break;
      }
      control_.request_started();
      struct Finished {
        ConnectionControl& c;
        ~Finished() { c.request_finished(); }
      } finished{control_};
      bool keep = co_await serve_one(parser, request);
      if (!keep) {
        linger = !too_slow_ && (!body_done_ || buffer_.size() > 0);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Cancelled at shutdown, or a failed socket: the connection ends here.
    logging::debug(kLogTarget, "connection ended", {logging::field("error", e.what())});
  }
  if (linger) {
    try {
      co_await linger_close();
    } catch (const std::exception&) {
    }
  }
  watch_->done = true;
  watch_->timer.cancel();
  error_code ec;
  lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
  lowest(stream_).close(ec);
}

}  // namespace

Task<void> serve_h1(tcp::socket& stream, ConnectionControl& control, std::string initial) {
  H1Session<tcp::socket> session(stream, control, std::move(initial));
  co_await session.run();
}

Task<void> serve_h1(asio::ssl::stream<tcp::socket>& stream, ConnectionControl& control, std::string initial) {
  H1Session<asio::ssl::stream<tcp::socket>> session(stream, control, std::move(initial));
  co_await session.run();
}

}  // namespace zarndb::http
