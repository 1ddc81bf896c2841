#pragma once
// Test helpers for the HTTP layer: run a coroutine to completion, a Server on
// 127.0.0.1 with a free port on its own io_context threads, a raw socket
// client for byte-exact exchanges, and a runner for the curl binary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of bytes allocated and not yet freed (its header is
// not shipped with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/http/server.h"

namespace zarndb::http::testing {

// The process's resident memory; under the address sanitizer, whose
// quarantine keeps freed blocks resident, the bytes allocated and not freed.
inline std::size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
#endif
}

// Runs a coroutine on a private io_context until it completes.
template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A body reader over fixed pieces (and an optional error at the end).
class PiecesReader : public BodyReader {
 public:
  explicit PiecesReader(std::vector<core::Bytes> pieces, std::optional<std::uint64_t> declared = std::nullopt,
                        std::optional<BodyError> fail_at_end = std::nullopt)
      : pieces_(std::move(pieces)), declared_(declared), fail_(fail_at_end) {}
  Task<std::expected<std::optional<core::Bytes>, BodyError>> next() override {
    if (pos_ < pieces_.size()) co_return std::optional<core::Bytes>(std::move(pieces_[pos_++]));
    if (fail_) co_return std::unexpected(*fail_);
    co_return std::optional<core::Bytes>();
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  std::size_t pulled() const { return pos_; }

 private:
  std::vector<core::Bytes> pieces_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> declared_;
  std::optional<BodyError> fail_;
};

// `total` bytes of a repeating pattern in pieces of `piece` bytes, made as
// they are pulled (so what the server holds is only what it pulled); counts
// its pulls.
class GeneratedProducer : public BodyProducer {
 public:
  GeneratedProducer(std::uint64_t total, std::size_t piece, std::atomic<int>* pulls = nullptr)
      : left_(total), piece_(piece), pulls_(pulls) {}
  Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    if (pulls_) pulls_->fetch_add(1);
    if (left_ == 0) co_return std::optional<core::Bytes>();
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, piece_));
    left_ -= n;
    core::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 1);
    co_return std::optional<core::Bytes>(std::move(b));
  }

 private:
  std::uint64_t left_;
  std::size_t piece_;
  std::atomic<int>* pulls_;
};

inline Request make_request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.raw_path = path;
  r.target = path;
  r.path = normalize_request_path(path);
  r.body = std::make_unique<PiecesReader>(std::vector<core::Bytes>{}, 0);
  return r;
}

// Sleeps on the caller's executor (for slow handlers in tests).
inline Task<void> async_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// A Server on 127.0.0.1 with a free port, run by `threads` threads, one
// io_context each (as the real server runs).
class TestServer {
 public:
  explicit TestServer(Handler root, ServerOptions options = {}, int threads = 2)
      : threads_(static_cast<unsigned>(threads)) {
    options.host = "127.0.0.1";
    options.port = 0;
    tls_ = options.tls.has_value();
    auto created = Server::create(threads_, std::move(options), std::move(root));
    if (!created) throw std::runtime_error("server create failed: " + created.error().message());
    server_ = std::move(*created);
    server_->start();
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_cache(); }
  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return threads_.first(); }

  // Graceful shutdown with a deadline; returns how long it took.
  std::chrono::milliseconds shutdown(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
    if (shut_down_) return std::chrono::milliseconds(0);
    shut_down_ = true;
    auto start = std::chrono::steady_clock::now();
    auto fut = boost::asio::co_spawn(io(), server_->shutdown(deadline), boost::asio::use_future);
    fut.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Starts the graceful shutdown without waiting for it.
  std::future<void> shutdown_async(std::chrono::milliseconds deadline) {
    shut_down_ = true;
    return boost::asio::co_spawn(io(), server_->shutdown(deadline), boost::asio::use_future);
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (!shut_down_) shutdown(std::chrono::milliseconds(1000));
    // A handler's blocking job may still hold a strand of a loop on the pool.
    (void)wait_for_blocking_jobs(std::chrono::seconds(10));
    threads_.stop();
  }

 private:
  std::uint16_t port_cache() const { return server_->port(); }

  IoThreads threads_;
  std::unique_ptr<Server> server_;
  bool tls_ = false;
  bool shut_down_ = false;
  bool stopped_ = false;
};

// A self-signed certificate for 127.0.0.1 made with the openssl binary, in a
// directory of its own that is removed at the end.
class SelfSignedCert {
 public:
  SelfSignedCert() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarndb-cert-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    cert = dir_ / "cert.pem";
    key = dir_ / "key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~SelfSignedCert() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  TlsFiles files() const { return TlsFiles{cert, key}; }

  std::filesystem::path cert, key;
  bool ok = false;

 private:
  std::filesystem::path dir_;
};

// How a RawConnection speaks TLS: `alpn` in wire form (e.g. "\x02h2"); with
// `tls12_ciphers`, TLS 1.2 at most and only those suites.
struct TlsClient {
  std::string alpn;
  std::string tls12_ciphers;
};

// A blocking TCP client for byte-exact exchanges, over TLS when asked (no
// certificate check); every wait is bounded.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, bool tls = false, std::string_view alpn = {})
      : RawConnection(port, tls ? std::optional<TlsClient>(TlsClient{std::string(alpn), {}}) : std::nullopt) {}
  RawConnection(std::uint16_t port, std::optional<TlsClient> tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connected_ && tls) connected_ = start_tls(*tls);
  }
  ~RawConnection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Why the TLS handshake failed (the library's text), if it did.
  const std::string& tls_error() const { return tls_error_; }
  int fd() const { return fd_; }
  // The protocol the server chose by ALPN (TLS only).
  std::string alpn_selected() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), int(data.size()));
        if (n <= 0) {
          const int err = SSL_get_error(ssl_, int(n));
          if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
          pollfd p{fd_, short(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
          if (::poll(&p, 1, 10000) <= 0) return false;
          continue;
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
      }
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Up to `size` bytes, waiting at most `wait`: the count, 0 when nothing
  // came in time, -1 when the peer closed (or the connection failed).
  ssize_t receive(char* buf, std::size_t size, std::chrono::milliseconds wait) {
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(wait.count())) <= 0) return 0;
    }
    if (!ssl_) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      return n > 0 ? n : -1;
    }
    int n = SSL_read(ssl_, buf, int(size));
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    // A record still incomplete, or one that held no data (a session ticket).
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  // Reads what arrives until `done(buffer)` holds, the peer closes, or the
  // timeout passes. Returns false on timeout.
  template <class Pred>
  bool read_until(Pred done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(buffer_)) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      char tmp[65536];
      ssize_t n = receive(tmp, sizeof tmp, left);
      if (n < 0) {
        closed_ = true;
        return done(buffer_);
      }
      buffer_.append(tmp, std::size_t(n));
    }
    return true;
  }
  // Waits for the peer to close (true) or the timeout (false).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    read_until([this](const std::string&) { return closed_; }, timeout);
    return closed_;
  }
  // One complete response with a Content-Length body (or none), taken off
  // the front of the buffer.
  std::optional<std::string> read_response(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::size_t total = 0;
    auto complete = [&](const std::string& b) {
      auto h = b.find("\r\n\r\n");
      if (h == std::string::npos) return false;
      std::size_t len = 0;
      std::string head = b.substr(0, h);
      for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) len = std::stoull(head.substr(cl + 17));
      total = h + 4 + len;
      return b.size() >= total;
    };
    if (!read_until(complete, timeout)) return std::nullopt;
    std::string r = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return r;
  }
  const std::string& buffer() const { return buffer_; }
  bool closed() const { return closed_; }

 private:
  bool start_tls(const TlsClient& tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    if (!tls.tls12_ciphers.empty()) {
      // Whatever the suite, this side offers it: the server is what is tried.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, tls.tls12_ciphers.c_str());
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    if (!tls.alpn.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(tls.alpn.data()), unsigned(tls.alpn.size()));
    SSL_set_fd(ssl_, fd_);
    // SSL_write on a socket the server has closed raises SIGPIPE (the socket
    // BIO cannot pass MSG_NOSIGNAL); a closed peer must show as a failed send.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    // The handshake blocks; the server answers it within its own time limit.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ERR_clear_error();
    bool ok = SSL_connect(ssl_) == 1;
    if (!ok) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      tls_error_ = text;
    }
    tv = {0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // From here on a read never blocks inside the library.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return ok;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string tls_error_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// Runs the curl binary (always bounded by --max-time) and collects its result.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string headers;  // raw header block(s)
  std::string body;
  std::string stderr_text;
  std::optional<std::string> header(std::string_view name) const {
    // Last header block wins (after a 100 Continue).
    std::string lower_name(name);
    for (auto& c : lower_name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::optional<std::string> found;
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) found.reset();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string n = line.substr(0, colon);
      for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (n != lower_name) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      found = v;
    }
    return found;
  }
};

inline std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `args` are passed to the shell as written (quote them yourself).
inline CurlResult run_curl(const std::string& args, int max_time_s = 20) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("zarndb-curl-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(dir);
  auto hdr = dir / "headers", body = dir / "body", err = dir / "stderr", code = dir / "code";
  std::string cmd = "curl -sS --max-time " + std::to_string(max_time_s) + " -D '" + hdr.string() + "' -o '" +
                    body.string() + "' -w '%{http_code}' " + args + " >'" + code.string() + "' 2>'" +
                    err.string() + "'";
  int rc = std::system(cmd.c_str());
  CurlResult r;
  r.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.headers = read_file_text(hdr);
  r.body = read_file_text(body);
  r.stderr_text = read_file_text(err);
  std::string c = read_file_text(code);
  try {
    r.status = c.empty() ? 0 : std::stoi(c);
  } catch (...) {
    r.status = 0;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace zarndb::http::testing
