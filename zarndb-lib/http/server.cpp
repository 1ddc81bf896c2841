/*
 * Listens on a TCP address and serves each accepted connection in a coroutine of its own, with or
 * without TLS, as HTTP/1.1 or HTTP/2. Server::create() builds the shared State and binds the
 * listener, start() spawns accept_loop, and that loop hands each socket to serve_connection on a
 * strand of the least loaded io_context. Coroutines and posted handlers hold State too, so it can
 * outlive the Server. Its registry lists the open connections for shutdown() and the destructor.
 * The stopping flag has to be set before the registry is read, so that a connection registering
 * afterwards notices it and closes.
 */
#include "zarndb-lib/http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/http/connection.h"
#include "zarndb-lib/http/h1_session.h"
#include "zarndb-lib/http/h2_session.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zarndb::http::server";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// After the deadline, connections are closed and get this long to unwind.
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
// Nothing signals that the registry has become empty, so shutdown() looks again at this interval.
constexpr auto kShutdownPoll = std::chrono::milliseconds(5);

// Delivers the error code as part of the awaited result instead of throwing it, which is why the
// awaits below unpack ec and test it.
const auto kAwait = asio::as_tuple(asio::use_awaitable);

// One accepted connection; shared with the registry so a forced close at
// the shutdown deadline never touches a socket that is gone.
struct Conn {
  // ex is declared before plain and so is copied from the socket before the move. Keeping it
  // separately means executor() still works while the socket moves from plain into the TLS stream.
  explicit Conn(tcp::socket s) : ex(s.get_executor()), plain(std::move(s)) {}
  const asio::any_io_executor ex;  // the connection's strand
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  asio::cancellation_signal cancel;  // used on the strand only
  // The TCP socket wherever it lives now: in plain at first, inside tls once serve_connection has
  // started TLS.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  const asio::any_io_executor& executor() const { return ex; }
};

// The mutex covers conns and next_id, which connections on different threads change. Hold it
// briefly: each connection needs it to register and to leave.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::pair<std::shared_ptr<Conn>, std::shared_ptr<ConnectionControl>>> conns;
  std::uint64_t next_id = 0;

  std::size_t size() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

// Closes a connection at once and cancels whatever its coroutine waits on.
void force_close(const std::shared_ptr<Conn>& c) {
  // Callers run outside the connection's strand, and neither the socket nor the cancellation
  // signal may be used from two threads at once. The captured pointer keeps the Conn alive until
  // the handler has run.
  asio::post(c->executor(), [c] {
    error_code ec;
    c->lowest().close(ec);
    c->cancel.emit(asio::cancellation_type::terminal);
  });
}

// The client's offer is a run of length-prefixed names: 2 "h2" 8 "http/1.1" is 12 bytes, read at
// offsets 0 and 3. When allowed, h2 wins wherever it stands in the list; otherwise http/1.1 is
// taken. The answer points into the client's own buffer, not to a copy.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const bool allow_h2 = *static_cast<const bool*>(arg);
  const unsigned char* h1 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length that runs past the end of the list stops the scan; a http/1.1 entry found before it
    // still counts.
    if (i + 1 + len > inlen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == "h2" && allow_h2) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (proto == "http/1.1" && !h1) h1 = in + i + 1;
    i += 1 + len;
  }
  if (h1) {
    *out = h1;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  // Only protocols this server does not speak: the no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string openssl_error_text() {
  // Takes the oldest queued error, then drops the rest so that they cannot show up in a later
  // message from this thread.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only
// (TLS 1.3 has nothing else).
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// What the server adds to any TLS configuration it serves with.
core::Status install_tls_policy(SSL_CTX* ctx, const bool* allow_h2) {
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    return core::fail(core::EngineError::invalid_input("cannot set the TLS cipher suites: " + openssl_error_text()));
  // OpenSSL keeps the pointer, not the value, and select_alpn reads through it at each handshake.
  // The flag must therefore live as long as handshakes use this context, which is why it sits in
  // State.
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<bool*>(allow_h2));
  return {};
}

}  // namespace

struct Server::Impl {
  struct State {
    // Members initialise in declaration order: ios first, because io refers to its front element,
    // then the strand, then the acceptor that runs on it. The list must not be empty. make_unique
    // zeroes the counters in loads.
    explicit State(std::vector<asio::io_context*> contexts)
        : ios(std::move(contexts)),
          io(*ios.front()),
          accept_strand(asio::make_strand(io)),
          acceptor(accept_strand),
          loads(std::make_unique<std::atomic<std::size_t>[]>(ios.size())) {}
    // Connections are spread over these; each stays on its own.
    std::vector<asio::io_context*> ios;
    asio::io_context& io;  // the listener's
    ServerOptions options;
    bool allow_h2 = false;  // read by the ALPN callback
    std::shared_ptr<ssl::context> tls;
    asio::strand<asio::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>();
    Registry registry;
    // Open connections per io_context (read and written on the accept strand
    // and at a connection's end).
    std::unique_ptr<std::atomic<std::size_t>[]> loads;
    std::size_t next_loop = 0;  // accept strand only: where the search for the least loaded starts
    std::uint16_t port = 0;
    bool started = false;
    bool shut_down = false;
  };
  std::shared_ptr<State> state;
};

namespace {

using State = Server::Impl::State;

// Runs `fn` unless the wait ends first; the timer closes the connection when
// the peer stays silent.
class SilenceGuard {
 public:
  SilenceGuard(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration limit)
      : alive_(std::make_shared<bool>(true)), timer_(c->executor()) {
    // A limit of zero or less leaves the timer unset, so the wait is unbounded.
    if (limit <= std::chrono::steady_clock::duration::zero()) return;
    timer_.expires_after(limit);
    // Closing the socket makes the pending handshake or read finish with an error, and the
    // coroutine then ends along its normal error path.
    timer_.async_wait([c, alive = alive_](error_code ec) {
      if (!ec && *alive) {
        error_code ignored;
        c->lowest().close(ignored);
      }
    });
  }
  // cancel() cannot recall an expiry whose handler is already queued with success. The shared flag
  // stops such a late handler from closing a connection that has moved on.
  ~SilenceGuard() {
    *alive_ = false;
    timer_.cancel();
  }
  SilenceGuard(const SilenceGuard&) = delete;
  SilenceGuard& operator=(const SilenceGuard&) = delete;

 private:
  std::shared_ptr<bool> alive_;
  asio::steady_timer timer_;
};

Task<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::size_t loop) {
  // Gives back the count that accept_loop added, however the coroutine ends. Locals are destroyed
  // in reverse order, so the connection leaves the registry before its load is released.
  struct Unload {
    State& st;
    std::size_t loop;
    ~Unload() { st.loads[loop].fetch_sub(1, std::memory_order_relaxed); }
  } unload{*st, loop};
  std::string remote;
  {
    error_code ec;
    auto ep = c->lowest().remote_endpoint(ec);
    // Stays empty when the peer has already gone and its address can no longer be read.
    if (!ec) remote = ep.address().to_string();
  }
  auto control = std::make_shared<ConnectionControl>(st->shared, std::move(remote));
  std::uint64_t id;
  {
    std::lock_guard lock(st->registry.mu);
    id = st->registry.next_id++;
    st->registry.conns.emplace(id, std::pair{c, control});
  }
  struct Unregister {
    State& st;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(st.registry.mu);
      st.registry.conns.erase(id);
    }
  } unregister{*st, id};

  // Until a session installs its own stop hook, a stop closes the
  // connection, unless the client has sent something already: that request
  // is still served (and the connection closed after it).
  auto opening = std::make_shared<bool>(true);
  // The stop may come from another thread, so the check is posted to the strand and opening is
  // read there, when the handler runs. By then a session may have taken over, and the socket is
  // left to it.
  control->on_stop([c, opening] {
    asio::post(c->executor(), [c, opening] {
      if (!*opening) return;
      error_code ec;
      if (c->lowest().available(ec) > 0 && !ec) return;
      c->lowest().close(ec);
    });
  });

  try {
    // Must come after registering. shutdown() sets stopping before it copies the registry, so a
    // connection that registers too late for that copy finds the flag set here.
    if (st->shared->stopping.load()) {
      error_code ec;
      c->lowest().close(ec);
      co_return;
    }
    const auto idle = st->options.idle_timeout;
    if (st->tls) {
      // The stream takes over the socket, and from here on lowest() returns the one inside it.
      // plain is then emptied so that the moved-from socket is not used again.
      c->tls.emplace(std::move(*c->plain), *st->tls);
      c->plain.reset();
      error_code ec;
      {
        // The inner scope ends the guard with the handshake; left alive, it would close a healthy
        // connection ten seconds in.
        SilenceGuard guard(c, kHandshakeTimeout);
        std::tie(ec) = co_await c->tls->async_handshake(ssl::stream_base::server, kAwait);
      }
      if (ec) {
        logging::debug(kLogTarget, "TLS handshake failed", {logging::field("error", ec.message())});
        error_code ignored;
        c->lowest().close(ignored);
        co_return;
      }
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      // A client that offered no protocols leaves len at 0 and gets HTTP/1.1. The name is not
      // null-terminated, so the length is tested before the bytes.
      SSL_get0_alpn_selected(c->tls->native_handle(), &proto, &len);
      *opening = false;
      if (len == 2 && std::memcmp(proto, "h2", 2) == 0)
        co_await serve_h2(*c->tls, *control, std::string());
      else
        co_await serve_h1(*c->tls, *control, std::string());
    } else {
      // Prior-knowledge HTTP/2 starts with the client preface; anything else
      // is HTTP/1.1, and the bytes read so far go to its parser.
      std::string initial;
      bool h2 = false;
      if (st->options.allow_h2c) {
        char buf[4096];
        // One guard spans the whole loop, so the idle timeout limits the entire wait for a
        // decision and is not renewed by each read.
        SilenceGuard guard(c, idle);
        for (;;) {
          auto [ec, n] = co_await c->plain->async_read_some(asio::buffer(buf), kAwait);
          if (ec || n == 0) {
            error_code ignored;
            c->lowest().close(ignored);
            co_return;
          }
          initial.append(buf, n);
          // Compares as much as has arrived, up to the preface's 24 bytes. "PRI" matches so far
          // and leads to another read; "GET" differs at once and falls through to HTTP/1.1. Bytes
          // beyond the preface stay in initial for the session.
          std::size_t k = std::min(initial.size(), kPreface.size());
          if (initial.compare(0, k, kPreface, 0, k) != 0) break;
          if (k == kPreface.size()) {
            h2 = true;
            break;
          }
        }
      }
      *opening = false;
      if (h2)
        co_await serve_h2(*c->plain, *control, std::move(initial));
      else
        co_await serve_h1(*c->plain, *control, std::move(initial));
    }
  } catch (const std::exception& e) {
    logging::debug(kLogTarget, "connection ended", {logging::field("error", e.what())});
  }
  // Reached after a session returns or throws. The socket may already be closed, so the error is
  // ignored.
  error_code ec;
  c->lowest().close(ec);
}

// The io_context with the fewest open connections, ties going round.
std::size_t least_loaded(State& st) {
  // The strict comparison keeps the first of equal loads in search order. With loads 2, 1, 1 and
  // next_loop 0 it picks 1 and sets next_loop to 2, so the next tie is searched from 2. next_loop
  // may reach n; the modulo wraps it.
  const std::size_t n = st.ios.size();
  std::size_t best = st.next_loop % n;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (st.next_loop + k) % n;
    if (st.loads[i].load(std::memory_order_relaxed) < st.loads[best].load(std::memory_order_relaxed)) best = i;
  }
  st.next_loop = best + 1;
  return best;
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    const std::size_t loop = least_loaded(*st);
    // A strand still: an io_context may be run by several threads.
    tcp::socket sock(asio::make_strand(*st->ios[loop]));
    // The loop is chosen before the accept because a socket's executor is fixed when it is
    // constructed. The load is therefore the one seen when the wait began, not when the client
    // arrived.
    auto [ec] = co_await st->acceptor.async_accept(sock, kAwait);
    if (ec) {
      // Closing the acceptor is how shutdown() and the destructor end this loop; other errors are
      // retried.
      if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off a moment.
      logging::warn(kLogTarget, "accept failed", {logging::field("error", ec.message())});
      asio::steady_timer t(st->accept_strand, std::chrono::milliseconds(50));
      co_await t.async_wait(kAwait);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    auto ex = c->executor();
    // Counted before the coroutine is spawned, so the next least_loaded() call already sees this
    // connection even if it has not started running.
    st->loads[loop].fetch_add(1, std::memory_order_relaxed);
    // The completion handler keeps the connection, and with it the
    // cancellation signal whose state the spawned frame reads as it ends:
    // the coroutine's own reference goes before that read.
    asio::co_spawn(ex, serve_connection(st, c, loop),
                   asio::bind_cancellation_slot(c->cancel.slot(), [c](const std::exception_ptr&) {}));
  }
}

core::Result<std::unique_ptr<ssl::context>> load_tls(const TlsFiles& files, const bool* allow_h2) {
  for (const auto* p : {&files.cert_pem, &files.key_pem}) {
    std::error_code fec;
    // The error_code overload does not throw; a path that cannot be examined is reported like a
    // missing file.
    if (!std::filesystem::is_regular_file(*p, fec))
      return core::fail(core::EngineError::io("TLS file not found: " + p->string(), ENOENT));
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // Errors left on this thread's queue by earlier OpenSSL calls would otherwise be reported as the
  // reason a certificate failed to load.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx->native_handle(), files.cert_pem.c_str()) != 1)
    return core::fail(core::EngineError::invalid_input("cannot load TLS certificate " + files.cert_pem.string() +
                                                       ": " + openssl_error_text()));
  if (SSL_CTX_use_PrivateKey_file(ctx->native_handle(), files.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
    return core::fail(core::EngineError::invalid_input("cannot load TLS private key " + files.key_pem.string() +
                                                       ": " + openssl_error_text()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return core::fail(core::EngineError::invalid_input("TLS private key " + files.key_pem.string() +
                                                       " does not match certificate " + files.cert_pem.string()));
  ZARN_TRY(install_tls_policy(ctx->native_handle(), allow_h2));
  return ctx;
}

}  // namespace

core::Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerOptions options, Handler root) {
  return create(std::vector<asio::io_context*>{&io}, std::move(options), std::move(root));
}

core::Result<std::unique_ptr<Server>> Server::create(IoThreads& threads, ServerOptions options, Handler root) {
  return create(threads.contexts(), std::move(options), std::move(root));
}

core::Result<std::unique_ptr<Server>> Server::create(std::vector<asio::io_context*> ios, ServerOptions options,
                                                     Handler root) {
  // Checked before State is built, since its constructor takes the front element.
  if (ios.empty()) return core::fail(core::EngineError::invalid_input("a server needs an io_context"));
  auto st = std::make_shared<State>(std::move(ios));
  auto& io = st->io;
  st->shared->root = std::move(root);
  st->shared->idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout);
  st->shared->head_timeout = options.head_timeout;
  st->shared->min_body_rate = options.min_body_rate;
  st->shared->body_rate_period = options.body_rate_period;
  st->allow_h2 = options.allow_h2;
  // A ready-made context takes precedence over certificate files. With neither, tls stays null and
  // connections are served in clear text.
  if (options.tls_context) {
    st->tls = options.tls_context;
    ZARN_TRY(install_tls_policy(st->tls->native_handle(), &st->allow_h2));
  } else if (options.tls) {
    st->tls = ZARN_TRY(load_tls(*options.tls, &st->allow_h2));
  }

  error_code ec;
  // A literal IP address is used directly. A host name is resolved synchronously, blocking the
  // caller, and only the first result is bound.
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(options.host, std::to_string(options.port), ec);
    if (ec || results.empty())
      return core::fail(core::EngineError::invalid_input("cannot resolve listen address " + options.host + ": " +
                                                         ec.message()));
    address = results.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, options.port);
  const std::string where = options.host + ":" + std::to_string(options.port);
  // Captures ec by reference, so each call reports the error of the step that has just failed.
  auto fail_io = [&](const char* what) {
    return core::fail(core::EngineError::io(std::string(what) + " " + where + ": " + ec.message(), ec.value()));
  };
  st->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail_io("cannot open a socket for");
  st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Overwrites the result of setting reuse_address, so a failure there does not stop the server.
  st->acceptor.bind(endpoint, ec);
  if (ec) return fail_io("cannot bind");
  // From here the kernel queues incoming connections, though none is accepted until start() is
  // called.
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_io("cannot listen on");
  // Read back from the socket because port 0 in the options lets the system choose one.
  st->port = st->acceptor.local_endpoint(ec).port();
  // Moved last: the host and port are still needed by the steps above.
  st->options = std::move(options);

  auto impl = std::make_unique<Impl>();
  impl->state = std::move(st);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Without a prior shutdown() this closes everything but waits for nothing. The posted handlers
  // run later on the io_contexts and hold what they need through their own shared pointers.
  auto st = impl_->state;
  if (st->shut_down) return;
  st->shared->stopping = true;
  asio::post(st->accept_strand, [st] {
    error_code ec;
    st->acceptor.close(ec);
  });
  std::lock_guard lock(st->registry.mu);
  // force_close only posts, so no connection can try to unregister on this thread while the lock
  // is held.
  for (auto& [id, entry] : st->registry.conns) force_close(entry.first);
}

std::uint16_t Server::port() const { return impl_->state->port; }
bool Server::tls() const { return impl_->state->tls != nullptr; }
std::size_t Server::in_flight() const { return impl_->state->shared->in_flight.load(); }

void Server::start() {
  auto st = impl_->state;
  // A repeated call does nothing, which keeps a single accept_loop on the acceptor.
  if (st->started) return;
  st->started = true;
  asio::co_spawn(st->accept_strand, accept_loop(st), asio::detached);
}

Task<void> Server::shutdown(std::chrono::milliseconds deadline) {
  auto st = impl_->state;
  // Tells the destructor that closing is taken care of here.
  st->shut_down = true;
  const auto end = Clock::now() + deadline;
  st->shared->stopping = true;
  asio::post(st->accept_strand, [st] {
    error_code ec;
    st->acceptor.close(ec);
  });
  // Passing through the accept strand after the close: no connection is
  // accepted from here on.
  co_await asio::post(st->accept_strand, asio::use_awaitable);

  // Idle connections close at once; busy ones after their current request.
  std::vector<std::shared_ptr<ConnectionControl>> controls;
  {
    std::lock_guard lock(st->registry.mu);
    for (auto& [id, entry] : st->registry.conns) controls.push_back(entry.second);
  }
  // Called on a copy, without the registry lock: std::mutex is not recursive, so a stop hook that
  // ended its connection inline would deadlock in Unregister.
  for (auto& c : controls) c->stop();
  controls.clear();

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Returns when the registry is empty or the time is up, whichever comes first. The last pause is
  // cut to what remains: with 3 ms left it waits 3 ms, not 5. A deadline of zero skips the wait.
  auto wait_until = [&](Clock::time_point until) -> Task<void> {
    while (st->registry.size() > 0 && Clock::now() < until) {
      timer.expires_after(std::min<Clock::duration>(kShutdownPoll, until - Clock::now()));
      co_await timer.async_wait(kAwait);
    }
  };
  co_await wait_until(end);
  if (st->registry.size() > 0) {
    std::vector<std::shared_ptr<Conn>> left;
    {
      std::lock_guard lock(st->registry.mu);
      for (auto& [id, entry] : st->registry.conns) left.push_back(entry.first);
    }
    // The last connection may have left between the size check and taking the lock.
    if (!left.empty())
      logging::info(kLogTarget, "closing connections at the shutdown deadline",
                    {logging::field("connections", left.size()), logging::field("in_flight", in_flight())});
    for (auto& c : left) force_close(c);
    // Gives the cancelled coroutines time to unwind and unregister. shutdown() returns after this
    // grace even if some are still listed.
    co_await wait_until(Clock::now() + kCloseGrace);
  }
}

}  // namespace zarndb::http
