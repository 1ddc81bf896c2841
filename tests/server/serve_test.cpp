// The application served by a real server on 127.0.0.1: health over
// HTTP/1.1, h2c and h2 over TLS, and the layers as a client sees them.

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/server/app_fixture.h"

namespace zarndb::server::testing {
namespace {

using http::testing::run_curl;
using http::testing::TestServer;

// Runs the complete application behind a listening server and talks to it with curl, nghttp and a
// raw socket, so protocol handling, body limits and headers are checked as they arrive on the
// wire. Each test calls start() before anything else, because url() reads the server that start()
// creates. The TLS key and certificate are made once for the suite and shared, while the server
// and the application are built anew per test. Tests that need nghttp skip or leave out that part
// when it is not installed.
constexpr const char* kHealthBody = R"({"status":"healthy","version":"0.9.5"})";

class ServeTest : public AppFixture {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new zarndb::testing::TempDir();
    // Makes a self-signed certificate for the loopback address. Nothing vouches for it, which is
    // why the TLS test passes -k to curl.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        tls_dir_->file("key.pem").string() + "' -out '" + tls_dir_->file("cert.pem").string() +
        "' >/dev/null 2>&1";
    // The outcome is only recorded here, so without a working openssl just the tests that ask for
    // TLS fail.
    tls_ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete tls_dir_;
    tls_dir_ = nullptr;
  }

  // Returns void because the fatal ASSERT_TRUE inside can only be used in such a function.
  void start(bool tls = false) {
    // Must come before the server is created, which takes its handler from app_.
    build();
    http::ServerOptions options;
    if (tls) {
      ASSERT_TRUE(tls_ok_) << "could not make a test certificate with openssl";
      options.tls = http::TlsFiles{tls_dir_->file("cert.pem"), tls_dir_->file("key.pem")};
    }
    server_.emplace(app_->router.handler, std::move(options), 2);
  }
  void TearDown() override {
    // The server goes first: it serves through a handler taken from app_, which belongs to the
    // base fixture.
    server_.reset();
    AppFixture::TearDown();
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }
  // Writes in 64 KiB blocks so that large files never sit in memory whole. For 1 MiB + 1 that is
  // 16 full blocks and a last write of 1 byte. The stream closes on return, so the file is
  // complete when the caller gets its path.
  std::string file_of_size(const std::string& name, std::uint64_t size) {
    auto path = dir_.file(name);
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, 'b');
    for (std::uint64_t left = size; left > 0;) {
      std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), std::streamsize(n));
      left -= n;
    }
    return path.string();
  }

  static bool have_nghttp() { return std::system("command -v nghttp >/dev/null 2>&1") == 0; }
  // The :status nghttp receives for an upload; 0 when there is none.
  int nghttp_upload_status(const std::string& target, const std::string& body_file) {
    const auto out = dir_.file("nghttp-upload.out");
    // Two time limits apply: nghttp's own of 10 seconds and an outer kill after 20. The exit code
    // is ignored, since the answer is read from the verbose log.
    const std::string cmd = "timeout 20 nghttp -v -t 10 -d '" + body_file + "' '" + target + "' >'" + out.string() +
                            "' 2>&1";
    (void)std::system(cmd.c_str());
    const std::string text = http::testing::read_file_text(out);
    std::smatch m;
    // Takes the first status in the log.
    if (!std::regex_search(text, m, std::regex(R"(:status: ([0-9]{3}))"))) return 0;
    return std::stoi(m[1]);
  }

  static inline zarndb::testing::TempDir* tls_dir_ = nullptr;
  static inline bool tls_ok_ = false;
  // Empty until start() runs, and emptied again in TearDown().
  std::optional<TestServer> server_;
};

TEST_F(ServeTest, HealthOverHttp1AndH2c) {
  start();
  struct Case {
    const char* flag;
    const char* status_line;
  };
  // The status line shows which protocol was really spoken, so a silent fallback to the other one
  // would fail the row.
  for (const auto& c : {Case{"--http1.1", "HTTP/1.1 200"}, Case{"--http2-prior-knowledge", "HTTP/2 200"}}) {
    SCOPED_TRACE(c.flag);
    auto r = run_curl(std::string(c.flag) + " '" + url("/system/health") + "'");
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.starts_with(c.status_line)) << r.headers;
    EXPECT_EQ(r.body, kHealthBody);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_TRUE(r.header("x-request-id").has_value());
  }
}

TEST_F(ServeTest, HealthOverH2WithTls) {
  start(/*tls=*/true);
  // The same listener must serve both protocols: HTTP/2 when the client offers it in the TLS
  // handshake, and HTTP/1.1 for the second request.
  auto h2 = run_curl("--http2 -k '" + url("/system/health") + "'");
  ASSERT_EQ(h2.exit_code, 0) << h2.stderr_text;
  EXPECT_TRUE(h2.headers.starts_with("HTTP/2 200")) << h2.headers;
  EXPECT_EQ(h2.body, kHealthBody);
  auto h1 = run_curl("--http1.1 -k '" + url("/system/health") + "'");
  ASSERT_EQ(h1.exit_code, 0) << h1.stderr_text;
  EXPECT_TRUE(h1.headers.starts_with("HTTP/1.1 200")) << h1.headers;
  EXPECT_EQ(h1.body, kHealthBody);
}

TEST_F(ServeTest, HealthThroughNghttp) {
  if (!have_nghttp()) GTEST_SKIP() << "nghttp not installed";
  start();
  const auto out = dir_.file("nghttp.out");
  const std::string cmd = "timeout 20 nghttp -t 10 '" + url("/system/health") + "' >'" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << http::testing::read_file_text(out);
  // Without -v nghttp prints just the body, and stderr goes to the same file, so any warning would
  // break the equality too.
  EXPECT_EQ(http::testing::read_file_text(out), kHealthBody);
}

TEST_F(ServeTest, HeadSendsTheGetHeadersWithoutABody) {
  start();
  // HEAD then GET on one connection: the GET's status line must follow the
  // HEAD's header block at once, so no body bytes were sent for the HEAD.
  http::testing::RawConnection conn(server_->server().port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send("HEAD /system/health HTTP/1.1\r\nHost: t\r\n\r\n"
                        "GET /system/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Should a body follow the HEAD's headers, this could stop early at that body; the last check
  // would then fail, because the text after the headers would not be a status line.
  ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.ends_with(kHealthBody); })) << conn.buffer();
  const std::string& b = conn.buffer();
  const std::size_t head_end = b.find("\r\n\r\n") + 4;
  std::string head = b.substr(0, head_end);
  // Header names may come in any case, so the block is lowered before searching; that is why the
  // status line is compared as "http/1.1".
  for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(head.starts_with("http/1.1 200")) << head;
  // The length must be the one a GET would announce, 38 bytes here, though none are sent.
  EXPECT_NE(head.find("content-length: " + std::to_string(std::string(kHealthBody).size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(b.substr(head_end).starts_with("HTTP/1.1 200")) << b;
}

TEST_F(ServeTest, UnknownPathsWrongMethodsAndRequestIds) {
  start();
  auto missing = run_curl("--http1.1 -H 'x-request-id: trace-42' '" + url("/no/such/thing") + "'");
  EXPECT_EQ(missing.status, 404);
  // The router's own 404 has an empty body. The dot-segment test below relies on this to tell it
  // from a route's 404.
  EXPECT_TRUE(missing.body.empty());
  // An id sent by the client comes back unchanged; the last request here sends none and must get a
  // generated one.
  EXPECT_EQ(missing.header("x-request-id").value_or(""), "trace-42");

  auto wrong = run_curl("--http1.1 -X DELETE '" + url("/system/health") + "'");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow").value_or(""), "GET, HEAD");

  auto fresh = run_curl("--http2-prior-knowledge '" + url("/system/health") + "'");
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(fresh.header("x-request-id").value_or(""), uuid)) << fresh.headers;
}

TEST_F(ServeTest, BodyLimitsAsAClientSeesThem) {
  start();
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* path;
    std::uint64_t size;
    int status;
  };
  // Each limit is tried at its exact size and one byte above. At 10 MiB the import route answers
  // 400 instead of 413: the size was let through and the content was refused.
  for (const auto& c : {Case{"/sync/trigger", MiB + 1, 413}, Case{"/sync/trigger", MiB, 200},
                        Case{"/versions/import", 10 * MiB + 1, 413}, Case{"/versions/import", 10 * MiB, 400}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    const std::string body = file_of_size("body-" + std::to_string(c.size), c.size);
    auto h1 = run_curl("--http1.1 -H 'content-type: application/json' --data-binary @'" + body + "' '" +
                       url(c.path) + "'");
    EXPECT_EQ(h1.status, c.status) << h1.stderr_text << h1.body;
    // curl gives up on an HTTP/2 upload that the server answers before the
    // body is done, so HTTP/2 goes through nghttp here.
    if (have_nghttp()) {
      EXPECT_EQ(nghttp_upload_status(url(c.path), body), c.status);
    }
  }
}

// Peak resident memory of this process in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 6 characters long; stol skips the blanks after it and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // No such line gives -1, which the ASSERT_GT in the test below turns into a failure.
  return -1;
}

TEST_F(ServeTest, AStreamedUploadIsNeverHeldWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
  start();
  constexpr std::uint64_t kSize = 20ull << 20;
  const std::string body = file_of_size("upload.bin", kSize);
  // Resets the peak to the current size (Linux 4.0 and later).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Read after the test file is written and the peak reset, so that work does not count. The
  // server runs inside this process, so its buffers do.
  const long before = peak_rss_kib();
  ASSERT_GT(before, 0);
  // Each protocol uploads twice, with a plain request and with a chunked header. All four write
  // the same path, so the first creates the file and later ones replace it; hence 200 or 201.
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = run_curl(std::string(flag) + " -X PUT --data-binary @'" + body + "' '" + url("/files/big.bin") + "'");
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.stderr_text;  // stored
    auto chunked = run_curl(std::string(flag) + " -X PUT -H 'transfer-encoding: chunked' --data-binary @'" + body +
                            "' '" + url("/files/big.bin") + "'");
    EXPECT_TRUE(chunked.status == 200 || chunked.status == 201) << chunked.status << " " << chunked.stderr_text;
  }
  // A peak never falls by itself, so one reading at the end covers all four uploads.
  const long growth_kib = peak_rss_kib() - before;
  // The bound of 8 MiB lies well under the 20 MiB body, so holding even one upload whole would
  // exceed it.
  EXPECT_LT(growth_kib, 8 * 1024) << "peak grew by " << growth_kib << " KiB for a " << (kSize >> 20) << " MiB body";
}

TEST_F(ServeTest, DotSegmentsSentAsIsReachTheRouteTheyResolveTo) {
  start();
  // The flag keeps curl from resolving the path itself. The server decodes %2e%2e to "..", and
  // /sync/../files/x becomes /files/x.
  auto r = run_curl("--http1.1 --path-as-is '" + url("/sync/%2e%2e/files/x") + "'");
  // The file route's own 404 (a JSON error body), not the router's empty one.
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
}

TEST_F(ServeTest, MetricsCountServedRequestsByRoute) {
  start();
  for (int i = 0; i < 3; ++i) run_curl("--http1.1 '" + url("/system/health") + "'");
  auto m = run_curl("--http1.1 '" + url("/system/metrics") + "'");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("content-type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  // The newlines on both sides make the pattern match a complete line, with the labels in exactly
  // this order.
  const std::regex line(R"(\nzarndb_http_requests_total\{method="GET",path="/system/health",status="200"\} ([0-9]+)\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(m.body, match, line)) << m.body;
  // At least 3 and not exactly 3, so health requests counted earlier do no harm.
  EXPECT_GE(std::stoi(match[1]), 3);
}

}  // namespace
}  // namespace zarndb::server::testing
