#pragma once
// The real `zarndb` executable as a child process: its own temporary working
// directory, chosen arguments and environment, standard output and standard
// error kept in files (printed when the test failed), the bound port read
// from the "Listening on" line (start it with --port 0), signals, and a
// bounded wait for its exit. A child still running at the end is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/http/client.h"

extern char** environ;

namespace zarndb::process_testing {

inline constexpr const char* kExecutable = ZARNDB_EXE;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Runs a shell command, returning its exit status (-1 when it did not exit).
inline int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Environment changes for one child: a value sets the variable, nullopt
// removes it. Variables that change what start does (auth, the public-bind
// override, the log filter) are removed unless a test sets them, colour is
// off, and HOME is the working directory (so no default identity file).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ServerProcess {
 public:
  // `dir` is the working directory (relative database paths land there).
  explicit ServerProcess(const std::filesystem::path& dir) : dir_(dir) {}
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (::testing::Test::HasFailure() && started_) {
      std::cerr << "---- zarndb " << args_text_ << "\n---- last health check: " << last_health_error_
                << "\n---- stdout\n"
                << stdout_text() << "---- stderr\n"
                << stderr_text() << "----\n";
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `zarndb <args>`; the outputs go to files named after `tag`.
  void spawn(const std::vector<std::string>& args, const EnvChanges& env = {}, const std::string& tag = "run") {
    ASSERT_EQ(pid_, -1) << "one child at a time";
    out_path_ = dir_ / (tag + ".stdout");
    err_path_ = dir_ / (tag + ".stderr");
    // Gone before the child starts, so no line of an earlier run is read as its own.
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
    args_text_.clear();
    for (const auto& a : args) args_text_ += a + " ";

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* name : {"ZARNDB_AUTH", "ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND", "ZARNDB_LOG"})
      vars.erase(name);
    vars["NO_COLOR"] = "1";
    vars["HOME"] = dir_.string();
    for (const auto& [name, value] : env) {
      if (value) vars[name] = *value;
      else vars.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{kExecutable};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    started_ = true;
    port_ = 0;
  }

  // Waits for the "Listening on" line, then for /system/health to answer
  // 200. False when the child exits first or the time runs out.
  bool wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    static const std::regex listening(R"(Listening on (https?)://(\[[0-9a-fA-F:.]+\]|[0-9.]+):([0-9]+))");
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return false;
      std::smatch m;
      const std::string out = stdout_text();
      if (port_ == 0 && std::regex_search(out, m, listening)) {
        scheme_ = m[1];
        port_ = static_cast<std::uint16_t>(std::stoi(m[3]));
      }
      if (port_ != 0) {
        http::ClientRequest request;
        request.url = url("/system/health");
        request.verify_tls = false;
        request.timeout = std::chrono::milliseconds(2000);
        auto reply = http::send(request);
        if (reply && reply->status == 200) return true;
        last_health_error_ = reply ? "status " + std::to_string(reply->status) : reply.error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Why the last health check failed (for failure messages).
  const std::string& last_health_error() const { return last_health_error_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void signal(int sig) {
    ASSERT_GT(pid_, 0);
    ::kill(pid_, sig);
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      record_exit(status);
      return false;
    }
    return true;
  }

  // The exit status; nullopt when the child ended by a signal (see
  // term_signal()) or did not end in time (it is killed then).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      record_exit(status);
      return std::nullopt;
    }
    return exit_status_;
  }

  // Runs to the end (for starts that are refused): the exit status.
  std::optional<int> run(const std::vector<std::string>& args, const EnvChanges& env = {},
                         const std::string& tag = "run") {
    spawn(args, env, tag);
    return wait_exit(std::chrono::seconds(20));
  }

  std::optional<int> term_signal() const { return term_signal_; }
  pid_t pid() const { return pid_; }
  std::string stdout_text() const { return read_text(out_path_); }
  std::string stderr_text() const { return read_text(err_path_); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void record_exit(int status) {
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    term_signal_ = WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
  }

  std::filesystem::path dir_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::string args_text_;
  pid_t pid_ = -1;
  bool started_ = false;
  std::optional<int> exit_status_;
  std::optional<int> term_signal_;
  std::string scheme_ = "http";
  std::uint16_t port_ = 0;
  std::string last_health_error_;
};

// One request to the running child; status 0 and the error in `body` when
// no reply came.
inline http::ClientResponse request(const std::string& method, const std::string& url, std::string body = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  http::ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.timeout = timeout;
  r.verify_tls = false;
  auto reply = http::send(r);
  if (!reply) {
    http::ClientResponse failed;
    failed.body = reply.error();
    return failed;
  }
  return *reply;
}

}  // namespace zarndb::process_testing
