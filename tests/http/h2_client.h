/*
 * Requests are queued in an nghttp2 session and reach the socket when run_until or send_raw
 * flushes it. run_until is the pump: it writes what is queued, tests the caller's condition, reads
 * a chunk and feeds it to the session, whose static callbacks fill streams_ and frames_ through
 * the user pointer. Tests then look results up by stream id. The frame and HPACK helpers build
 * plain byte strings for send_raw, which go past the session, so its stream ids and state take no
 * account of them.
 */
#pragma once
// A frame-level HTTP/2 client for tests (blocking, one thread, bounded
// waits): nghttp2's client session over a raw connection (h2c with prior
// knowledge, or h2 over TLS), with every frame the server sent recorded, and
// hand-made frames for what a well-behaved client never sends.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/http/test_server.h"

namespace zarndb::http::testing {

// ---- Hand-made frames ----

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                            std::string_view payload = {}) {
  std::string f;
  // The length field has 24 bits, written high byte first, so a payload must stay below 16 MiB.
  // The length counts the payload alone, not the nine header bytes.
  const auto n = std::uint32_t(payload.size());
  f.push_back(char(n >> 16));
  f.push_back(char(n >> 8));
  f.push_back(char(n));
  f.push_back(char(type));
  f.push_back(char(flags));
  // The top bit of the id field is reserved and is masked to zero. Stream 99 goes out as 00 00 00
  // 63.
  f.push_back(char((stream_id >> 24) & 0x7f));
  f.push_back(char(stream_id >> 16));
  f.push_back(char(stream_id >> 8));
  f.push_back(char(stream_id));
  f.append(payload);
  return f;
}

// Network byte order, as in the payloads of RST_STREAM and WINDOW_UPDATE. The braces pick the
// character-list constructor, so zero bytes are kept: 8 gives the four bytes 00 00 00 08.
inline std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// An HPACK integer with an N-bit prefix, `first` holding the bits above it.
inline void hpack_int(std::string& out, std::uint64_t v, int prefix_bits, std::uint8_t first = 0) {
  // A prefix of all ones means that more bytes follow, so a value equal to max already takes the
  // long form. With a 7-bit prefix, 126 is the single byte 7e, while 127 is 7f 00.
  const std::uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out.push_back(char(first | v));
    return;
  }
  out.push_back(char(first | max));
  v -= max;
  // Seven bits at a time, lowest first, with the top bit set while more follow. For 300 with a
  // 7-bit prefix, 173 is left after the first byte, and the whole is 7f ad 01.
  while (v >= 128) {
    out.push_back(char((v & 127) | 128));
    v >>= 7;
  }
  out.push_back(char(v));
}

// A literal field without indexing (no Huffman), leaving the server's
// dynamic table as it was.
inline std::string hpack_literal(std::string_view name, std::string_view value) {
  // The zero byte selects a literal without indexing and a name spelled out rather than taken from
  // a table. The lengths use a 7-bit prefix because the eighth bit is the Huffman flag, here 0.
  std::string out(1, '\0');
  hpack_int(out, name.size(), 7);
  out.append(name);
  hpack_int(out, value.size(), 7);
  out.append(value);
  return out;
}

inline std::string hpack_request(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // The pseudo-header fields come first because HTTP/2 calls a message malformed when one follows
  // a regular field. Names in extra go out as given, so they must be in lower case already.
  std::string block = hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
                      hpack_literal(":authority", "127.0.0.1") + hpack_literal(":path", path);
  for (const auto& [n, v] : extra) block += hpack_literal(n, v);
  return block;
}

// ---- The client ----

class FrameClient {
 public:
  struct StreamResult {
    // Stays 0 until a response head has come, so a test can tell "no answer yet" from a real
    // status.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
    std::optional<std::string> header(std::string_view name) const {
      // The first match wins, and the comparison is exact: ask in lower case, as HTTP/2 field
      // names travel.
      for (auto& [n, v] : headers)
        if (n == name) return v;
      return std::nullopt;
    }
  };
  // A frame received, as far as the tests look at it.
  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;
    std::int32_t last_stream_id = 0;  // GOAWAY
    std::uint32_t error_code = 0;     // GOAWAY, RST_STREAM
  };

  // `window` is this client's initial stream receive window.
  explicit FrameClient(std::uint16_t port, std::uint32_t window = 1 << 20, bool tls = false)
      : conn_(port, tls, "\x02h2") {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &FrameClient::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &FrameClient::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &FrameClient::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &FrameClient::on_frame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Header blocks beyond what the server allows go out all the same.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // The session keeps this as its user pointer, and the static callbacks cast it back to reach
    // the maps.
    nghttp2_session_client_new2(&session_, cb, this, option);
    // nghttp2 has copied the options and callbacks into the session by now, so both can be freed.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    // Queued here, and sent behind the connection preface by the first flush. The setting governs
    // stream windows and leaves the connection window alone. With 0 the server can send response
    // heads but no body bytes.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  // This body runs before the members are destroyed, so the uploads that the session's data
  // sources point at outlive it.
  ~FrameClient() { nghttp2_session_del(session_); }
  // A copy would own the same session twice, and the callbacks would still write to the first
  // object.
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return conn_.connected(); }
  RawConnection& connection() { return conn_; }

  // `body`: sent as DATA with END_STREAM at its end; nullopt sends END_STREAM on HEADERS.
  std::int32_t submit(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    // All fields are gathered before nva is built, since nva points into these strings and a
    // growing vector would move them. They need to live only until the submit call, which copies
    // names and values.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    for (auto& f : extra) fields.push_back(f);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // On the heap, so the address given to nghttp2 stays good when ownership moves into uploads_
    // below.
    auto upload = std::make_unique<Upload>();
    nghttp2_data_provider prd{};
    // An empty string is still a body: read_upload then reports the end at once with zero bytes,
    // and END_STREAM travels on an empty DATA frame.
    bool has_body = body.has_value();
    if (has_body) {
      upload->data = std::move(*body);
      prd.source.ptr = upload.get();
      prd.read_callback = &FrameClient::read_upload;
    }
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr,
                                             nullptr);
    // A negative id is an nghttp2 error, and nothing is recorded for it. The request itself is
    // still only queued.
    if (id > 0) {
      uploads_[id] = std::move(upload);
      streams_[id];
    }
    return id;
  }

  // HEADERS without END_STREAM, then a body that never comes.
  std::int32_t submit_stalled(const std::string& method, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    // A deferred source is left alone until it is resumed, which nothing in this class does, so
    // the client's half of the stream stays open.
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                           nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
    if (id > 0) streams_[id];
    return id;
  }

  // Skips stream ids: the next request goes on `id` (odd, above the last).
  void set_next_stream_id(std::int32_t id) { nghttp2_session_set_next_stream_id(session_, id); }
  // Queued like a request; the frame leaves with the next flush.
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void send_goaway(std::uint32_t code = NGHTTP2_NO_ERROR) {
    // The id in the frame names the last stream opened by the server, not one of this client's
    // requests. The frame waits for the next flush.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                          nullptr, 0);
  }
  // Bytes straight onto the connection, after what the session has queued.
  bool send_raw(std::string_view bytes) { return flush() && conn_.send(bytes); }

  // Exchanges frames until `done()` holds, the peer closes, or the timeout passes.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Flushing comes first, so queued frames go out even if done() holds already. When it fails,
      // done() still decides, as the answer may have arrived before.
      if (!flush()) return done();
      if (done()) return true;
      // Tested after done(), so a condition met by the peer's last bytes still counts as met.
      if (peer_closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      char buf[65536];
      // The wait is cut to 20 ms so that done() is asked again often: it may depend on something
      // that sends no bytes here, such as a handler's counter.
      ssize_t n = conn_.receive(buf, sizeof buf, std::min(left, std::chrono::milliseconds(20)));
      if (n == 0) continue;
      if (n < 0) {
        // The loop goes round once more instead of returning, which gives done() a last look.
        peer_closed_ = true;
        continue;
      }
      // After a broken frame of ours the session may refuse what follows; the
      // connection is still read to see the server close it.
      if (!session_failed_ &&
          nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), std::size_t(n)) < 0) {
        session_failed_ = true;
      }
    }
  }
  // Lets frames flow for a while whatever happens.
  void pump_for(std::chrono::milliseconds d) {
    // The condition never holds, so the time limit ends this, or earlier a closed connection or a
    // failed flush.
    run_until([] { return false; }, d);
  }
  // A failed send counts as a close too, because flush sets peer_closed_ then.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    run_until([this] { return peer_closed_; }, timeout);
    return peer_closed_;
  }

  // An unknown id gets an empty result. The reference survives later streams, since std::map does
  // not move its elements.
  const StreamResult& result(std::int32_t id) { return streams_[id]; }
  bool closed(std::int32_t id) { return streams_[id].closed; }
  // Counts bytes handed to the session, not bytes the server has read. Looking up an unknown id
  // leaves a null entry, hence the test.
  std::size_t uploaded(std::int32_t id) { return uploads_[id] ? uploads_[id]->offset : 0; }
  // Whether a GOAWAY came.
  bool goaway() const { return last_goaway() != nullptr; }
  // Searched from the back, because a graceful shutdown sends two and the later one is final. The
  // pointer lasts only until another frame is recorded.
  const Frame* last_goaway() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      if (it->type == NGHTTP2_GOAWAY) return &*it;
    return nullptr;
  }
  const std::vector<Frame>& frames() const { return frames_; }
  bool peer_closed() const { return peer_closed_; }
  std::uint32_t remote_setting(nghttp2_settings_id id) { return nghttp2_session_get_remote_settings(session_, id); }
  // The id is not reserved: a hand-made HEADERS frame may use it, but the session would give the
  // same id to the next submit.
  std::int32_t next_stream_id() const { return std::int32_t(nghttp2_session_get_next_stream_id(session_)); }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
  };

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      // The bytes belong to the session and are good until the next call, so each chunk is sent
      // before another is fetched. Zero means that nothing can go out now.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!conn_.send(std::string_view(reinterpret_cast<const char*>(data), std::size_t(n)))) {
        peer_closed_ = true;
        return false;
      }
    }
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* u = static_cast<Upload*>(src->ptr);
    // The session picks length within the frame size and the flow-control windows. A body of 40000
    // bytes read 16384 at a time goes as 16384, 16384 and 7232, the last with the EOF flag.
    std::size_t n = std::min(length, u->data.size() - u->offset);
    std::memcpy(buf, u->data.data() + u->offset, n);
    u->offset += n;
    if (u->offset == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<FrameClient*>(user);
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& s = self->streams_[frame->hd.stream_id];
    // A status opens a new response head. Trailers carry none, so their fields join the list
    // behind those of the head.
    if (n == ":status") {
      s.status = std::stoi(v);
      s.headers.clear();  // a final answer after 100 Continue
    } else {
      s.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    static_cast<FrameClient*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& s = static_cast<FrameClient*>(user)->streams_[id];
    s.closed = true;
    s.error_code = code;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Frame f;
    f.type = frame->hd.type;
    f.flags = frame->hd.flags;
    f.stream_id = frame->hd.stream_id;
    // The frame is a union, so its type must be checked before a member is read; for other types
    // both fields keep their 0.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      f.last_stream_id = frame->goaway.last_stream_id;
      f.error_code = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      f.error_code = frame->rst_stream.error_code;
    }
    static_cast<FrameClient*>(user)->frames_.push_back(f);
    return 0;
  }

  RawConnection conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamResult> streams_;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  std::vector<Frame> frames_;
  // Set by a failed send or receive and not cleared again.
  bool peer_closed_ = false;
  // Stops feeding the session but not reading the socket. Frames that arrive afterwards are not
  // recorded.
  bool session_failed_ = false;
};

}  // namespace zarndb::http::testing
