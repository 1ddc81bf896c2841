/*
 * Runs a small HTTP server on a loopback port, lets a test choose its answers and reads back what
 * it was sent. The constructor writes the script, forks the interpreter and waits for a port file.
 * From then on both processes share files: set() rewrites the scenario that the handler loads, and
 * requests() parses the log the handler appends to. Check up() first, then call set(), send the
 * requests and read requests(), since set() discards the earlier log.
 */
#pragma once
// A fake cluster member for the joining side: python3's http.server as a
// child process answering POST /auth/token and POST /sync/join from a
// scenario file (status, body, delay per path; re-read at every request) and
// logging each request as one JSON line {path, authorization, body}.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarndb::testing {

// A request is logged before its answer is looked up or delayed, so a client that gives up early
// still leaves a line. The lock keeps lines from parallel requests whole. Port 0 lets the system
// pick a free port, and the rename makes the port file appear only once its content is complete.
inline constexpr const char* kFakeMemberScript = R"PY(
import json, os, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
scenario_path, log_path, port_path = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8", "replace")
        path = self.requestline.split(" ")[1]
        with lock, open(log_path, "a") as f:
            f.write(json.dumps({"path": path, "authorization": self.headers.get("Authorization"), "body": body}) + "\n")
        with open(scenario_path) as f: scenario = json.load(f)
        answer = scenario.get(path, {"status": 404, "body": "no such route"})
        time.sleep(answer.get("delay", 0))
        data = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_path + ".tmp", "w") as f: f.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
)PY";

class FakeMember {
 public:
  explicit FakeMember(const std::filesystem::path& dir)
      : scenario_(dir / "member-scenario.json"), log_(dir / "member.log") {
    const auto script = dir / "member.py", port = dir / "member.port";
    // The script and scenario have to be on disk before the fork, as the child opens them by path.
    write(script, kFakeMemberScript);
    set({});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), scenario_.c_str(), log_.c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits at most 1000 × 10 ms, about 10 seconds, and stops as soon as the port file exists.
    for (int i = 0; i < 1000 && !std::filesystem::exists(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the file never appeared, the read fails and port_ stays empty, which up() reports as
    // false.
    std::ifstream in(port);
    in >> port_;
  }
  ~FakeMember() {
    // After a failed fork pid_ is -1, and kill() with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Waiting after the kill reaps the child, so no zombie remains.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would kill and reap the same child twice.
  FakeMember(const FakeMember&) = delete;
  FakeMember& operator=(const FakeMember&) = delete;

  bool up() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  // {"/sync/join": {"status": 200, "body": "...", "delay": 0.5}, ...}; the log starts over.
  void set(const nlohmann::json& scenario) {
    write(scenario_, scenario.dump());
    // The handler reopens the log for each request, so the next one creates it again.
    std::filesystem::remove(log_);
  }
  // One object per request, in log order; empty when nothing has been logged since the last set().
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }

  std::filesystem::path scenario_, log_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace zarndb::testing
