#pragma once
// Test harness for korvelta-rc-bridge: the real binary as a child process with pipes on its
// standard input and output (the parent's side of the protocol), standard error in a file,
// and a temporary HOME/APPDATA. Header-only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace kvbridge {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Bridge {
 public:
  // `env` is added to (and overrides) the harness's own: HOME, APPDATA, USERPROFILE under
  // the temporary folder. `prepare` is called with that folder before the program starts.
  explicit Bridge(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                  const std::function<void(const fs::path& home)>& prepare = {}) {
    if (prepare) prepare(home_.path());
    // A bridge that died must fail the test, not end the test program on a write to it.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home_.path().string();
    vars["APPDATA"] = home_.path().string();
    vars["USERPROFILE"] = home_.path().string();
    vars["XDG_CONFIG_HOME"] = (home_.path() / ".config").string();
    vars.erase("KV_INPUT_STATE");
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string bin = std::string(KV_BINARY_DIR) + "/korvelta-rc-bridge";
    std::vector<std::string> argv_s = {bin};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    err_path_ = home_.path() / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Bridge() {
    close_stdin();
    close_stdout();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const fs::path& home() const { return home_.path(); }
  fs::path log_path() const { return home() / "KORVELTA Race Control" / "rc-bridge.log"; }
  std::string log() const { return read_text(log_path()); }
  std::string err() const { return read_text(err_path_); }

  void send(const std::string& line) { send_raw(line + "\n"); }
  // Bytes as they are, all of them (waits while the pipe is full); false when the pipe broke.
  bool send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  // Makes the pipe on the bridge's standard output as small as the system allows (one page),
  // so that a parent that stops reading stalls the bridge within a second; call it at once.
  bool shrink_stdout_pipe() { return ::fcntl(out_, F_SETPIPE_SZ, 4096) >= 0; }
  // From /proc/<pid>/status: the peak resident memory in KiB, 0 when unknown.
  long peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmHWM:") {
        long v = 0;
        in >> v;
        return v;
      }
      std::getline(in, key);
    }
    return 0;
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next whole line of standard output within the time, or nothing.
  std::optional<std::string> line(double timeout_s = 5.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        raw_ += l + "\n";
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::optional<Json> message(double timeout_s = 5.0) {
    auto l = line(timeout_s);
    if (!l) return std::nullopt;
    return Json::parse(*l);
  }
  // The first message that satisfies pred within the time.
  std::optional<Json> until(const std::function<bool(const Json&)>& pred, double timeout_s = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      auto m = message(left);
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }
  std::optional<Json> until_type(const std::string& type, double timeout_s = 5.0) {
    return until([&](const Json& m) { return m["type"] == type; }, timeout_s);
  }
  // Every byte of standard output read so far.
  const std::string& raw() const { return raw_; }

  // The exit status (or 128 + signal) within the time, or nothing.
  std::optional<int> wait(double timeout_s = 5.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      ::usleep(5000);
    }
    return status_;
  }

 private:
  kvtest::TempDir home_;
  fs::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_, raw_;
  std::optional<int> status_;
};

}  // namespace kvbridge
