// End-to-end start of the real korvelta-server: a temporary data folder and HOME, free ports,
// --no-browser, and tools/fake-acc as the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/http_harness.h"
#include "tools/lib/fake_site.h"
#include "tools/lib/loopback.h"

namespace fs = std::filesystem;

namespace {

using kvhttp::Child;
using kvhttp::free_port;
using kvhttp::lines_of;
using kvhttp::ServerEnv;
using kvhttp::slurp;
using kvhttp::wait_until;

const std::string SERVER = KV_BINARY_DIR "/korvelta-server";
const std::string FAKE_ACC = KV_BINARY_DIR "/tools/fake-acc";

// "HH:MM:SS message" -> message; nullopt when the line has another form.
std::optional<std::string> console_message(const std::string& line) {
  static const std::regex re(R"(^\d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return m[1].str();
}

// "YYYY-MM-DD HH:MM:SS message" -> message.
std::optional<std::string> file_message(const std::string& line) {
  static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return m[1].str();
}

bool has_line(const std::string& text, const std::string& message) {
  for (const auto& line : lines_of(text))
    if (console_message(line) == message) return true;
  return false;
}

}  // namespace

TEST(ServerStart, TwoPilotsOnOnePortExactlyOneSurvives) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ServerEnv env;
  std::string port = std::to_string(free_port(SOCK_STREAM));
  auto e =
      env.env({{"KV_HTTP_PORT", port}, {"KV_ACC_PORT", std::to_string(free_port(SOCK_DGRAM))}});
  Child a(SERVER, {"--pilot", "--no-browser"}, e, env.root() / "a.out");
  Child b(SERVER, {"--no-browser", "--pilot"}, e, env.root() / "b.out");
  ASSERT_TRUE(a.started() && b.started());

  ASSERT_TRUE(wait_until([&] { return !a.running() || !b.running(); }, 20))
      << "both pilots still run\nA:\n"
      << a.out() << "\nB:\n"
      << b.out();
  Child& gone = a.running() ? b : a;
  Child& kept = a.running() ? a : b;
  EXPECT_EQ(gone.poll(), 0) << gone.err();
  // It said why, and left before touching ACC's settings or logging anything else.
  EXPECT_EQ(lines_of(gone.out()).size(), 1u) << gone.out();
  EXPECT_TRUE(
      has_line(gone.out(), "Сервер пилота на порту " + port + " уже запущен — этот выходит"))
      << gone.out();

  // The other one runs on.
  ASSERT_TRUE(wait_until([&] { return has_line(kept.out(), "Игра: ACC"); }, 20)) << kept.out();
  // Its own page among the addresses it gives.
  EXPECT_TRUE(has_line(kept.out(), "HUD пилота:       http://127.0.0.1:" + port + "/pilot"))
      << kept.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(kept.running());
  kept.signal(SIGTERM);
  EXPECT_EQ(kept.wait_exit(15), 0) << kept.err();

  // Once it has ended, the port is free for the next pilot.
  Child c(SERVER, {"--pilot", "--no-browser"}, e, env.root() / "c.out");
  ASSERT_TRUE(wait_until([&] { return has_line(c.out(), "Игра: ACC"); }, 20)) << c.out();
  EXPECT_TRUE(c.running());
  c.signal(SIGINT);
  EXPECT_EQ(c.wait_exit(15), 0);
}

TEST(ServerStart, RefusedRegistrationRecoversFromAccsSettingsAndUnregistersAtStop) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ASSERT_TRUE(fs::exists(FAKE_ACC)) << FAKE_ACC;
  ServerEnv env;
  // The game wants a password the server does not have yet.
  Child acc(FAKE_ACC, {"--port", "0", "--password", "pw-new-2", "--log-received"}, env.env({}),
            env.root() / "acc.out");
  ASSERT_TRUE(acc.started());
  std::smatch m;
  std::string acc_port;
  ASSERT_TRUE(wait_until([&] {
    static const std::regex re(R"(fake-acc listening on 127\.0\.0\.1:(\d+))");
    std::string out = acc.out();
    if (!std::regex_search(out, m, re)) return false;
    acc_port = m[1].str();
    return true;
  })) << acc.out()
      << acc.err();

  std::string http_port = std::to_string(free_port(SOCK_STREAM));
  tools::fake_site::FakeSite site;  // an empty roster
  site.start();
  Child server(SERVER, {"--no-browser"},
               env.env({{"KV_HTTP_PORT", http_port},
                        {"KV_ACC_PORT", acc_port},
                        {"KV_GAME", "acc"},
                        {"KV_CONTROL_KEY", "ctl-secret-9"},
                        {"KV_KORVELTA_URL", site.base_url()}}),
               env.root() / "server.out");
  ASSERT_TRUE(server.started());

  // Refused with the default password; no settings file yet, so nothing to recover from.
  ASSERT_TRUE(wait_until([&] {
    return has_line(server.out(), "ACC отклонила регистрацию: Wrong password");
  })) << server.out()
      << server.err();

  // ACC's settings file appears with the game's real settings: the next refusal takes them.
  fs::create_directories(env.bc_file().parent_path());
  std::ofstream(env.bc_file()) << R"({"updListenerPort": )" << acc_port
                               << R"(, "connectionPassword": "pw-new-2"})";
  ASSERT_TRUE(
      wait_until([&] { return has_line(server.out(), "ACC: подключено id=1 readonly=False"); }, 20))
      << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(15), 0) << server.err();
  EXPECT_TRUE(wait_until([&] { return acc.out().find("\"UNREGISTER\"") != std::string::npos; }))
      << acc.out();

  // The log, exactly, on standard output and in overlay.log. The game client's lines run on
  // its own thread, so only the order within each group is fixed.
  std::string base = "http://127.0.0.1:" + http_port;
  std::string missing = "Не нашёл " + env.bc_file().string() +
                        " — включите Broadcasting вручную (порт " + acc_port + ")";
  std::vector<std::vector<std::string>> groups = {
      {missing, "Оверлей для OBS:  " + base + "/overlay   (Browser Source 1920×1080)",
       "Пульт режиссёра:  " + base + "/control", "Игра: ACC",
       "Страницы: " + fs::canonical(KV_SOURCE_DIR "/web").string()},
      {missing, "ACC отклонила регистрацию: Wrong password",
       "ACC: беру настройки из broadcasting.json (порт " + acc_port + ") и подключаюсь заново",
       "ACC: подключено id=1 readonly=False", "В эфире: ACC"},
      {"KORVELTA (acc): 0 пилотов, заявок 0"},
  };
  std::vector<std::string> console, file;
  for (const auto& line : lines_of(server.out())) {
    auto msg = console_message(line);
    ASSERT_TRUE(msg) << "line of another form: " << line;
    console.push_back(*msg);
  }
  for (const auto& line : lines_of(slurp(env.data() / "overlay.log"))) {
    auto msg = file_message(line);
    ASSERT_TRUE(msg) << "line of another form: " << line;
    file.push_back(*msg);
  }
  EXPECT_EQ(console, file);
  EXPECT_EQ(console.size(), 10u) << server.out();
  EXPECT_EQ(console.front(), missing);
  for (const auto& group : groups) {
    size_t at = 0;
    for (const auto& want : group) {
      auto it = std::find(console.begin(), console.end(), want);
      ASSERT_NE(it, console.end()) << "missing: " << want << "\n" << server.out();
      EXPECT_EQ(std::count(console.begin(), console.end(), want), 1) << want;
      size_t pos = static_cast<size_t>(it - console.begin());
      EXPECT_GE(pos, at) << "out of order: " << want << "\n" << server.out();
      at = pos;
    }
  }

  // No secret in any line; the overrides stayed out of config.json.
  for (const char* secret : {"pw-new-2", "sandtrap", "ctl-secret-9"}) {
    EXPECT_EQ(server.out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(slurp(env.data() / "overlay.log").find(secret), std::string::npos) << secret;
  }
  std::string config = slurp(env.data() / "config.json");
  EXPECT_NE(config.find("\"acc_port\": 9000"), std::string::npos) << config;
  EXPECT_NE(config.find("\"control_key\": \"\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"game\": \"auto\""), std::string::npos) << config;

  acc.signal(SIGTERM);
  EXPECT_EQ(acc.wait_exit(), 0);
}

TEST(ServerStart, OpensTheControlPageOnTheLoopbackAddressAfterStart) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ServerEnv env;
  // An xdg-open of our own that notes the address it was asked to open.
  fs::create_directories(env.root() / "bin");
  fs::path opened = env.root() / "opened.txt";
  fs::path script = env.root() / "bin" / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // Any free port: the page opened is the one the server got.
  std::ofstream(env.data() / "config.json") << R"({"http_port": 0})";
  auto e = env.env({{"KV_LISTEN", "0.0.0.0"}, {"KV_GAME", "lmu"}});
  e["PATH"] = (env.root() / "bin").string() + ":" + e["PATH"];
  Child server(SERVER, {}, e, env.root() / "server.out");
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened) && !slurp(opened).empty(); }, 20))
      << server.out() << server.err();
  const int http_port = kvhttp::logged_port(server.out());
  ASSERT_NE(http_port, 0) << server.out();
  EXPECT_EQ(slurp(opened), "http://127.0.0.1:" + std::to_string(http_port) + "/control\n");
  EXPECT_TRUE(has_line(server.out(), "Игра: LMU (WebUI 127.0.0.1:6397)")) << server.out();
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(15), 0) << server.err();
}

TEST(ServerStart, PortInUseNamesTheSettingAndTheVariableThatChangeIt) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ServerEnv env;
  // Another program holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  // ACC, which a failed start must leave alone: no registration, no look at its settings.
  int acc_port = 0;
  const int acc = tools::loopback::bind_loopback(SOCK_DGRAM, &acc_port);
  ASSERT_GE(acc, 0);

  // The holder never answers: as the site, it would keep a roster request in flight, which
  // must not pass for the site's failure.
  Child server(SERVER, {"--no-browser"},
               env.env({{"KV_HTTP_PORT", port},
                        {"KV_GAME", "acc"},
                        {"KV_ACC_PORT", std::to_string(acc_port)},
                        {"KV_KORVELTA_URL", "http://127.0.0.1:" + port}}),
               env.root() / "server.out");
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.wait_exit(15), 1) << server.out();
  const std::string err = server.err();
  EXPECT_NE(err.find("korvelta-server: HTTP-сервер не запустился на 127.0.0.1:" + port +
                     ": порт уже занят другой программой (127.0.0.1:" + port + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("http_port"), std::string::npos) << err;
  EXPECT_NE(err.find("KV_HTTP_PORT"), std::string::npos) << err;
  EXPECT_EQ(server.out().find("недоступен"), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find("broadcasting.json"), std::string::npos) << server.out();
  char byte = 0;
  EXPECT_LT(::recv(acc, &byte, 1, MSG_DONTWAIT), 0) << "a datagram reached ACC";
  ::close(acc);
  ::close(holder);
}

// An override outside its key's values stops the start before anything runs, and the message
// names the variable; LMU's own fall-backs are taken and named in the log.
TEST(ServerStart, AnOverrideOutsideItsValuesStopsTheStartNamingTheVariable) {
  struct Case {
    const char* var;
    const char* value;
  };
  const Case cases[] = {
      {"KV_GAME", "foo"},          {"KV_UPDATE_MS", "0"}, {"KV_HTTP_PORT", "0"},
      {"KV_ACC_PORT", "70000"},    {"KV_LMU_HZ", "fast"}, {"KV_LMU_PORT", "-1"},
      {"KV_KORVELTA_URL", "site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ServerEnv env;
    Child server(SERVER, {"--no-browser"}, env.env({{c.var, c.value}}), env.root() / "server.out");
    EXPECT_EQ(server.wait_exit(15), 1) << server.out() << server.err();
    EXPECT_NE(
        server.err().find(std::string("Переменная окружения ") + c.var + " = «" + c.value + "»: "),
        std::string::npos)
        << server.err();
    EXPECT_EQ(server.out().find("Пульт режиссёра"), std::string::npos) << server.out();
  }

  ServerEnv env;
  const std::string port = std::to_string(free_port(SOCK_STREAM));
  Child server(
      SERVER, {"--no-browser"},
      env.env(
          {{"KV_HTTP_PORT", port}, {"KV_GAME", "lmu"}, {"KV_LMU_HZ", "0"}, {"KV_LMU_PORT", "0"}}),
      env.root() / "server.out");
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(wait_until([&] { return server.out().find("Пульт режиссёра") != std::string::npos; }))
      << server.out() << server.err();
  EXPECT_NE(server.out().find("KV_LMU_HZ = 0.0: опрос LMU по умолчанию, 5 раз в секунду"),
            std::string::npos)
      << server.out();
  EXPECT_NE(server.out().find("KV_LMU_PORT = 0: порт WebUI LMU по умолчанию, 6397"),
            std::string::npos)
      << server.out();
}

// --help tells the usage and --version the program and its version, and they start nothing; an
// argument the server does not know is refused with the usage. None writes into the data folder
// nor the folder it was started from.
TEST(ServerStart, HelpTellsTheUsageAndAnUnknownArgumentIsRefused) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stderr;
    bool version = false;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, false},
      {{"-h"}, 0, false},
      {{"--pilot", "--frobnicate", "--help"}, 0, false},
      {{"--version"}, 0, false, true},
      {{"--pilot", "--version"}, 0, false, true},
      {{"--frobnicate"}, 2, true},
      {{"--no-browser", "pilot"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ServerEnv env;
    const fs::path cwd = env.root() / "cwd";
    const fs::path bin = env.root() / "bin";
    fs::create_directories(cwd);
    fs::create_directories(bin);
    // An xdg-open that notes any call.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\ntouch '" << (env.root() / "opened").string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto e = env.env({});
    e["PATH"] = bin.string() + ":" + e["PATH"];
    std::vector<std::string> args = {"-c", "cd \"$0\" && exec \"$@\"", cwd.string(), SERVER};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child server("/bin/sh", args, e, env.root() / "server.out");
    EXPECT_EQ(server.wait_exit(15), c.code) << server.out() << server.err();
    const std::string usage = c.on_stderr ? server.err() : server.out();
    const std::string other = c.on_stderr ? server.out() : server.err();
    EXPECT_TRUE(other.empty()) << other;
    const std::string data = env.data().string();
    if (c.version) {
      EXPECT_TRUE(
          std::regex_match(server.out(), std::regex("korvelta-server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
          << server.out();
      EXPECT_TRUE(fs::is_empty(env.data()));
      EXPECT_TRUE(fs::is_empty(cwd));
      continue;
    }
    for (const std::string& said :
         {std::string("Запуск: korvelta-server [--pilot] [--no-browser]"),
          std::string("--no-browser  "), std::string("--pilot  "), std::string("--version  "),
          std::string("KV_HOME"), data, std::string("KV_HTTP_PORT"), std::string("KV_ACC_PORT"),
          std::string("KV_LMU_HZ"), std::string("KV_KORVELTA_URL"), std::string("config.json")})
      EXPECT_NE(usage.find(said), std::string::npos) << said << "\n" << usage;
    if (c.on_stderr) {
      EXPECT_TRUE(
          usage.starts_with("korvelta-server: неизвестный параметр (" + c.args.back() + ")\n"))
          << usage;
    }
    EXPECT_FALSE(fs::exists(env.root() / "opened"));
    EXPECT_TRUE(fs::is_empty(env.data()));
    EXPECT_TRUE(fs::is_empty(cwd));
  }
}
