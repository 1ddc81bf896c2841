/*
 * Starts a Python mail server for a test and takes apart the messages it receives. SmtpPeer learns
 * the port from the child's standard output, keeps the child's standard input open for its own
 * lifetime, and finds each message as a JSON file in a private directory. split_alternative()
 * works separately on raw message text and hands each part's body to decode_base64_lines().
 */
#pragma once
// The local SMTP server of tests/notify/smtp_server.py (Debian's
// python3-aiosmtpd) as a child process, and a reader of the messages it
// received.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/auth/jwt.h"
#include "zarndb-lib/core/bytes.h"

namespace zarndb::testing {

// Drops line breaks and converts to the unpadded URL alphabet that the decoder takes: "+/8="
// becomes "-_8", which decodes to the bytes FB FF.
inline std::string decode_base64_lines(std::string text) {
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  std::string url = compact;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!url.empty() && url.back() == '=') url.pop_back();
  auto bytes = auth::base64url_decode(url);
  return bytes ? std::string(core::as_chars(*bytes)) : "<undecodable>";
}

// The two parts of a multipart/alternative message: content types and decoded bodies.
struct Parts {
  std::vector<std::string> types, bodies;
};
// Returns empty lists when no quoted boundary is found. Each part is expected to have a
// Content-Type header and a blank line before its body.
inline Parts split_alternative(const std::string& message) {
  Parts out;
  const auto b = message.find("boundary=\"");
  if (b == std::string::npos) return out;
  const std::string boundary = message.substr(b + 10, message.find('"', b + 10) - b - 10);
  std::size_t at = message.find("--" + boundary + "\r\n");
  while (at != std::string::npos) {
    // The 4 covers the two leading dashes and the CRLF after the boundary.
    const std::size_t head = at + boundary.size() + 4;
    const std::size_t blank = message.find("\r\n\r\n", head);
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the body.
    const std::size_t next = message.find("\r\n--" + boundary, blank);
    const std::string headers = message.substr(head, blank - head);
    const auto ct = headers.find("Content-Type: ");
    // When this is the last header no CRLF follows; the length is then huge and substr() stops at
    // the end.
    out.types.push_back(headers.substr(ct + 14, headers.find("\r\n", ct) - ct - 14));
    out.bodies.push_back(decode_base64_lines(message.substr(blank + 4, next - blank - 4)));
    // The closing delimiter has two dashes before its CRLF, so it does not match and the loop
    // ends.
    at = message.find("--" + boundary + "\r\n", next);
  }
  return out;
}

// The local SMTP server of smtp_server.py (`script`) as a child process:
// MODE "tls", "starttls" or "none", further arguments in `extra`. port() is 0
// when it did not start.
class SmtpPeer {
 public:
  SmtpPeer(const std::string& script, const std::string& mode, const std::vector<std::string>& extra) {
    int in[2], out[2];
    // The copies made by dup2() lose the close-on-exec flag and survive, while the originals
    // close. Otherwise the child would hold the write end of its own input and never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/bin/python3", script, mode, dir_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // "PORT <n>", bounded.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces, so it is collected up to the newline; the 200 ms polls let
    // the 20 second deadline be checked.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    // "PORT 2525\n" gives 2525, as stoi() stops at the newline.
    if (line.starts_with("PORT ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~SmtpPeer() {
    // Ends the child's input, then allows 100 × 20 ms, about 2 seconds, for it to exit before it
    // is killed.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(20'000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The n-th message received (1-based), written before the server's 250.
  std::optional<nlohmann::json> message(int n) const {
    // A message not yet received has no file and gives nullopt.
    std::ifstream in(dir_.path() / ("message-" + std::to_string(n) + ".json"));
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
  }

 private:
  zarndb::testing::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zarndb::testing
