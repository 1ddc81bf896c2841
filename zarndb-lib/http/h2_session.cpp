#include "zarndb-lib/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/logging/log.h"

namespace zarndb::http {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zarndb::http::h2";

constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Handlers running at once on one connection, including those of streams the
// peer has already reset (a reset does not stop a handler).
constexpr std::size_t kMaxLiveStreams = 2 * kMaxConcurrentStreams;
// Per-stream receive window: the most request body buffered for one stream.
constexpr std::int32_t kStreamWindow = 1 << 20;
// Connection receive window, shared by all streams of the connection.
constexpr std::int32_t kConnectionWindow = 8 << 20;
constexpr std::uint32_t kMaxHeaderListSize = 64 << 10;
constexpr std::size_t kReadBufferSize = 64 << 10;
constexpr std::size_t kWriteBatch = 256 << 10;
// Small DATA payloads are joined into body pieces of up to this size.
constexpr std::size_t kBodyPieceMax = 64 << 10;
// The next producer piece is pulled once fewer bytes than this wait to be
// sent, and only while the peer's window can take more than what waits.
constexpr std::size_t kResponseQueueLow = 256 << 10;
// Response bytes one connection holds for all its streams at most (a stream
// that pulls a piece may go beyond it once).
constexpr std::size_t kConnectionResponseCap = 4 << 20;
// The write batch is given back when the connection goes quiet, if larger.
constexpr std::size_t kKeptWriteBatch = 64 << 10;
// A graceful end announces itself with GOAWAY(2^31-1) and this PING; the
// final GOAWAY follows the PING's answer, or this long without one.
constexpr std::uint8_t kShutdownPing[8] = {'g', 'o', 'i', 'n', 'g', 'a', 'w', 'y'};
constexpr auto kShutdownPingWait = std::chrono::milliseconds(1000);
// After a fatal error the GOAWAY gets this long to go out.
constexpr auto kGoawayFlushTime = std::chrono::milliseconds(1000);
// Ranges of stream ids a client skipped that are remembered.
constexpr std::size_t kSkippedIdRanges = 16;

// A timer that never expires, used as a wake-up: cancel() wakes every waiter.
// Waiters re-check their condition, so a spurious wake-up is harmless.
asio::steady_timer make_signal(const asio::any_io_executor& ex) {
  asio::steady_timer t(ex);
  t.expires_at(asio::steady_timer::time_point::max());
  return t;
}

// Waits for a poke of the signal; false when this coroutine was cancelled.
Task<bool> wait_signal(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Follows the frames of the client's bytes ahead of the library: which
// stream ids the client skipped (a new stream may not take one later), and
// whether a frame other than DATA, or a header block, is incomplete.
class FrameScanner {
 public:
  // Scans `data`; at a HEADERS frame that opens a skipped stream id it stops
  // and answers that frame's offset in `data` (0 when it began earlier).
  std::optional<std::size_t> scan(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    std::size_t frame_start = 0;  // a frame header carried over began before `data`
    while (i < size) {
      if (preface_left_ > 0) {
        const std::size_t take = std::min(preface_left_, size - i);
        preface_left_ -= take;
        i += take;
        continue;
      }
      if (payload_left_ > 0) {
        const std::size_t take = std::size_t(std::min<std::uint64_t>(payload_left_, size - i));
        payload_left_ -= take;
        i += take;
        continue;
      }
      if (head_have_ == 0) frame_start = i;
      const std::size_t take = std::min(sizeof head_ - head_have_, size - i);
      std::memcpy(head_ + head_have_, data + i, take);
      head_have_ += take;
      i += take;
      if (head_have_ < sizeof head_) continue;
      head_have_ = 0;
      payload_left_ = (std::uint64_t(head_[0]) << 16) | (std::uint64_t(head_[1]) << 8) | head_[2];
      type_ = head_[3];
      const std::uint8_t flags = head_[4];
      const auto id = std::int32_t(((std::uint32_t(head_[5]) & 0x7f) << 24) | (std::uint32_t(head_[6]) << 16) |
                                   (std::uint32_t(head_[7]) << 8) | head_[8]);
      if (type_ == NGHTTP2_HEADERS) {
        block_open_ = (flags & NGHTTP2_FLAG_END_HEADERS) == 0;
        if ((id & 1) == 1 && opens_skipped(id)) return frame_start;
      } else if (type_ == NGHTTP2_CONTINUATION) {
        block_open_ = (flags & NGHTTP2_FLAG_END_HEADERS) == 0;
      }
    }
    return std::nullopt;
  }
  // Within a request head: a partial preface, frame header or non-DATA
  // frame, or a header block still open.
  bool in_head() const {
    return (preface_left_ > 0 && preface_left_ < kPrefaceSize) || head_have_ > 0 ||
           (payload_left_ > 0 && type_ != NGHTTP2_DATA) || block_open_;
  }

 private:
  static constexpr std::size_t kPrefaceSize = 24;

  bool opens_skipped(std::int32_t id) {
    if (id > highest_) {
      const std::int32_t expected = highest_ == 0 ? 1 : highest_ + 2;
      if (id > expected) {
        if (skipped_.size() == kSkippedIdRanges) skipped_.pop_front();
        skipped_.emplace_back(expected, id - 2);
      }
      highest_ = id;
      return false;
    }
    return std::any_of(skipped_.begin(), skipped_.end(),
                       [id](const auto& r) { return id >= r.first && id <= r.second; });
  }

  std::size_t preface_left_ = kPrefaceSize;
  std::uint8_t head_[9] = {};
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint8_t type_ = 0;
  bool block_open_ = false;
  std::int32_t highest_ = 0;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_;
};

struct H2Stream {
  H2Stream(const asio::any_io_executor& ex, std::int32_t stream_id) : id(stream_id), signal(make_signal(ex)) {}

  std::int32_t id;
  // Request head, filled by the header callbacks.
  std::string method;
  std::string path;
  std::string authority;
  Headers headers;
  std::size_t header_bytes = 0;
  bool oversized = false;  // beyond kMaxHeaderListSize: answered 431
  bool started = false;

  // Request body: pieces received, not yet taken by the handler. Their bytes
  // stay counted against the receive window until taken.
  std::deque<core::Bytes> in;
  std::size_t in_bytes = 0;
  bool in_eof = false;
  bool reader_alive = false;
  bool window_returned = false;  // the stream closed; its buffered bytes were given back already
  bool expect_continue = false;
  bool continue_sent = false;

  // Response body waiting to be framed.
  std::deque<core::Bytes> out;
  std::size_t out_offset = 0;  // into out.front()
  std::size_t out_bytes = 0;
  bool out_done = false;
  bool out_failed = false;
  bool deferred = false;
  bool waiting_room = false;  // the producer waits for the peer to take more
  bool response_submitted = false;
  bool response_complete = false;
  bool headers_sent = false;
  // The body failed before the response's HEADERS went out: reset the stream
  // once they have, so the peer still sees the status.
  bool reset_after_headers = false;

  bool closed = false;
  std::uint32_t close_code = 0;

  // For the idle watch: a handler waiting on the peer for body bytes, or
  // response bytes the peer does not take.
  bool waiting_body = false;
  bool body_timed_out = false;
  Clock::time_point body_progress{};
  Clock::time_point out_progress{};

  asio::steady_timer signal;
  void notify() { signal.cancel(); }
  asio::cancellation_signal cancel;  // for a producer waiting on its next piece
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Strand strand, ConnectionControl& control)
      : strand_(std::move(strand)), control_(control), write_signal_(make_signal(strand_)),
        done_signal_(make_signal(strand_)) {}
  ~Session() { nghttp2_session_del(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool init();
  // A graceful stop of the server sends GOAWAY (on the strand, whatever thread asks).
  void watch_stop() {
    std::weak_ptr<Session> weak = weak_from_this();
    control_.on_stop([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->begin_shutdown();
      });
    });
  }
  // Feeds bytes read from the peer; false once the session is ending for an
  // error (its GOAWAY then still goes out).
  bool receive(const std::uint8_t* data, std::size_t size);
  // The graceful end: GOAWAY(2^31-1) and a PING; one round trip later the
  // GOAWAY that names the last stream, whose streams are then served.
  void begin_shutdown();
  void teardown();
  Task<void> wait_streams() {
    while (live_streams_ > 0) co_await wait_signal(done_signal_);
  }
  void reader_done() {
    reader_running_ = false;
    read_ended_ = true;
    signal_write();
    watch_timer_.cancel();
    done_signal_.cancel();
  }
  // Closes what waits on a peer that stays silent for the idle time: the
  // connection without streams (GOAWAY), a write that does not drain (the
  // connection), a stream whose body or window does not move (RST_STREAM);
  // ends a session whose request head is not complete in time; sends the
  // final GOAWAY of a graceful end whose PING is not answered.
  Task<void> watch();
  // The write loop is over: nothing more goes out.
  void write_finished() {
    write_done_ = true;
    watch_timer_.cancel();
  }
  void set_abort(std::function<void()> fn) { abort_ = std::move(fn); }
  Task<void> wait_reader() {
    while (reader_running_) co_await wait_signal(done_signal_);
  }
  Task<void> wait_watch() {
    while (watch_running_) co_await wait_signal(done_signal_);
  }
  void mark_watch_running() { watch_running_ = true; }
  template <class Stream>
  Task<void> read_loop(Stream& stream);
  template <class Stream>
  Task<void> write_loop(Stream& stream);

  void signal_write() {
    write_pending_ = true;
    write_signal_.cancel();
  }
  bool dead() const { return dead_; }
  nghttp2_session* raw() const { return session_; }
  const Strand& strand() const { return strand_; }

 private:
  friend class H2BodyReader;

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  // Ends the session for an error: GOAWAY with `code`, then the close.
  void terminate(std::uint32_t code);
  void send_final_goaway();
  // Response bytes waiting in a stream, counted for the connection too.
  void hold_out(H2Stream& st, std::size_t n);
  void release_out(H2Stream& st, std::size_t n);
  // Whether the peer will take more of this stream's body soon.
  bool has_room(const H2Stream& st) const;
  void wake_waiting_for_room();
  H2Stream* stream_of(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void start_stream(const std::shared_ptr<H2Stream>& st);
  Task<void> run_stream(std::shared_ptr<H2Stream> st, Request request);
  Task<void> respond(std::shared_ptr<H2Stream> st, Response response);
  Task<void> pump(std::shared_ptr<H2Stream> st, std::shared_ptr<BodyProducer> producer,
                  std::optional<std::uint64_t> length);
  void fail_response(H2Stream& st, std::string_view why);
  void resume(H2Stream& st) {
    if (st.deferred && !st.closed && !dead_) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
      signal_write();
    }
  }

  Strand strand_;
  ConnectionControl& control_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer write_signal_;
  bool write_pending_ = false;
  asio::steady_timer done_signal_;
  std::size_t live_streams_ = 0;
  std::size_t out_total_ = 0;  // response bytes waiting in all streams
  enum class Ending { None, Announced, Final };
  Ending ending_ = Ending::None;
  Clock::time_point announced_at_{};
  bool terminating_ = false;
  Clock::time_point terminated_at_{};
  FrameScanner scanner_;
  std::optional<Clock::time_point> head_since_;  // a request head incomplete since
  bool dead_ = false;
  bool write_done_ = false;
  bool reader_running_ = true;
  bool read_ended_ = false;
  bool watch_running_ = false;
  asio::steady_timer watch_timer_{strand_};
  Clock::time_point last_activity_ = Clock::now();
  std::optional<Clock::time_point> write_started_;
  std::function<void()> abort_;
};

// The request body of one stream. The bytes of a piece are returned to the
// peer's send window only when the handler takes the piece, so a slow handler
// throttles the upload instead of growing a buffer.
class H2BodyReader final : public BodyReader {
 public:
  H2BodyReader(std::shared_ptr<Session> session, std::shared_ptr<H2Stream> st, std::optional<std::uint64_t> declared)
      : session_(std::move(session)), st_(std::move(st)), declared_(declared) {
    st_->reader_alive = true;
  }
  ~H2BodyReader() override {
    if (session_->strand().running_in_this_thread()) {
      release(*session_, *st_);
    } else {
      asio::post(session_->strand(), [session = session_, st = st_] { release(*session, *st); });
    }
  }
  H2BodyReader(const H2BodyReader&) = delete;
  H2BodyReader& operator=(const H2BodyReader&) = delete;

  Task<std::expected<std::optional<core::Bytes>, BodyError>> next() override {
    if (session_->strand().running_in_this_thread()) co_return co_await next_here();
    // The session is only touched on its strand.
    co_return co_await asio::co_spawn(session_->strand(), next_here(), asio::use_awaitable);
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }

 private:
  Task<std::expected<std::optional<core::Bytes>, BodyError>> next_here() {
    auto session = session_;
    auto st = st_;
    for (;;) {
      if (!st->in.empty()) {
        core::Bytes piece = std::move(st->in.front());
        st->in.pop_front();
        st->in_bytes -= piece.size();
        if (!session->dead() && !st->window_returned) {
          nghttp2_session_consume(session->raw(), st->id, piece.size());
          session->signal_write();
        }
        co_return std::optional<core::Bytes>(std::move(piece));
      }
      if (st->in_eof) co_return std::optional<core::Bytes>();
      if (st->closed || session->dead()) co_return std::unexpected(BodyError::Aborted);
      if (st->expect_continue && !st->continue_sent && !st->response_submitted) {
        st->continue_sent = true;
        static const char kStatus[] = ":status";
        static const char k100[] = "100";
        nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(k100)), sizeof(kStatus) - 1, sizeof(k100) - 1,
                      NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(session->raw(), NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
        session->signal_write();
      }
      if (!st->waiting_body) {
        st->waiting_body = true;
        st->body_progress = Clock::now();
      }
      bool woke = co_await wait_signal(st->signal);
      st->waiting_body = false;
      if (!woke) co_return std::unexpected(BodyError::Aborted);
      if (st->body_timed_out && st->in.empty() && !st->in_eof) {
        if (!st->closed && !session->dead()) {
          nghttp2_submit_rst_stream(session->raw(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
          session->signal_write();
        }
        co_return std::unexpected(BodyError::Aborted);
      }
      st->body_timed_out = false;
    }
  }

  // Whatever the handler left unread goes back to the window at once.
  static void release(Session& session, H2Stream& st) {
    st.reader_alive = false;
    if (st.in_bytes > 0 && !session.dead() && !st.window_returned) {
      nghttp2_session_consume(session.raw(), st.id, st.in_bytes);
      session.signal_write();
    }
    st.in.clear();
    st.in_bytes = 0;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<H2Stream> st_;
  std::optional<std::uint64_t> declared_;
};

bool Session::init() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
  return true;
}

// The GOAWAY code for an error that ends the session inside the library.
std::uint32_t goaway_code_for(ssize_t lib_error) {
  switch (lib_error) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    default:
      return NGHTTP2_INTERNAL_ERROR;
  }
}

bool Session::receive(const std::uint8_t* data, std::size_t size) {
  if (dead_ || terminating_) return false;
  const std::optional<std::size_t> skipped_id_at = scanner_.scan(data, size);
  const std::size_t feed = skipped_id_at.value_or(size);
  const ssize_t rv = feed > 0 ? nghttp2_session_mem_recv(session_, data, feed) : 0;
  signal_write();
  if (rv < 0) {
    logging::debug(kLogTarget, "HTTP/2 connection failed", {logging::field("error", nghttp2_strerror(int(rv)))});
    terminate(goaway_code_for(rv));
    return false;
  }
  if (skipped_id_at) {
    // The library ignores such a frame; HTTP/2 makes it a connection error.
    logging::debug(kLogTarget, "HTTP/2 stream opened below one in use: closing");
    terminate(NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  if (!scanner_.in_head())
    head_since_.reset();
  else if (!head_since_)
    head_since_ = Clock::now();
  return true;
}

void Session::terminate(std::uint32_t code) {
  if (dead_ || terminating_) return;
  terminating_ = true;
  terminated_at_ = Clock::now();
  nghttp2_session_terminate_session(session_, code);
  signal_write();
}

void Session::begin_shutdown() {
  if (dead_ || terminating_ || ending_ != Ending::None) return;
  // Streams the client opens before it has read the announcement are still
  // served: the last stream id is named once the PING comes back.
  ending_ = Ending::Announced;
  announced_at_ = Clock::now();
  // The library sends the PING ahead of the announcement: a client with
  // nothing in flight answers no PING once it has read a GOAWAY.
  if (nghttp2_submit_shutdown_notice(session_) != 0 ||
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kShutdownPing) != 0) {
    send_final_goaway();
    return;
  }
  signal_write();
}

void Session::send_final_goaway() {
  if (dead_ || terminating_ || ending_ == Ending::Final) return;
  ending_ = Ending::Final;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  signal_write();
}

void Session::teardown() {
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    release_out(*st, st->out_bytes);
    st->out.clear();
    st->notify();
    st->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
  write_signal_.cancel();
  watch_timer_.cancel();
}

void Session::hold_out(H2Stream& st, std::size_t n) {
  st.out_bytes += n;
  out_total_ += n;
  body_bytes_held(std::int64_t(n));
}

void Session::release_out(H2Stream& st, std::size_t n) {
  if (n == 0) return;
  const bool was_full = out_total_ >= kConnectionResponseCap;
  st.out_bytes -= n;
  out_total_ -= n;
  body_bytes_held(-std::int64_t(n));
  if (was_full && out_total_ < kConnectionResponseCap) wake_waiting_for_room();
}

bool Session::has_room(const H2Stream& st) const {
  if (st.out_bytes >= kResponseQueueLow || out_total_ >= kConnectionResponseCap) return false;
  const std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session_, st.id),
                                       nghttp2_session_get_remote_window_size(session_));
  return window > 0 && std::size_t(window) > st.out_bytes;
}

void Session::wake_waiting_for_room() {
  for (auto& [id, st] : streams_)
    if (st->waiting_room) st->notify();
}

Task<void> Session::watch() {
  const auto idle = control_.idle_timeout();
  const auto head = control_.limits().head_timeout;
  auto shortest = std::chrono::milliseconds(4000);
  for (auto limit : {idle, head})
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  const auto period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(1000));
  while (!dead_ && !write_done_) {
    watch_timer_.expires_after(period);
    co_await watch_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (dead_ || write_done_) break;
    const auto now = Clock::now();
    if (idle.count() > 0 && write_started_ && now - *write_started_ > idle) {
      logging::debug(kLogTarget, "HTTP/2 peer stopped reading: closing");
      if (abort_) abort_();
      break;
    }
    if (terminating_) {
      // The GOAWAY of an error does not go out: the peer does not read.
      if (now - terminated_at_ > kGoawayFlushTime) {
        if (abort_) abort_();
        break;
      }
      continue;
    }
    if (read_ended_) continue;
    if (ending_ == Ending::Announced && now - announced_at_ > kShutdownPingWait) send_final_goaway();
    if (head.count() > 0 && head_since_ && now - *head_since_ > head) {
      logging::debug(kLogTarget, "HTTP/2 request head not complete in time: closing");
      terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    if (idle.count() <= 0) continue;
    if (live_streams_ == 0 && now - last_activity_ > idle) {
      begin_shutdown();
      continue;
    }
    for (auto& [id, st] : streams_) {
      if (st->waiting_body && now - st->body_progress > idle) {
        st->body_timed_out = true;
        st->notify();
      }
      // Queued bytes that do not go, or a window the peer keeps shut.
      const bool stuck = st->out_bytes > 0 ||
                         (st->waiting_room && nghttp2_session_get_stream_remote_window_size(session_, st->id) <= 0);
      if (stuck && !st->out_failed && now - st->out_progress > idle) {
        logging::debug(kLogTarget, "HTTP/2 peer stopped taking a response: stream reset");
        st->out_failed = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        signal_write();
      }
    }
  }
  watch_running_ = false;
  done_signal_.cancel();
}

template <class Stream>
Task<void> Session::read_loop(Stream& stream) {
  std::vector<std::uint8_t> buf(kReadBufferSize);
  for (;;) {
    if (terminating_ || dead_) co_return;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    last_activity_ = Clock::now();
    if (!receive(buf.data(), n)) co_return;
  }
}

template <class Stream>
Task<void> Session::write_loop(Stream& stream) {
  std::vector<std::uint8_t> out;
  for (;;) {
    // A peer that has gone gets nothing more; one that broke the protocol
    // still gets the GOAWAY.
    if (read_ended_ && !terminating_) co_return;
    write_pending_ = false;
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        logging::debug(kLogTarget, "HTTP/2 send failed", {logging::field("error", nghttp2_strerror(int(n)))});
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) {
      // Piece by piece, so the idle watch sees a slow reader's progress.
      std::size_t offset = 0;
      while (offset < out.size()) {
        write_started_ = Clock::now();
        auto [ec, n] = co_await stream.async_write_some(asio::buffer(out.data() + offset, out.size() - offset),
                                                        asio::as_tuple(asio::use_awaitable));
        write_started_.reset();
        if (ec) co_return;
        offset += n;
        last_activity_ = Clock::now();
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
    if (write_pending_) continue;
    if (out.capacity() > kKeptWriteBatch) std::vector<std::uint8_t>().swap(out);
    if (!co_await wait_signal(write_signal_)) co_return;
  }
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>(self->strand_, frame->hd.stream_id);
  self->streams_[st->id] = st;
  nghttp2_session_set_stream_user_data(self->session_, st->id, st.get());
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = self->stream_of(frame->hd.stream_id);
  if (st == nullptr || st->started || st->oversized) return 0;  // trailer fields are not kept
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kMaxHeaderListSize) {
    // Answered 431 once the block is in; nothing of it is kept.
    st->oversized = true;
    st->headers = Headers();
    st->path.clear();
    st->authority.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") st->method = v;
    else if (n == ":path") st->path = v;
    else if (n == ":authority") st->authority = v;
    return 0;
  }
  if (n == "cookie") {
    // HTTP/2 may split cookies into several fields; handlers see one, as in HTTP/1.1.
    if (auto old = st->headers.get("cookie")) {
      std::string joined(*old);
      joined += "; ";
      joined += v;
      st->headers.set("cookie", std::move(joined));
      return 0;
    }
  }
  st->headers.add(n, std::string(v));
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_WINDOW_UPDATE:
      if (frame->hd.stream_id == 0) {
        self->wake_waiting_for_room();
      } else if (auto it = self->streams_.find(frame->hd.stream_id); it != self->streams_.end()) {
        it->second->notify();
      }
      return 0;
    case NGHTTP2_SETTINGS:
      // A new initial window changes every stream's.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->wake_waiting_for_room();
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self->ending_ == Ending::Announced &&
          std::memcmp(frame->ping.opaque_data, kShutdownPing, sizeof kShutdownPing) == 0) {
        self->send_final_goaway();
      }
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    st->in_eof = true;
    st->notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->started) {
    self->start_stream(st);
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  H2Stream* st = self->stream_of(stream_id);
  if (st == nullptr || !st->reader_alive || st->closed) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(self->session_, stream_id, len);
    return 0;
  }
  if (!st->in.empty() && st->in.back().size() + len <= kBodyPieceMax) {
    st->in.back().insert(st->in.back().end(), data, data + len);
  } else {
    core::Bytes piece;
    piece.reserve(std::max(len, std::min<std::size_t>(kBodyPieceMax, 16 << 10)));
    piece.assign(data, data + len);
    st->in.push_back(std::move(piece));
  }
  st->in_bytes += len;
  st->body_progress = Clock::now();
  st->notify();
  return 0;
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    it->second->headers_sent = true;
    if (it->second->reset_after_headers) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
      return 0;
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  it->second->response_complete = true;
  // The response is complete while the request body is still coming: ask the
  // peer to stop sending it (a reset without error, as HTTP/2 allows).
  if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  st->closed = true;
  st->close_code = error_code;
  // Buffered body bytes still hold part of the connection window.
  if (st->in_bytes > 0) nghttp2_session_consume_connection(session, st->in_bytes);
  st->window_returned = true;
  if (!st->in_eof) {
    st->in.clear();
    st->in_bytes = 0;
  }
  self->release_out(*st, st->out_bytes);
  st->out.clear();
  st->notify();
  st->cancel.emit(asio::cancellation_type::terminal);
  return 0;
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t n = 0;
  while (n < length && !st->out.empty()) {
    auto& front = st->out.front();
    std::size_t take = std::min(length - n, front.size() - st->out_offset);
    std::memcpy(buf + n, front.data() + st->out_offset, take);
    n += take;
    st->out_offset += take;
    if (st->out_offset == front.size()) {
      st->out.pop_front();
      st->out_offset = 0;
    }
  }
  std::size_t before = st->out_bytes;
  self->release_out(*st, n);
  if (n > 0) st->out_progress = Clock::now();
  if (before >= kResponseQueueLow && st->out_bytes < kResponseQueueLow) st->notify();
  if (!st->out.empty()) return static_cast<ssize_t>(n);
  if (st->out_done && !st->out_failed) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Session::start_stream(const std::shared_ptr<H2Stream>& st) {
  st->started = true;
  if (live_streams_ >= kMaxLiveStreams) {
    // Handlers of streams the peer reset are still running: refuse more work.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Request request;
  request.method = st->method;
  request.target = st->path;
  std::string_view target(st->path);
  auto q = target.find('?');
  request.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  request.path = normalize_request_path(request.raw_path);
  request.version = 20;
  request.headers = std::move(st->headers);
  if (!request.headers.has("host") && !st->authority.empty()) request.headers.add("host", st->authority);
  std::optional<std::uint64_t> declared;
  if (auto cl = request.headers.get("content-length")) declared = parse_length(*cl);
  if (st->in_eof && !declared) declared = 0;
  if (auto expect = request.headers.get("expect"); expect && iequals(*expect, "100-continue") && !st->in_eof) {
    st->expect_continue = true;
  }
  request.body = std::make_unique<H2BodyReader>(shared_from_this(), st, declared);
  request.remote_address = control_.remote_address();
  ++live_streams_;
  asio::co_spawn(strand_, run_stream(st, std::move(request)), asio::detached);
}

struct InFlight {
  explicit InFlight(ConnectionControl& c) : control(c) { control.request_started(); }
  ~InFlight() { control.request_finished(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ConnectionControl& control;
};

Task<void> Session::run_stream(std::shared_ptr<H2Stream> st, Request request) {
  auto self = shared_from_this();
  {
    InFlight in_flight(control_);
    try {
      Response response;
      bool origin_form = !request.raw_path.empty() && (request.raw_path[0] == '/' || request.raw_path == "*");
      if (st->oversized) {
        response = Response::empty(431);
      } else if (!origin_form) {
        response = Response::empty(400);
      } else {
        try {
          response = co_await control_.root()(request);
        } catch (const std::exception& e) {
          logging::warn(kLogTarget, "request handler failed",
                        {logging::field("path", request.path), logging::field("error", e.what())});
          response = Response::empty(500);
        } catch (...) {
          logging::warn(kLogTarget, "request handler failed", {logging::field("path", request.path)});
          response = Response::empty(500);
        }
      }
      if (!st->closed && !dead_) co_await respond(st, std::move(response));
      while (!st->closed && !dead_) {
        if (!co_await wait_signal(st->signal)) break;
      }
    } catch (const std::exception& e) {
      logging::warn(kLogTarget, "HTTP/2 stream failed", {logging::field("error", e.what())});
      if (!st->closed && !dead_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        signal_write();
      }
    }
    // The request (and its body reader) goes before the in-flight count drops.
    Request gone = std::move(request);
  }
  --live_streams_;
  done_signal_.cancel();
}

bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te";
}

Task<void> Session::respond(std::shared_ptr<H2Stream> st, Response response) {
  const bool head = st->method == "HEAD";
  const int status = response.status;
  const bool bodiless_status = status < 200 || status == 204 || status == 304;

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  fields.emplace_back("date", std::string(http_date()));
  std::optional<std::string> declared_header;
  for (const auto& f : response.headers.fields()) {
    if (f.name == "content-length") {
      declared_header = f.value;
      continue;
    }
    if (connection_specific(f.name)) continue;
    if (!is_valid_header_value(f.value)) {
      logging::warn(kLogTarget, "response header dropped: invalid value", {logging::field("name", f.name)});
      continue;
    }
    fields.emplace_back(f.name, f.value);
  }

  std::optional<std::uint64_t> length;
  auto* producer = std::get_if<std::shared_ptr<BodyProducer>>(&response.body);
  if (producer != nullptr) {
    length = response.content_length;
    if (!length && declared_header) length = parse_length(*declared_header);
  } else if (head && declared_header && std::holds_alternative<std::monostate>(response.body)) {
    // A HEAD answer of its own that names the size of the resource.
    length = parse_length(*declared_header);
  } else {
    length = response.known_body_size();
  }
  if (!bodiless_status && length) fields.emplace_back("content-length", std::to_string(*length));

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  bool send_body = !head && !bodiless_status;
  auto* bytes = std::get_if<core::Bytes>(&response.body);
  st->out_progress = Clock::now();
  if (send_body && bytes != nullptr && !bytes->empty()) {
    hold_out(*st, bytes->size());
    st->out.push_back(std::move(*bytes));
    st->out_done = true;
  } else if (!(send_body && producer != nullptr)) {
    send_body = false;
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &Session::read_body;
  st->response_submitted = true;
  int rv = nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), send_body ? &provider : nullptr);
  signal_write();
  if (rv != 0) {
    logging::warn(kLogTarget, "HTTP/2 response not submitted", {logging::field("error", nghttp2_strerror(rv))});
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  if (send_body && producer != nullptr) co_await pump(st, *producer, length);
}

void Session::fail_response(H2Stream& st, std::string_view why) {
  logging::warn(kLogTarget, "response body ended abnormally", {logging::field("error", why)});
  // The stream is reset; the data provider stays deferred until then.
  st.out_failed = true;
  release_out(st, st.out_bytes);
  st.out.clear();
  st.out_offset = 0;
  if (!st.closed && !dead_) {
    if (st.headers_sent) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    } else {
      st.reset_after_headers = true;
    }
    signal_write();
  }
}

Task<void> Session::pump(std::shared_ptr<H2Stream> st, std::shared_ptr<BodyProducer> producer,
                         std::optional<std::uint64_t> length) {
  std::uint64_t produced = 0;
  while (!st->closed && !dead_) {
    // Pulled only what the peer can take soon: a shut window or a full
    // connection buffer leaves the producer alone.
    if (!has_room(*st)) {
      st->waiting_room = true;
      const bool woke = co_await wait_signal(st->signal);
      st->waiting_room = false;
      if (!woke) co_return;
      continue;
    }
    std::expected<std::optional<core::Bytes>, std::string> piece;
    try {
      // A reset by the peer (or the connection's end) cancels a waiting producer.
      piece = co_await asio::co_spawn(strand_, producer->next(),
                                      asio::bind_cancellation_slot(st->cancel.slot(), asio::use_awaitable));
    } catch (const std::exception& e) {
      piece = std::unexpected(std::string(e.what()));
    }
    if (st->closed || dead_) co_return;
    if (!piece) {
      fail_response(*st, piece.error());
      co_return;
    }
    if (!*piece) {
      if (length && produced != *length) {
        fail_response(*st, "body shorter than its declared length");
        co_return;
      }
      st->out_done = true;
      resume(*st);
      co_return;
    }
    core::Bytes& b = **piece;
    if (b.empty()) continue;
    produced += b.size();
    if (length && produced > *length) {
      fail_response(*st, "body longer than its declared length");
      co_return;
    }
    if (st->out_bytes == 0) st->out_progress = Clock::now();
    hold_out(*st, b.size());
    st->out.push_back(std::move(b));
    resume(*st);
  }
}

inline asio::ip::tcp::socket& lowest_layer(asio::ip::tcp::socket& s) { return s; }
inline asio::ip::tcp::socket& lowest_layer(asio::ssl::stream<asio::ip::tcp::socket>& s) { return s.next_layer(); }

template <class Stream>
Task<void> run_session(std::shared_ptr<Session> session, Stream& stream, std::string initial) {
  // A cancelled connection (a forced close) still waits for its streams below:
  // they refer to the connection's control.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!session->init()) {
    logging::warn(kLogTarget, "HTTP/2 session could not be set up");
    co_return;
  }
  try {
    session->watch_stop();
    // An error in these bytes is answered (GOAWAY) by the loops below.
    if (!initial.empty()) session->receive(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
    session->set_abort([&stream] {
      boost::system::error_code ec;
      lowest_layer(stream).cancel(ec);
    });
    session->mark_watch_running();
    asio::co_spawn(session->strand(), session->watch(), asio::detached);
    asio::co_spawn(session->strand(), session->read_loop(stream),
                   asio::bind_executor(session->strand(), [session](std::exception_ptr) { session->reader_done(); }));
    co_await session->write_loop(stream);
    session->write_finished();
    // The session is over (or the peer is gone): stop the pending read, and
    // close at once; handlers still running end without the connection.
    boost::system::error_code ec;
    lowest_layer(stream).cancel(ec);
    co_await session->wait_reader();
    lowest_layer(stream).close(ec);
  } catch (const std::exception& e) {
    logging::warn(kLogTarget, "HTTP/2 connection failed", {logging::field("error", e.what())});
  }
  session->teardown();
  co_await session->wait_watch();
  session->set_abort({});
  co_await session->wait_streams();
}

template <class Stream>
Task<void> serve(Stream& stream, ConnectionControl& control, std::string initial) {
  Strand strand = asio::make_strand(stream.get_executor());
  auto session = std::make_shared<Session>(strand, control);
  co_await asio::co_spawn(strand, run_session(session, stream, std::move(initial)), asio::use_awaitable);
}

}  // namespace

Task<void> serve_h2(boost::asio::ip::tcp::socket& stream, ConnectionControl& control, std::string initial) {
  return serve(stream, control, std::move(initial));
}

Task<void> serve_h2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, ConnectionControl& control,
                    std::string initial) {
  return serve(stream, control, std::move(initial));
}

}  // namespace zarndb::http
