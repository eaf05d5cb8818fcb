// The installed layout: `cmake --install` of this build folder into a temporary prefix, and the
// programs run from there as a user who carried them to another machine would run them. The
// prefix lies outside the build folder, so nothing can reach back into the source tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/http_harness.h"

namespace fs = std::filesystem;

namespace {

using kvhttp::Child;
using kvhttp::ServerEnv;
using kvhttp::slurp;
using kvhttp::wait_until;
using kvhttp::Xvfb;

// A prefix of its own per test (ServerEnv's folder is under /tmp, the build folder is not).
class Installed : public testing::Test {
 protected:
  // Installs one component into prefix(); false (with cmake's output) when that fails.
  testing::AssertionResult install(const std::string& component) {
    Child cmake(
        KV_CMAKE_COMMAND,
        {"--install", KV_BINARY_DIR, "--prefix", prefix().string(), "--component", component},
        env_.env({}), env_.root() / ("install-" + component + ".out"));
    std::optional<int> rc = cmake.wait_exit(120);
    if (rc == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "cmake --install --component " << component << ": " << cmake.out() << cmake.err();
  }
  fs::path prefix() const { return env_.root() / "prefix"; }

  // The installed server (or a link to it) with a data folder of its own, a port of its own
  // and no game; the port it listens on, 0 when it did not come up.
  int start_server(const fs::path& program) {
    // Any free port: the server binds port 0 itself and logs the one it got.
    std::ofstream(env_.data() / "config.json") << R"({"http_port": 0})";
    server_.emplace(
        program.string(), std::vector<std::string>{"--no-browser"},
        env_.env({{"KV_GAME", "lmu"}, {"KV_LMU_PORT", std::to_string(env_.closed_lmu_port())}}),
        env_.root() / "server.out");
    int port = 0;
    wait_until(
        [&] {
          if (!server_->running()) return true;
          port = kvhttp::logged_port(server_->out());
          return port != 0;
        },
        15.0);
    return server_->running() ? port : 0;
  }

  ServerEnv env_;
  std::optional<Child> server_;
};

// What a user finds after `cmake --install --component runtime`: the programs and the pages,
// no tools.
TEST_F(Installed, RuntimeHoldsTheProgramsWithTheirPages) {
  ASSERT_TRUE(install("runtime"));
  for (const char* f : {"korvelta-server", "korvelta-rc-bridge", "korvelta-livery-sync"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / f)) << f;
    EXPECT_NE(fs::status(prefix() / f).permissions() & fs::perms::owner_exec, fs::perms::none) << f;
  }
  for (const char* f : {"overlay.html", "overlay.js", "control.html", "control.js"})
    EXPECT_EQ(slurp(prefix() / "web" / f), slurp(fs::path(KV_SOURCE_DIR) / "web" / f)) << f;
  EXPECT_FALSE(fs::exists(prefix() / "tools"));
  EXPECT_FALSE(fs::exists(prefix() / "usr")) << "the Debian package's commands stay out";
}

// The installed server serves the installed pages (changed here, so that the source tree's
// could not pass for them), says where they are, and stops on request.
TEST_F(Installed, ServerServesOverlayAndControlFromTheInstalledPages) {
  ASSERT_TRUE(install("runtime"));
  std::ofstream(prefix() / "web" / "overlay.html", std::ios::app) << "<!-- installed -->\n";
  const int port = start_server(prefix() / "korvelta-server");
  ASSERT_NE(port, 0) << server_->out() << server_->err();

  kvhttp::Reply overlay = kvhttp::request(port, "GET", "/overlay");
  EXPECT_EQ(overlay.status, 200);
  EXPECT_EQ(overlay.body, slurp(prefix() / "web" / "overlay.html"));
  kvhttp::Reply control = kvhttp::request(port, "GET", "/control");
  EXPECT_EQ(control.status, 200);
  EXPECT_EQ(control.body, slurp(prefix() / "web" / "control.html"));
  EXPECT_NE(server_->out().find("Страницы: " + (prefix() / "web").string()), std::string::npos)
      << server_->out();

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(15), 0) << server_->err();
}

// Started through a link from another folder, the server finds its pages beside its real
// location.
TEST_F(Installed, ServerStartedThroughALinkFindsThePagesOfItsRealFolder) {
  ASSERT_TRUE(install("runtime"));
  fs::create_directories(env_.root() / "bin");
  fs::create_symlink(prefix() / "korvelta-server", env_.root() / "bin" / "korvelta-server");
  const int port = start_server(env_.root() / "bin" / "korvelta-server");
  ASSERT_NE(port, 0) << server_->out() << server_->err();
  EXPECT_EQ(kvhttp::request(port, "GET", "/overlay").status, 200);
  EXPECT_NE(server_->out().find("Страницы: " + (prefix() / "web").string()), std::string::npos)
      << server_->out();
}

// Without its pages the server does not start to answer every page with "not found": it stops
// at once, naming the folders it looked in.
TEST_F(Installed, ServerWithoutPagesStopsAndNamesWhereItLooked) {
  ASSERT_TRUE(install("runtime"));
  fs::remove_all(prefix() / "web");
  EXPECT_EQ(start_server(prefix() / "korvelta-server"), 0);
  EXPECT_EQ(server_->wait_exit(15), 1);
  const std::string err = server_->err();
  EXPECT_NE(err.find("korvelta-server: Не нашёл папку страниц web"), std::string::npos) << err;
  EXPECT_NE(err.find((prefix() / "web").string()), std::string::npos) << err;
  EXPECT_EQ(server_->out().find("Пульт режиссёра"), std::string::npos) << server_->out();
}

// The livery program with its icon (and its interface when the tree has one): it finds both
// beside itself, for --serve and the self-test alike.
TEST_F(Installed, LiveryProgramServesItsInstalledInterface) {
  ASSERT_TRUE(install("runtime"));
  const fs::path program = prefix() / "korvelta-livery-sync";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_EQ(slurp(prefix() / "assets" / "icon.ico"),
            slurp(fs::path(KV_SOURCE_DIR) / "assets" / "icon.ico"));
  if (fs::exists(fs::path(KV_SOURCE_DIR) / "ui" / "index.html")) {
    EXPECT_EQ(slurp(prefix() / "ui" / "index.html"),
              slurp(fs::path(KV_SOURCE_DIR) / "ui" / "index.html"));
  }
  fs::create_directories(prefix() / "ui");
  std::ofstream(prefix() / "ui" / "index.html") << "<html><head><title>installed</title></head>";
  auto env = env_.env({{"KV_LIVERY_SYNC_HOME", (env_.root() / "livery").string()},
                       {"KV_LIVERY_KEY", "0123456789abcdef"}});

  Child serve(program.string(), {"--serve"}, env, env_.root() / "serve.out");
  int port = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::string out = serve.out();
    if (out.find('\n') == std::string::npos) return !serve.running();
    port = kvhttp::Json::parse(out)["port"].get<int>();
    return true;
  })) << serve.err();
  ASSERT_NE(port, 0) << serve.err();
  EXPECT_EQ(kvhttp::request(port, "GET", "/").body,
            "<html><head><script src=\"serve-shim.js\"></script><title>installed</title></head>");
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait_exit(15), 0);

  Child selftest(program.string(), {"--selftest", "--site", "http://127.0.0.1:1"}, env,
                 env_.root() / "selftest.out");
  EXPECT_EQ(selftest.wait_exit(30), 3) << selftest.out();
  EXPECT_NE(
      selftest.out().find("ui: " + (prefix() / "ui" / "index.html").string() + " exists=True"),
      std::string::npos)
      << selftest.out();
}

// The installed window program under Xvfb: the installed page loads and calls the program
// through its script bridge (its start-up sync is logged), in the window of its title.
TEST_F(Installed, LiveryWindowLoadsTheInstalledPage) {
#if !KV_WINDOW_TESTS
  GTEST_SKIP() << "built without the window (KV_WINDOW)";
#endif
  ASSERT_TRUE(install("runtime"));
  const fs::path data = env_.root() / "livery";
  fs::create_directories(data);
  // A site that refuses at once: the sync ends quickly, with its error.
  std::ofstream(data / "config.json") << R"({"site_url": "http://127.0.0.1:1"})";
  Xvfb xvfb(env_.root() / "xvfb.out");
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << xvfb.err();
  // What WebKit needs as root in a container without a GPU.
  std::map<std::string, std::string> more = {{"KV_LIVERY_SYNC_HOME", data.string()},
                                             {"DISPLAY", display},
                                             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                             {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  if (::geteuid() == 0) more["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  Child window((prefix() / "korvelta-livery-sync").string(), {}, env_.env(more),
               env_.root() / "window.out");
  EXPECT_TRUE(wait_until(
      [&] {
        return slurp(data / "app.log").find("синхронизация ") != std::string::npos ||
               !window.running();
      },
      60))
      << slurp(data / "app.log");
  EXPECT_NE(slurp(data / "app.log").find("синхронизация "), std::string::npos)
      << slurp(data / "app.log") << window.err();
  Child info("/usr/bin/xwininfo", {"-root", "-tree"}, {{"DISPLAY", display}},
             env_.root() / "tree.out");
  EXPECT_EQ(info.wait_exit(15), 0);
  EXPECT_NE(info.out().find("\"KORVELTA Livery Sync\""), std::string::npos) << info.out();
  window.signal(SIGTERM);
  EXPECT_EQ(window.wait_exit(15), 0) << window.err();
}

// The Debian package of this build: its dependencies (the window's WebKitGTK, the browser and
// folder opener, the certificates), its documents, and lintian finds nothing to say but the
// /opt layout, which is deliberate.
TEST_F(Installed, DebianPackageDeclaresItsNeedsAndIsLintianClean) {
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is missing: scripts/setup --tests";
  const fs::path out = env_.root() / "deb";
  Child cpack(KV_CPACK_COMMAND,
              {"-G", "DEB", "--config", std::string(KV_BINARY_DIR) + "/CPackConfig.cmake", "-B",
               out.string()},
              env_.env({}), env_.root() / "cpack.out");
  ASSERT_EQ(cpack.wait_exit(240), 0) << cpack.out() << cpack.err();
  fs::path deb;
  for (const auto& f : fs::directory_iterator(out))
    if (f.path().extension() == ".deb") deb = f.path();
  ASSERT_FALSE(deb.empty()) << cpack.out();

  Child fields("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends", "Section", "Description"},
               env_.env({}), env_.root() / "fields.out");
  ASSERT_EQ(fields.wait_exit(30), 0) << fields.err();
  const std::string f = fields.out();
  for (const char* want :
       {"xdg-utils", "ca-certificates", "libcurl4", "Section: video",
        "\n (ACC) and Le Mans Ultimate (LMU):\n", "korvelta-livery-sync", "korvelta-rc-bridge"})
    EXPECT_NE(f.find(want), std::string::npos) << want << "\n" << f;
#if KV_WINDOW_TESTS
  EXPECT_NE(f.find("libwebkit2gtk-4.1-0"), std::string::npos) << f;
#endif
  Child contents("/usr/bin/dpkg-deb", {"-c", deb.string()}, env_.env({}),
                 env_.root() / "contents.out");
  ASSERT_EQ(contents.wait_exit(30), 0) << contents.err();
  for (const char* want :
       {"./usr/share/doc/korvelta/copyright", "./usr/share/doc/korvelta/changelog.gz",
        "./usr/share/man/man1/korvelta-server.1.gz", "./usr/share/man/man1/korvelta-rc-bridge.1.gz",
        "./usr/share/man/man1/korvelta-livery-sync.1.gz",
        "./opt/korvelta/web/static/uplot/LICENSE"})
    EXPECT_NE(contents.out().find(want), std::string::npos) << want;

  Child lintian("/usr/bin/lintian", {"--no-tag-display-limit", deb.string()}, env_.env({}),
                env_.root() / "lintian.out");
  std::optional<int> rc = lintian.wait_exit(240);
  ASSERT_TRUE(rc.has_value()) << "lintian did not end";
  std::string said;
  for (const std::string& line : kvhttp::lines_of(lintian.out())) {
    // The programs live under /opt/korvelta with their pages, as they do on Windows.
    if (line.find("dir-or-file-in-opt") != std::string::npos) continue;
    if (line.starts_with("E: ") || line.starts_with("W: ")) said += line + "\n";
  }
  EXPECT_EQ(said, "") << lintian.out() << lintian.err();
}

// The Debian package's command without HOME (a service, a bare environment) asks for KV_HOME
// instead of failing on a folder under "/".
TEST_F(Installed, DebianLauncherWithoutHomeAsksForKvHome) {
  const fs::path launcher = fs::path(KV_BINARY_DIR) / "deb-launchers" / "korvelta-server";
  ASSERT_TRUE(fs::exists(launcher));
  Child run("/bin/sh", {launcher.string(), "--no-browser"}, {{"PATH", "/usr/bin:/bin"}},
            env_.root() / "launcher.out");
  EXPECT_EQ(run.wait_exit(15), 1);
  EXPECT_NE(run.err().find("KV_HOME"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find("mkdir"), std::string::npos) << run.err();
  EXPECT_EQ(run.out(), "");
}

// What only speaks about the program needs neither HOME nor a data folder: the launcher hands
// --help to the server in a bare environment.
TEST_F(Installed, DebianLauncherAnswersHelpAndVersionWithoutHome) {
  ASSERT_TRUE(install("runtime"));
  std::string text = slurp(fs::path(KV_BINARY_DIR) / "deb-launchers" / "korvelta-server");
  const std::string root = "/opt/korvelta/";
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), prefix().string() + "/");
  const fs::path launcher = env_.root() / "launcher";
  std::ofstream(launcher) << text;
  Child run("/bin/sh", {launcher.string(), "--help"}, {{"PATH", "/usr/bin:/bin"}},
            env_.root() / "launcher-help.out");
  EXPECT_EQ(run.wait_exit(15), 0) << run.err();
  EXPECT_NE(run.out().find("korvelta-server [--pilot] [--no-browser]"), std::string::npos)
      << run.out();
  EXPECT_EQ(run.err(), "");
  Child version("/bin/sh", {launcher.string(), "--version"}, {{"PATH", "/usr/bin:/bin"}},
                env_.root() / "launcher-version.out");
  EXPECT_EQ(version.wait_exit(15), 0) << version.err();
  EXPECT_TRUE(version.out().starts_with("korvelta-server ")) << version.out();
  EXPECT_EQ(version.err(), "");
}

TEST_F(Installed, BridgeAnswersHelp) {
  ASSERT_TRUE(install("runtime"));
  Child bridge((prefix() / "korvelta-rc-bridge").string(), {"--help"}, env_.env({}),
               env_.root() / "bridge.out");
  EXPECT_EQ(bridge.wait_exit(15), 0) << bridge.err();
  EXPECT_NE(bridge.out().find("--ipc"), std::string::npos) << bridge.out();
}

// The tools are a component of their own, in tools/: each runs from there and tells its usage
// (acc-probe, the diagnostic, has no --help and prints its usage for an unknown argument).
TEST_F(Installed, ToolsComponentRunsFromItsFolder) {
  ASSERT_TRUE(install("tools"));
  EXPECT_FALSE(fs::exists(prefix() / "korvelta-server"));
  EXPECT_FALSE(fs::exists(prefix() / "web"));
  for (const char* tool : {"fake-acc", "fake-lmu", "shm-writer", "fake-site", "acc-probe"}) {
    Child t((prefix() / "tools" / tool).string(), {"--help"}, env_.env({}),
            env_.root() / (std::string(tool) + ".out"));
    std::optional<int> rc = t.wait_exit(15);
    const std::string said = t.out() + t.err();
    if (std::string_view(tool) != "acc-probe") {
      EXPECT_EQ(rc, 0) << tool << ": " << said;
    }
    EXPECT_NE(said.find(std::string("usage: ") + tool), std::string::npos) << tool << ": " << said;
  }
}

}  // namespace
