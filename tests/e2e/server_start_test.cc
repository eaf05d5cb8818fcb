// End-to-end start of the real korvelta-server: a temporary data folder and HOME, free ports,
// --no-browser, and tools/fake-acc as the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
      {"KV_GAME", "foo"},          {"KV_UPDATE_MS", "0"},       {"KV_HTTP_PORT", "0"},
      {"KV_ACC_PORT", "70000"},    {"KV_LMU_HZ", "fast"},       {"KV_LMU_PORT", "-1"},
      {"KV_KORVELTA_URL", "site"}, {"KV_LISTEN", "0.0.0.0:80"},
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

namespace {

// The registration korvelta-server sends to ACC: name, password, update interval and command
// password, read from the first datagram that reaches fd; nullopt until one has.
struct Registration {
  std::string name, password, command_password;
  int32_t interval_ms = 0;
};
std::optional<Registration> registration(int fd) {
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 2 || buf[0] != 1) return std::nullopt;
  std::string_view d(buf, static_cast<std::size_t>(n));
  std::size_t at = 2;
  auto text = [&](std::string& out) {
    if (at + 2 > d.size()) return false;
    const std::size_t len = static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8;
    at += 2;
    if (at + len > d.size()) return false;
    out = std::string(d.substr(at, len));
    at += len;
    return true;
  };
  Registration r;
  if (!text(r.name) || !text(r.password) || at + 4 > d.size()) return std::nullopt;
  std::memcpy(&r.interval_ms, d.data() + at, 4);
  at += 4;
  if (!text(r.command_password)) return std::nullopt;
  return r;
}

}  // namespace

// A value of config.json that cannot work for its key does not stop the start: the server
// names the key and the value in a line, takes the key's default and runs on with it.
TEST(ServerStart, AConfigValueThatCannotWorkTakesTheDefaultAndSaysSo) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  // A loopback address of its own for the case that falls back to the default port 8765.
  const std::string own_loopback = "127.77." + std::to_string(::getpid() % 250 + 1) + ".1";
  // Where the server's traffic goes in each case: ACC's registration, LMU's closed port.
  struct Seen {
    int acc_sink = -1;
    std::string lmu_port;
  };
  struct Case {
    std::string key;
    std::string value;  // as written in config.json
    std::string line;   // the whole message of the line
    kvhttp::Env env;    // laid over KV_GAME=lmu, the closed LMU port and the ACC sink's port
    std::vector<std::string> unset;
    // What shows that the default is used; empty: the line alone.
    std::function<void(kvhttp::Child&, const Seen&)> used;
  };
  const auto registered = [](const std::function<bool(const Registration&)>& want) {
    return [want](kvhttp::Child& server, const Seen& seen) {
      std::optional<Registration> r;
      ASSERT_TRUE(wait_until([&] { return (r = registration(seen.acc_sink)).has_value(); }, 20))
          << server.out();
      EXPECT_TRUE(want(*r)) << r->name << " " << r->interval_ms;
    };
  };
  // A line of the log; LMU_PORT stands for the closed LMU port of the case.
  const auto logged = [](const std::string& message) {
    return [message](kvhttp::Child& server, const Seen& seen) {
      std::string want = message;
      if (auto at = want.find("LMU_PORT"); at != std::string::npos)
        want.replace(at, 8, seen.lmu_port);
      EXPECT_TRUE(wait_until([&] { return has_line(server.out(), want); }, 20)) << want << "\n"
                                                                                << server.out();
    };
  };
  const std::vector<Case> cases = {
      {"acc_host",
       "5",
       "config.json: acc_host = 5 — не текст, беру 127.0.0.1",
       {{"KV_GAME", "acc"}},
       {},
       registered([](const Registration& r) { return r.name == "KORVELTA Overlay"; })},
      {"acc_port",
       "70000",
       "config.json: acc_port = 70000 — порт должен быть от 1 до 65535, беру 9000",
       {{"KV_GAME", "acc"}},
       {"KV_ACC_PORT"},
       [](kvhttp::Child& server, const Seen&) {
         EXPECT_TRUE(
             wait_until([&] { return server.out().find("(порт 9000)") != std::string::npos; }, 20))
             << server.out();
       }},
      {"acc_password",
       "1234",
       "config.json: acc_password — не текст, беру значение по умолчанию",
       {{"KV_GAME", "acc"}},
       {},
       registered([](const Registration& r) { return r.password == "sandtrap"; })},
      {"command_password",
       "false",
       "config.json: command_password — не текст, беру значение по умолчанию",
       {{"KV_GAME", "acc"}},
       {},
       registered([](const Registration& r) { return r.command_password.empty(); })},
      {"update_ms",
       "0",
       "config.json: update_ms = 0 — интервал должен быть от 1 до 2147483647 мс, беру 100",
       {{"KV_GAME", "acc"}},
       {},
       registered([](const Registration& r) { return r.interval_ms == 100; })},
      {"http_port",
       "99999",
       "config.json: http_port = 99999 — порт должен быть от 0 (любой свободный) до 65535, беру "
       "8765",
       {{"KV_LISTEN", own_loopback}},
       {},
       logged("Пульт режиссёра:  http://" + own_loopback + ":8765/control")},
      {"listen",
       "5",
       "config.json: listen = 5 — не текст, беру 127.0.0.1",
       {},
       {},
       [](kvhttp::Child& server, const Seen&) {
         int port = 0;
         ASSERT_TRUE(wait_until([&] { return (port = kvhttp::logged_port(server.out())) != 0; }))
             << server.out() << server.err();
         EXPECT_EQ(kvhttp::request(port, "GET", "/api/state").status, 200);
       }},
      {"listen",
       "\"\"",
       "config.json: listen = \"\" — нужен IP-адрес или имя хоста, беру 127.0.0.1",
       {},
       {},
       [](kvhttp::Child& server, const Seen&) {
         int port = 0;
         ASSERT_TRUE(wait_until([&] { return (port = kvhttp::logged_port(server.out())) != 0; }))
             << server.out() << server.err();
         EXPECT_EQ(kvhttp::request(port, "GET", "/api/state").status, 200);
         // 127.0.0.1 alone, not every interface: another loopback address is not listened on.
         EXPECT_EQ(kvhttp::request(port, "GET", "/api/state", "", {}, "127.0.0.2").status, 0);
       }},
      {"control_key",
       "42",
       "config.json: control_key — не текст, беру значение по умолчанию",
       {},
       {},
       [](kvhttp::Child& server, const Seen&) {
         int port = 0;
         ASSERT_TRUE(wait_until([&] { return (port = kvhttp::logged_port(server.out())) != 0; }))
             << server.out() << server.err();
         // No key: a command from this machine needs none.
         const kvhttp::Reply r =
             kvhttp::request(port, "POST", "/api/cmd", R"({"cmd":"toggle","key":"tower"})");
         EXPECT_EQ(r.status, 200) << r.body;
       }},
      {"korvelta_url",
       "\"ftp://x\"",
       "config.json: korvelta_url = \"ftp://x\" — нужен адрес, начинающийся с http:// или "
       "https://, беру https://korvelta.ru",
       {},
       {},
       nullptr},
      {"event_id",
       "{\"id\": 4}",
       "config.json: event_id = {\"id\":4} — нужен номер события или null, беру пустое значение",
       {},
       {},
       nullptr},
      {"live_key",
       "[]",
       "config.json: live_key — не текст, беру значение по умолчанию",
       {},
       {},
       nullptr},
      {"game",
       "\"LMU\"",
       "config.json: game = \"LMU\" — нужно auto, acc или lmu, беру auto",
       {},
       {"KV_GAME"},
       logged("Игра: авто — LMU (WebUI 127.0.0.1:LMU_PORT), иначе ACC")},
      {"lmu_host",
       "5",
       "config.json: lmu_host = 5 — не текст, беру 127.0.0.1",
       {},
       {},
       logged("Игра: LMU (WebUI 127.0.0.1:LMU_PORT)")},
      {"lmu_port",
       "99999",
       "config.json: lmu_port = 99999 — порт должен быть от 1 до 65535 (0 — порт LMU по "
       "умолчанию), беру 6397",
       {},
       {"KV_LMU_PORT"},
       logged("Игра: LMU (WebUI 127.0.0.1:6397)")},
      {"lmu_hz",
       "-3",
       "config.json: lmu_hz = -3 — частота опроса не может быть меньше 0 (0 — 5 раз в секунду), "
       "беру 5",
       {},
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    ServerEnv env;
    int sink_port = 0;
    const int sink = tools::loopback::bind_loopback(SOCK_DGRAM, &sink_port);
    ASSERT_GE(sink, 0);
    std::ofstream(env.data() / "config.json")
        << "{" << (c.key == "http_port" ? "" : "\"http_port\": 0, ") << "\"" << c.key
        << "\": " << c.value << "}";
    const std::string lmu_port = std::to_string(env.closed_lmu_port());
    kvhttp::Env e = env.env({{"KV_GAME", "lmu"},
                             {"KV_LMU_PORT", lmu_port},
                             {"KV_ACC_PORT", std::to_string(sink_port)}});
    for (const auto& [k, v] : c.env) e[k] = v;
    for (const std::string& k : c.unset) e.erase(k);
    Child server(SERVER, {"--no-browser"}, e, env.root() / "server.out");
    wait_until([&] { return has_line(server.out(), c.line) || !server.running(); }, 20);
    EXPECT_TRUE(has_line(server.out(), c.line)) << server.out() << server.err();
    if (c.used) c.used(server, Seen{sink, lmu_port});
    // Started and running, the bad value left in the file as the user wrote it.
    EXPECT_TRUE(wait_until([&] {
      return server.out().find("Пульт режиссёра") != std::string::npos;
    })) << server.out()
        << server.err();
    EXPECT_TRUE(server.running()) << server.err();
    EXPECT_NE(slurp(env.data() / "config.json").find(c.value), std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(15), 0) << server.err();
    ::close(sink);
  }
}

// An address the server cannot listen on stops the start with a message that says why and
// names the setting and the variable that give the address.
TEST(ServerStart, AnAddressItCannotListenOnNamesTheSettingAndTheVariable) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  struct Case {
    std::string address;
    bool in_file;      // config.json's listen, else KV_LISTEN
    std::string why;   // after the address and port; PORT stands for the port
    std::string tail;  // what gives the address
  };
  const std::string both =
      " — адрес и порт задают listen и http_port в config.json или переменные окружения "
      "KV_LISTEN и KV_HTTP_PORT";
  const Case cases[] = {
      // No such name.
      {"foo", false, "адрес не найден (foo:PORT)", both},
      // An address of no interface of this machine (a documentation network).
      {"192.0.2.1", true,
       "такого адреса нет у этого компьютера (192.0.2.1:PORT: Cannot assign requested address)",
       " — другой адрес задаёт listen в config.json или переменная окружения KV_LISTEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerEnv env;
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    if (c.in_file)
      std::ofstream(env.data() / "config.json") << R"({"listen": ")" << c.address << "\"}";
    kvhttp::Env e = env.env({{"KV_HTTP_PORT", port}, {"KV_GAME", "lmu"}});
    if (!c.in_file) e["KV_LISTEN"] = c.address;
    Child server(SERVER, {"--no-browser"}, e, env.root() / "server.out");
    EXPECT_EQ(server.wait_exit(15), 1) << server.out();
    const std::string err = server.err();
    std::string why = c.why;
    why.replace(why.find("PORT"), 4, port);
    EXPECT_TRUE(err.starts_with("korvelta-server: HTTP-сервер не запустился на " + c.address + ":" +
                                port + ": " + why))
        << err;
    EXPECT_TRUE(err.ends_with(c.tail + "\n")) << err;
    EXPECT_EQ(server.out().find("Пульт режиссёра"), std::string::npos) << server.out();
  }
}

// A port below 1024, which only a privileged user may listen on: the start stops with a
// message that says so and names the port's setting and variable. Root may listen there, so
// as root the server runs as nobody.
TEST(ServerStart, APortWithoutTheRightToItNamesThePortsSettingAndVariable) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  int unprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged;
  const bool root = ::geteuid() == 0;
  if (unprivileged <= 1)
    GTEST_SKIP() << "every port is open to every user here (ip_unprivileged_port_start "
                 << unprivileged << ")";
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop root";
  // A port below the unprivileged ones that nobody holds (root can tell; else any of them).
  int port = unprivileged - 1;
  if (root) {
    for (; port > 0; --port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (free) break;
    }
    ASSERT_GT(port, 0) << "no free port below " << unprivileged;
  }
  ServerEnv env;
  std::string program = SERVER;
  std::vector<std::string> args = {"--no-browser"};
  if (root) {
    program = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", SERVER, "--no-browser"};
    fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    for (const char* folder : {"home", "run", "data"})
      ASSERT_EQ(::chown((env.root() / folder).c_str(), 65534, 65534), 0);
  }
  const std::string p = std::to_string(port);
  Child server(program, args, env.env({{"KV_HTTP_PORT", p}, {"KV_GAME", "lmu"}}),
               env.root() / "server.out");
  EXPECT_EQ(server.wait_exit(15), 1) << server.out() << server.err();
  const std::string err = server.err();
  EXPECT_EQ(err, "korvelta-server: HTTP-сервер не запустился на 127.0.0.1:" + p +
                     ": нет прав занять этот порт (127.0.0.1:" + p +
                     ": Permission denied) — другой порт задаёт http_port в config.json или "
                     "переменная окружения KV_HTTP_PORT\n");
  EXPECT_EQ(server.out().find("Пульт режиссёра"), std::string::npos) << server.out();
}

// The addresses the server gives are the ones it answers on: listening on IPv6's loopback
// address, that address in brackets.
TEST(ServerStart, TheAddressesGivenAreTheOnesItListensOn) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback address here";

  ServerEnv env;
  std::ofstream(env.data() / "config.json") << R"({"http_port": 0, "listen": "::1"})";
  Child server(SERVER, {"--no-browser"}, env.env({{"KV_GAME", "lmu"}}), env.root() / "server.out");
  std::smatch m;
  std::string out;
  static const std::regex control(R"(Пульт режиссёра:  http://\[::1\]:(\d+)/control)");
  ASSERT_TRUE(wait_until(
      [&] {
        out = server.out();
        return std::regex_search(out, m, control) || !server.running();
      },
      20));
  ASSERT_FALSE(m.empty()) << out << server.err();
  const std::string port = m[1].str();
  EXPECT_TRUE(has_line(
      out, "Оверлей для OBS:  http://[::1]:" + port + "/overlay   (Browser Source 1920×1080)"))
      << out;
  EXPECT_EQ(out.find("127.0.0.1:" + port), std::string::npos) << out;

  // It answers there.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  a.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(kvhttp::send_all(fd, "GET /api/state HTTP/1.0\r\nHost: [::1]:" + port + "\r\n\r\n"));
  std::string reply;
  kvhttp::read_until_close(fd, reply, 15);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 ")) << reply.substr(0, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(15), 0) << server.err();
}

// A data folder that cannot be made stops the start, as every save would fail: the message
// says why and what names the folder.
TEST(ServerStart, ADataFolderThatCannotBeMadeStopsTheStart) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ServerEnv env;
  const fs::path file = env.root() / "a-file";
  std::ofstream(file) << "x";
  for (const fs::path& home : {file, file / "data"}) {
    SCOPED_TRACE(home.string());
    Child server(SERVER, {"--no-browser"},
                 env.env({{"KV_HOME", home.string()},
                          {"KV_GAME", "lmu"},
                          {"KV_HTTP_PORT", std::to_string(free_port(SOCK_STREAM))}}),
                 env.root() / "server.out");
    EXPECT_EQ(server.wait_exit(15), 1) << server.out();
    const std::string err = server.err();
    EXPECT_TRUE(err.starts_with("korvelta-server: папка данных: на месте папки — файл (" +
                                home.string() + ": "))
        << err;
    EXPECT_TRUE(err.ends_with(") — другую папку данных задаёт переменная окружения KV_HOME\n"))
        << err;
    EXPECT_EQ(server.out().find("Пульт режиссёра"), std::string::npos) << server.out();
    EXPECT_EQ(slurp(file), "x");
  }
}

// A save the data folder has no room for in rights is told as that, not as a missing file.
TEST(ServerStart, ASaveWithoutTheRightToWriteSaysSo) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  ServerEnv env;
  tools::fake_site::FakeSite site;  // an empty roster, which the server keeps in cache/
  site.start();
  std::string program = SERVER;
  std::vector<std::string> args = {"--no-browser"};
  if (::geteuid() == 0) {
    // Root may write anywhere: the server runs as nobody, which may read the test's folders
    // but not write the data folder.
    program = "/usr/bin/setpriv";
    ASSERT_TRUE(fs::exists(program));
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", SERVER, "--no-browser"};
    fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    for (const char* folder : {"home", "run"})
      ASSERT_EQ(::chown((env.root() / folder).c_str(), 65534, 65534), 0);
  } else {
    fs::permissions(env.data(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  Child server(program, args,
               env.env({{"KV_GAME", "lmu"},
                        {"KV_HTTP_PORT", std::to_string(free_port(SOCK_STREAM))},
                        {"KV_LMU_PORT", std::to_string(env.closed_lmu_port())},
                        {"KV_KORVELTA_URL", site.base_url()}}),
               env.root() / "server.out");
  const std::string cache = (env.data() / "cache").string();
  const std::string said =
      "Не смог записать кэш пилотов: нет прав на запись (" + cache + ": Permission denied)";
  EXPECT_TRUE(wait_until([&] { return has_line(server.out(), said) || !server.running(); }, 20));
  EXPECT_TRUE(has_line(server.out(), said)) << server.out() << server.err();
  EXPECT_EQ(server.out().find("нет такого файла"), std::string::npos) << server.out();
  EXPECT_TRUE(server.running()) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(15), 0) << server.err();
  fs::permissions(env.data(), fs::perms::owner_all);
}

// A kept file with a folder or a FIFO in its place: the warning at start says what really
// comes of it (a folder is never written over; anything else is replaced, without a copy of
// what was there), and the first change then does just that.
TEST(ServerStart, AKeptFileThatIsNoFileIsWarnedOfWhatReallyComes) {
  ASSERT_TRUE(fs::exists(SERVER)) << SERVER;
  struct Case {
    std::string file;
    bool folder;  // else a FIFO
    std::string command;
  };
  const std::string game = R"({"cmd":"game","value":"auto"})";
  const Case cases[] = {
      {"config.json", true, game},
      {"config.json", false, game},
      {"ui.json", true, R"({"cmd":"toggle","key":"tower"})"},
      {"presets.json", false, R"({"cmd":"preset_save","name":"Новый"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.folder ? " a folder" : " a FIFO"));
    ServerEnv env;
    const fs::path file = env.data() / c.file;
    if (c.folder)
      fs::create_directories(file / "inside");
    else
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const int port = free_port(SOCK_STREAM);
    Child server(SERVER, {"--no-browser"},
                 env.env({{"KV_HTTP_PORT", std::to_string(port)},
                          {"KV_GAME", "lmu"},
                          {"KV_LMU_PORT", std::to_string(env.closed_lmu_port())}}),
                 env.root() / "server.out");
    ASSERT_TRUE(
        wait_until([&] { return server.out().find("Пульт режиссёра") != std::string::npos; }, 20))
        << server.out() << server.err();
    const std::string tail =
        c.folder ? " — беру значения по умолчанию; записать его не получится, пока на его месте "
                   "папка"
                 : " — беру значения по умолчанию; перед первой записью на его место встанет "
                   "новый файл, без копии";
    std::string warning;
    for (const auto& line : lines_of(server.out())) {
      const auto msg = console_message(line);
      if (msg && msg->starts_with("Файл " + file.string() + " ")) warning = *msg;
    }
    EXPECT_TRUE(warning.starts_with("Файл " + file.string() + " не читается: ")) << server.out();
    EXPECT_TRUE(warning.ends_with(tail)) << warning;
    EXPECT_EQ(server.out().find("сохранится как"), std::string::npos) << server.out();

    const kvhttp::Reply r = kvhttp::request(port, "POST", "/api/cmd", c.command);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = nlohmann::json::parse(r.body, nullptr, false);
    std::error_code ec;
    if (c.folder) {
      EXPECT_EQ(reply["ok"], false) << r.body;
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with("не записался: ")) << r.body;
      EXPECT_TRUE(fs::is_directory(file / "inside", ec));
    } else {
      EXPECT_EQ(reply["ok"], true) << r.body;
      EXPECT_TRUE(fs::is_regular_file(file, ec));
      EXPECT_TRUE(nlohmann::json::parse(slurp(file), nullptr, false).is_object()) << slurp(file);
    }
    EXPECT_FALSE(fs::exists(file.string() + ".bad", ec));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(15), 0) << server.err();
  }
}
