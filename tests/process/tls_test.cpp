// HTTPS from PEM files: a chain of two certificates served in order, h2 by
// ALPN, the key encodings and section layouts that load, and the error line
// of every file that does not (checked before any database file exists).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/server_process.h"

namespace zarndb::process_testing {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new zarndb::testing::TempDir();
    const std::string d = pki_->path().string();
    const std::string script =
        "(set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test-ca "
        "  -keyout ca.key -out ca.pem; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "  -keyout server.key -out server.csr; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "  -out server.pem; "
        "cat server.pem ca.pem > chain.pem; "
        "openssl ec -in server.key -out server.sec1.pem; "
        "openssl genrsa -traditional -out rsa.key 2048; "
        "openssl req -x509 -key rsa.key -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "  -out rsa.pem; "
        "openssl pkcs8 -topk8 -in server.key -v2 aes256 -passout pass:secret -out encrypted.key; "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out stranger.key; "
        ") >/dev/null 2>&1";
    ok_ = shell(script) == 0;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "could not make the test certificates with openssl"; }

  static std::string pki(const std::string& name) { return (pki_->path() / name).string(); }
  static std::string file_text(const std::string& name) { return read_text(pki_->path() / name); }
  // A file of the test's own directory holding `text`.
  std::string make(const std::string& name, const std::string& text) {
    write_text(dir_ / name, text);
    return (dir_ / name).string();
  }

  std::vector<std::string> tls_args(const std::string& cert, const std::string& key) {
    return {"start", "--auth", "disabled", "--host", "127.0.0.1", "--port", "0", "--database", "db.zarndb",
            "--tls-cert", cert, "--tls-key", key};
  }

  // Starts with the pair and checks that health answers over HTTPS.
  void expect_serves(const std::string& cert, const std::string& key, const std::string& tag) {
    zarndb_.spawn(tls_args(cert, key), {}, tag);
    ASSERT_TRUE(zarndb_.wait_until_serving()) << tag;
    EXPECT_EQ(zarndb_.url("/").rfind("https://", 0), 0u);
    zarndb_.signal(SIGINT);
    EXPECT_EQ(zarndb_.wait_exit(), 0) << tag;
  }

  static inline zarndb::testing::TempDir* pki_ = nullptr;
  static inline bool ok_ = false;
  zarndb::testing::TempDir dir_;
  ServerProcess zarndb_{dir_.path()};
};

TEST_F(TlsTest, ChainServedInOrderAndH2NegotiatedByAlpn) {
  zarndb_.spawn(tls_args(pki("chain.pem"), pki("server.key")));
  ASSERT_TRUE(zarndb_.wait_until_serving());
  const std::string out = zarndb_.stdout_text();
  EXPECT_NE(out.find("TLS: enabled\n"), std::string::npos);
  EXPECT_NE(out.find("Listening on https://127.0.0.1:" + std::to_string(zarndb_.port()) + "\n"), std::string::npos);

  const auto version = dir_ / "curl.out";
  ASSERT_EQ(shell("curl -k --http2 -s -o /dev/null -w '%{http_version} %{http_code}' " +
                  zarndb_.url("/system/health") + " > '" + version.string() + "'"),
            0);
  EXPECT_EQ(read_text(version), "2 200");

  // The server certificate first, then its issuer.
  const auto chain = dir_ / "s_client.out";
  shell("openssl s_client -connect 127.0.0.1:" + std::to_string(zarndb_.port()) +
        " -showcerts </dev/null > '" + chain.string() + "' 2>/dev/null");
  const std::string shown = read_text(chain);
  const auto first = shown.find("s:CN = 127.0.0.1");
  const auto second = shown.find("s:CN = test-ca");
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_NE(second, std::string::npos) << shown;
  EXPECT_LT(first, second);

  zarndb_.signal(SIGINT);
  EXPECT_EQ(zarndb_.wait_exit(), 0);
}

TEST_F(TlsTest, KeyEncodingsAndSectionLayoutsThatLoad) {
  const std::string combined = make("combined.pem", file_text("chain.pem") + file_text("server.key"));
  const std::string cert_then_key = make("cert-then-key.pem", file_text("ca.pem") + file_text("server.key"));
  const std::string key_then_junk =
      make("key-then-junk.pem", file_text("server.key") + "-----BEGIN JUNK-----\n!!!!\n-----END JUNK-----\n");
  struct Case {
    std::string cert, key, tag;
  };
  for (const Case& c : {Case{pki("server.pem"), pki("server.sec1.pem"), "sec1"},
                        Case{pki("rsa.pem"), pki("rsa.key"), "pkcs1"},
                        Case{pki("chain.pem"), cert_then_key, "key-after-a-certificate"},
                        Case{combined, combined, "one-combined-file-for-both"},
                        Case{pki("chain.pem"), key_then_junk, "malformed-after-the-key"}}) {
    expect_serves(c.cert, c.key, c.tag);
  }
}

TEST_F(TlsTest, PemErrorTable) {
  const std::string chain = pki("chain.pem");
  const std::string rsa_and_pkcs8 = make("two-keys.pem", file_text("rsa.key") + file_text("server.key"));
  const std::string empty = make("empty.pem", "");
  const std::string bad_base64 = make("bad-base64.pem", "-----BEGIN PRIVATE KEY-----\nnot*base64\n-----END PRIVATE KEY-----\n");
  const std::string no_end = make("no-end.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  const std::string not_a_key = make("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n");
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string directory = (dir_ / "a-directory").string();
  std::filesystem::create_directory(directory);

  struct Case {
    std::string cert, key, error;  // error empty: the TLS library's own text
  };
  const std::vector<Case> cases = {
      {chain, rsa_and_pkcs8, "The private key file containsed multiple keys (it must only contain one)"},
      {chain, pki("encrypted.key"), "The private key file contained no keys"},
      {chain, empty, "The private key file contained no keys"},
      {chain, chain, "The private key file contained no keys"},
      {chain, bad_base64, "failed to parse PEM"},
      {no_end, pki("server.key"), "failed to parse certificate"},
      {chain, not_a_key, "unknown or invalid key format"},
      {chain, missing, "failed to open file `" + missing + "`: No such file or directory (os error 2)"},
      {missing, pki("server.key"), "failed to open file `" + missing + "`: No such file or directory (os error 2)"},
      {directory, pki("server.key"), "failed to read from file `" + directory + "`: Is a directory (os error 21)"},
      {pki("server.key"), pki("server.key"), ""},  // no certificate at all
      {chain, pki("stranger.key"), "the private key does not match the certificate"},
      {pki("rsa.pem"), pki("server.key"), "the private key does not match the certificate"},  // RSA and EC
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "pem" + std::to_string(n++);
    EXPECT_EQ(zarndb_.run(tls_args(c.cert, c.key), {}, tag), 1) << tag;
    const auto lines = split_lines(zarndb_.stderr_text());
    ASSERT_EQ(lines.size(), 3u) << tag << "\n" << zarndb_.stderr_text();
    const std::string prefix = "Failed to load TLS certificate/key: ";
    if (c.error.empty()) {
      EXPECT_TRUE(lines[0].starts_with(prefix) && lines[0].size() > prefix.size()) << tag << ": " << lines[0];
    } else {
      EXPECT_EQ(lines[0], prefix + c.error) << tag;
    }
    EXPECT_EQ(lines[1], "  cert: " + c.cert) << tag;
    EXPECT_EQ(lines[2], "  key:  " + c.key) << tag;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "db.zarndb")) << tag << ": checked before the database";
  }
}

}  // namespace
}  // namespace zarndb::process_testing
