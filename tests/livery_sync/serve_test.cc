// The --serve HTTP service over a real loopback socket: the Host and key checks, the files of
// the ui folder with the shim, and operation calls with their bodies.

#include "livery_sync/app/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "livery_sync/engine/texts.h"
#include "tests/e2e/http_harness.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"

using namespace livery;
namespace fs = std::filesystem;
using kvhttp::request;
using kvtest::put;

namespace {

// Sixteen characters long, and ShortKeyRefused shows that start() turns down a key of fifteen, so
// shortening this one would make SetUp fail for every test of the fixture.
const std::string KEY = "0123456789abcdef";

// Members are destroyed in reverse order, so the service goes before the Api it was built on, and
// the temporary folder goes last. Keep that order when adding members.
class Serve : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  fs::path ui = dir / "ui";
  std::unique_ptr<Api> api;
  std::unique_ptr<Service> service;
  int port = 0;

  void SetUp() override {
    set_lang("ru");
    // The second <head> is there on purpose: it lets a test see that only the first one gets the
    // script tag.
    put(ui / "index.html", "<html><head><title>x</title></head><head></html>");
    put(ui / "app.js", "console.log(1)");
    put(ui / "mock.js", "mock");
    put(ui / "img" / "logo.png", "png");
    // Lies beside the ui folder, not in it. The path and link cases below aim at this file, and
    // serving it would show up as a 200.
    put(dir / "config.json", "secret settings");
    Api::Options o;
    o.data_dir = dir / "data";
    o.secrets = base::platform::SecretStore(dir / "keys");
    api = std::make_unique<Api>(std::move(o));
    api->set_embedded_(true);
    service = std::make_unique<Service>(*api, Service::Options{ui, KEY, 0});
    // A fatal failure in SetUp makes gtest skip the test body, so no test sends requests to a port
    // that was never opened.
    ASSERT_TRUE(service->start());
    port = service->port();
  }
  // Passing fields replaces the default list as a whole, key included. A caller that wants another
  // header with a valid key must repeat the key, and an empty list sends none.
  kvhttp::Reply post(const std::string& target, const std::string& body,
                     kvhttp::Fields fields = {{"X-KV-Key", KEY}}) {
    return request(port, "POST", target, body, fields);
  }
};

}  // namespace

TEST(ServeParts, MimeShimAndPortLine) {
  EXPECT_EQ(mime_type("app.js"), "text/javascript; charset=utf-8");
  // The extension is matched without regard to case.
  EXPECT_EQ(mime_type("INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("a.png"), "image/png");
  EXPECT_EQ(mime_type("a.unknown"), "application/octet-stream");
  EXPECT_EQ(mime_type("noname"), "application/octet-stream");
  EXPECT_EQ(mime_type("a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("a.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(mime_type("a.json"), "application/json");
  // The tag goes right after the first <head> only, and a text without a lower-case <head> comes
  // back unchanged.
  EXPECT_EQ(inject_shim("<head><head>"), "<head><script src=\"serve-shim.js\"></script><head>");
  EXPECT_EQ(inject_shim("<HEAD>"), "<HEAD>");
  EXPECT_EQ(port_line(8080), R"({"port": 8080})");
}

TEST_F(Serve, ShortKeyRefused) {
  Service s(*api, Service::Options{ui, "0123456789abcde", 0});
  EXPECT_FALSE(s.start());
}

TEST_F(Serve, FilesOnlyInsideUiWithTheShim) {
  auto r = request(port, "GET", "/index.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "<html><head><script src=\"serve-shim.js\"></script><title>x</title></head><head></html>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(request(port, "GET", "/").body, r.body);
  // The query and the fragment are cut off before the file is looked up.
  r = request(port, "GET", "/app.js?v=3#x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(request(port, "GET", "//img/logo.png").body, "png");
  EXPECT_NE(request(port, "GET", "/serve-shim.js").body.find("kvBridge"), std::string::npos);
  // The link's own path is inside ui and only its target is outside, so a check of the path text
  // alone would serve it.
  fs::create_symlink(dir / "config.json", ui / "link.json");
  // A 404 here does not just mean a missing file: mock.js exists in ui but is withheld, /img is a
  // folder, and the dotted paths lead to the existing config.json, once with the dots
  // percent-encoded.
  for (const char* bad : {"/mock.js", "/../config.json", "/img/../../config.json", "/img",
                          "/missing.js", "/link.json", "/%2e%2e/config.json"}) {
    r = request(port, "GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "") << bad;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << bad;
    EXPECT_EQ(r.header("content-length"), "0") << bad;
    EXPECT_EQ(r.header("cache-control"), "no-store") << bad;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << bad;
  }
  EXPECT_EQ(
      request(port, "GET", "/app.js", "", {{"Host", "localhost:" + std::to_string(port)}}).status,
      403);
  EXPECT_EQ(request(port, "GET", "/app.js", "", {{"Host", ""}}).status, 403);
  EXPECT_EQ(request(port, "PUT", "/app.js").status, 501);
}

TEST_F(Serve, OperationsNeedHostKeyNameAndList) {
  auto r = post("/api/get_sync", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(r.json()["seq"], 0);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

  struct Case {
    std::string target, body;
    kvhttp::Fields fields;
    int status;
    std::string reply;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The rows also fix the order of the checks. An unknown operation without a key answers 403
  // "key", not 404, so a caller without the key cannot learn which names exist. Only then comes
  // the name (404), and last the body (400), which must be a JSON list in valid UTF-8: an object,
  // a cut-off list and a stray 0xff byte all fail.
  const std::vector<Case> cases = {
      {"/api/no_such", "", {}, 403, R"({"ok":false,"error":"key"})"},
      {"/api/get_sync", "", {{"X-KV-Key", KEY + "x"}}, 403, R"({"ok":false,"error":"key"})"},
      {"/api/get_sync",
       "",
       {{"X-KV-Key", KEY}, {"Host", "localhost:" + std::to_string(port)}},
       403,
       R"({"ok":false,"error":"key"})"},
      {"/api/_shutdown", "", {{"X-KV-Key", KEY}}, 404, R"({"ok":false,"error":"method"})"},
      {"/api/", "", {{"X-KV-Key", KEY}}, 404, R"({"ok":false,"error":"method"})"},
      {"/get_sync", "", {{"X-KV-Key", KEY}}, 404, R"({"ok":false,"error":"method"})"},
      {"/api/get_sync", "{}", {{"X-KV-Key", KEY}}, 400, R"({"ok":false,"error":"args"})"},
      {"/api/get_sync", "[1", {{"X-KV-Key", KEY}}, 400, R"({"ok":false,"error":"args"})"},
      {"/api/get_sync", "[\"\xff\"]", {{"X-KV-Key", KEY}}, 400, R"({"ok":false,"error":"args"})"},
  };
  for (const Case& c : cases) {
    r = post(c.target, c.body, c.fields);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
  }
  // An operation that fails inside still answers 200, and the failure is told by the code in the
  // body. The query is ignored here as it is for files.
  r = post("/api/remove?x=1", R"(["a","b"])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["code"], "internal");
  r = post("/api/check_name", R"(["KV_Новая"])");
  EXPECT_EQ(r.json()["valid"], false);
  EXPECT_NE(r.body.find("латиница"), std::string::npos);  // non-ASCII as it is

  // A body of exactly the limit is read; one byte more is refused by its length, unread.
  r = post("/api/get_sync", "[" + std::string(1'000'000 - 2, ' ') + "]");
  // The body is "[" plus 999,998 spaces plus "]", exactly 1,000,000 bytes. Blanks inside an empty
  // list are valid JSON, so it counts as a call without arguments.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  // Sent raw because the declared length of 1,000,001 has no body behind it. A server that tried
  // to read the body first would wait for bytes that never come.
  r = kvhttp::exchange(port, "POST /api/get_sync HTTP/1.0\r\nHost: " + host +
                                 "\r\nX-KV-Key: " + KEY + "\r\nContent-Length: 1000001\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"args"})");
}
