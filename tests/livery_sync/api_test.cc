/*
 * Runs the site client against a local FakeSite and checks both ends of an exchange: what the call
 * returned and what the site received. A test adds liveries or arranges answers, calls the client,
 * then reads the recorded requests. Failures arrive as an ApiError whose kind tells sign-in and
 * cancel apart from the rest, and whose status is 0 when no HTTP status explains the failure. The
 * site has to be started before its address is used. The interface language is process-wide, so
 * the fixture sets it before each test and again afterwards. Version comparison and the request
 * JSON format are checked without the site.
 */
#include "livery_sync/engine/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "livery_sync/engine/texts.h"
#include "tools/lib/fake_site.h"

using namespace livery;
using tools::fake_site::FakeSite;

namespace {

// GoogleTest builds a new fixture for each test, so the liveries, recorded requests and arranged
// answers of one test do not reach the next.
class SiteClient : public ::testing::Test {
 protected:
  // Expected messages below are the Russian texts, so the language is fixed first. start() must
  // run before client(), which reads the site's address.
  SiteClient() {
    set_lang("ru");
    site.start();
  }
  ~SiteClient() override { set_lang("ru"); }

  // The trailing slash is deliberate: Client has to drop it, or the request targets compared below
  // would begin with two slashes.
  Client client(const std::string& token = "tok-fake-1", const std::string& lang = "ru") {
    return Client(site.base_url() + "/", token, lang);
  }
  // Returns the id the site assigned. The default author 1 is somebody else: the token tok-fake-1
  // belongs to user 7, so tests pass 7 for a livery of the user's own.
  int64_t add(const std::string& folder, int64_t author = 1,
              std::vector<std::pair<std::string, std::string>> members = {
                  {"decals.png", "png-bytes"}, {"decals.json", "{}"}}) {
    tools::fake_site::Livery l;
    l.folder = folder;
    l.title = folder + " title";
    l.author_id = author;
    l.members = std::move(members);
    return site.add_livery(l);
  }

  FakeSite site;
};

}  // namespace

TEST_F(SiteClient, CatalogueAndHeaders) {
  const int64_t theirs = add("KV_Theirs");
  const int64_t mine = add("KV_Mine", 7);
  Client c = client("tok-fake-1", "en");
  auto all = c.liveries();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  const LiveryEntry& e = (*all)[0];
  EXPECT_EQ(e.id, theirs);
  EXPECT_EQ(e.folder, "KV_Theirs");
  ASSERT_TRUE(e.author);
  EXPECT_EQ(e.author_id(), 1);
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(e.files[0].path, "decals.png");
  // The size of "png-bytes", the default content that add() gives to decals.png.
  EXPECT_EQ(e.files[0].size, 9);
  EXPECT_EQ(e.files[0].sha256, base::sha256_hex("png-bytes"));
  // Writes, reads and writes again: a field that to_json emits but from_json ignores would differ
  // the second time.
  EXPECT_EQ(e.to_json(), LiveryEntry::from_json(e.to_json()).to_json());

  // The site is asked by path alone, while target keeps the query, so the query can be checked
  // separately.
  auto req = site.last("/api/liveries");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/api/liveries?game=acc");
  EXPECT_EQ(req->header("User-Agent"), "KORVELTA-Livery-Sync/1.1.0 (Windows)");
  EXPECT_EQ(req->header("Accept"), "application/json");
  EXPECT_EQ(req->header("Accept-Language"), "en");
  EXPECT_EQ(req->header("Authorization"), "");  // the whole catalogue needs no token

  // The arguments are the game, races and mine. Asking for one's own liveries depends on who asks,
  // so unlike the whole catalogue this request carries the token.
  auto own = c.liveries("acc", false, true);
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].id, mine);
  EXPECT_EQ(site.last("/api/liveries")->header("Authorization"), "Bearer tok-fake-1");
  EXPECT_EQ(site.last("/api/liveries")->target, "/api/liveries?game=acc&mine=1");
}

// Each request of the site's API: its method, address, whether it carries the token, its body.
TEST_F(SiteClient, EveryRouteWithItsMethodAndToken) {
  const int64_t mine = add("KV_Mine", 7);
  Client c = client();
  struct Case {
    const char* what;
    // Wrapping each call as a function returning bool lets calls with different result types share
    // one table. The loop ignores the result, because the check is about what was sent.
    std::function<bool()> call;
    const char* method;
    std::string target;
    bool token;
    const char* body;
  } cases[] = {
      {"link_start", [&] { return c.link_start("pc").ok(); }, "POST", "/api/app/link", false,
       "{\"name\": \"pc\"}"},
      {"link_poll", [&] { return c.link_poll("dev").ok(); }, "POST", "/api/app/link/poll", false,
       "{\"device\": \"dev\"}"},
      {"me", [&] { return c.me().ok(); }, "GET", "/api/app/me", true, ""},
      {"version", [&] { return c.version().ok(); }, "GET", "/api/app/version", false, ""},
      {"catalogue", [&] { return c.liveries().ok(); }, "GET", "/api/liveries?game=acc", false, ""},
      {"races", [&] { return c.liveries("acc", true).ok(); }, "GET",
       "/api/liveries?game=acc&races=1", true, ""},
      {"mine", [&] { return c.liveries("acc", false, true).ok(); }, "GET",
       "/api/liveries?game=acc&mine=1", true, ""},
      {"races and mine", [&] { return c.liveries("acc", true, true).ok(); }, "GET",
       "/api/liveries?game=acc&races=1&mine=1", true, ""},
      {"delete", [&] { return c.delete_livery(mine).ok(); }, "DELETE",
       "/api/liveries/" + std::to_string(mine), true, ""},
      {"logout", [&] { return c.logout().ok(); }, "POST", "/api/app/logout", true, "{}"},
  };
  for (const auto& k : cases) {
    const std::size_t before = site.requests().size();
    k.call();
    const auto all = site.requests();
    // Exactly one more request: a retry or an extra call made along the way would fail here.
    ASSERT_EQ(all.size(), before + 1) << k.what;
    const auto& req = all.back();
    EXPECT_EQ(req.method, k.method) << k.what;
    EXPECT_EQ(req.target, k.target) << k.what;
    // The client holds a token in every row, so the empty header shows that the token is left out
    // by choice on the public routes.
    EXPECT_EQ(req.header("Authorization"), k.token ? "Bearer tok-fake-1" : "") << k.what;
    EXPECT_EQ(req.header("Accept"), "application/json") << k.what;
    EXPECT_EQ(req.header("Accept-Language"), "ru") << k.what;
    EXPECT_EQ(req.header("User-Agent"), "KORVELTA-Livery-Sync/1.1.0 (Windows)") << k.what;
    EXPECT_EQ(req.body, k.body) << k.what;
    // Only requests with a body are checked for a content type. Logout is among them, as it sends
    // an empty object.
    if (*k.body != '\0') {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << k.what;
    }
  }
}

TEST_F(SiteClient, TokenRequestsWithoutTokenFailBeforeSending) {
  Client c = client("");
  auto r = c.liveries("acc", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_auth());
  // No answer came from the site; the client fills in 401 itself, so callers handle a missing
  // token and a refused one in the same way.
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, "Вход устарел — войди снова");
  // The token is checked before anything is sent, so it does not matter that "zip" is not an
  // archive.
  EXPECT_FALSE(c.upload("zip", "KV_A", "", "", std::nullopt, "acc", nullptr, nullptr));
  EXPECT_FALSE(c.me());
  EXPECT_TRUE(site.requests().empty());
  // A token the site refuses is an auth failure too.
  auto refused = client("stale").me();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_auth());
}

TEST_F(SiteClient, FailuresBecomeMessagesForTheUser) {
  // A 401 always gets the client's own sign-in message, and the site's text is not shown. For
  // other failures "error" wins over "detail", and without a JSON body the standard phrase for the
  // status is used.
  site.set_answer("GET", "/a401", 401, "application/json", "{\"error\": \"site text\"}");
  site.set_answer("GET", "/a500", 500, "application/json", "{\"detail\": \"boom\"}");
  site.set_answer("GET", "/a503", 503, "text/html", "<html>down</html>");
  site.set_answer("GET", "/empty", 200, "application/json", "");
  site.set_answer("GET", "/html", 200, "text/html", "<html>hi</html>");
  site.set_answer("GET", "/both", 400, "application/json",
                  "{\"error\": \"from error\", \"detail\": \"from detail\"}");
  // The row for /empty is the only success: an empty body with status 200 counts as an empty
  // object. A body that is not JSON is a failure even with status 200, and the error keeps that
  // 200.
  struct Case {
    const char* path;
    bool ok;
    int status;
    ApiError::Kind kind;
    std::string message;
  } cases[] = {
      {"/a401", false, 401, ApiError::Kind::auth, "Вход устарел — войди снова"},
      {"/a500", false, 500, ApiError::Kind::api, "boom"},
      {"/a503", false, 503, ApiError::Kind::api, "Service Unavailable"},
      {"/empty", true, 0, ApiError::Kind::api, ""},
      {"/html", false, 200, ApiError::Kind::api, "Сайт ответил ошибкой 200: не JSON"},
      {"/both", false, 400, ApiError::Kind::api, "from error"},
  };
  Client c = client();
  for (const auto& k : cases) {
    auto r = c.request_json("GET", k.path);
    ASSERT_EQ(r.ok(), k.ok) << k.path;
    // Status, kind and message mean nothing in a successful row, so it is done once the value is
    // compared.
    if (k.ok) {
      EXPECT_EQ(*r, ojson::object()) << k.path;
      continue;
    }
    EXPECT_EQ(r.error().status, k.status) << k.path;
    EXPECT_EQ(r.error().kind, k.kind) << k.path;
    EXPECT_EQ(r.error().message, k.message) << k.path;
  }
  // The parsed body stays available in data, so a caller can read more than the message.
  auto with_data = c.request_json("GET", "/a500");
  EXPECT_EQ(with_data.error().data, ojson({{"detail", "boom"}}));

  // No answer at all: a closed port.
  const std::string base = site.base_url();
  // The address is read before the site stops, so the new client connects to a port where nobody
  // listens any more.
  site.stop();
  auto gone = Client(base).version();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 0);
  // rfind at position 0 tests for a prefix; what follows it is left open because that text may
  // vary from system to system.
  EXPECT_EQ(gone.error().message.rfind("Нет связи с сайтом: ", 0), 0u) << gone.error().message;
}

TEST_F(SiteClient, AddressesKeepTheBasePath) {
  Client c("https://example.org/sub/");
  EXPECT_EQ(c.base(), "https://example.org/sub");
  EXPECT_EQ(c.url("/api/app/me"), "https://example.org/sub/api/app/me");
  EXPECT_EQ(c.url("api/liveries?game=acc"), "https://example.org/sub/api/liveries?game=acc");
  // A reference that starts with two slashes usually names another host. Here the leading slashes
  // are dropped and the rest stays under the base, so such a path cannot move a request to another
  // site.
  EXPECT_EQ(c.url("//evil.example/x"), "https://example.org/sub/evil.example/x");
  // A full address is used unchanged, so an archive may be served from another host.
  EXPECT_EQ(c.url("http://cdn.example/a.zip"), "http://cdn.example/a.zip");
}

TEST_F(SiteClient, DownloadStreamsHashesAndReportsProgress) {
  const int64_t id = add("KV_Dl");
  const ojson entry = site.entry(id);
  std::ostringstream out;
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The empty token shows that a download needs no sign-in. The body goes to the stream while its
  // size and hash are computed.
  auto r = client("").download(
      entry["url"].get<std::string>(), out,
      [&](int64_t n, int64_t total) { progress.emplace_back(n, total); }, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  const int64_t size = entry["size"].get<int64_t>();
  EXPECT_EQ(r->bytes, size);
  EXPECT_EQ(r->sha256, entry["sha256"].get<std::string>());
  EXPECT_EQ(r->announced, r->sha256);  // trimmed and lowered
  EXPECT_EQ(out.str().size(), static_cast<std::size_t>(size));
  ASSERT_FALSE(progress.empty());
  // The last report has both numbers equal to the full size, so a progress bar reaches its end.
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  // digest_mismatch returns the message to show, and an empty string when the digests agree.
  EXPECT_EQ(digest_mismatch(*r, entry["sha256"].get<std::string>()), "");
  EXPECT_EQ(site.last("/files/" + std::to_string(id) + ".zip")->header("Accept"),
            "application/zip, */*");

  site.set_wrong_digest(true);
  std::ostringstream again;
  auto wrong = client().download(entry["url"].get<std::string>(), again, nullptr, nullptr);
  // A wrong announced digest does not fail the download itself. The caller has to pass the result
  // to digest_mismatch before using the archive.
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->announced, wrong->sha256);
  EXPECT_EQ(digest_mismatch(*wrong, entry["sha256"].get<std::string>()),
            "Архив пришёл повреждённым (sha256 не совпал) — попробуй ещё раз");
  EXPECT_EQ(digest_mismatch(Download{"aa", 1, ""}, "BB"), t("sha_mismatch"));

  std::ostringstream none;
  auto bad = client().download("ftp://example.org/a.zip", none, nullptr, nullptr);
  ASSERT_FALSE(bad);
  // An address with an unsupported scheme is reported with the same opening words as a lost
  // connection.
  EXPECT_EQ(bad.error().message, "Нет связи с сайтом: bad url");
}

// The limit is inclusive: a body of exactly MAX_DOWNLOAD bytes passes, and one byte more fails.
TEST_F(SiteClient, DownloadSizeLimitIsExact) {
  const int64_t id = add("KV_Big");
  const std::string url = site.entry(id)["url"].get<std::string>();
  site.set_oversize(MAX_DOWNLOAD);
  std::ostringstream exact;
  // The last argument does not cap the transfer: all MAX_DOWNLOAD bytes still arrive.
  auto ok = client().download(url, exact, nullptr, nullptr, 123);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->bytes, MAX_DOWNLOAD);

  site.set_oversize(MAX_DOWNLOAD + 1);
  std::ostringstream over;
  auto big = client().download(url, over, nullptr, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status, 0);
  EXPECT_EQ(big.error().message, "Архив слишком большой");
  // The stream may hold part of the archive after this failure, though never more than the limit,
  // so the caller has to discard what was written.
  EXPECT_LE(static_cast<int64_t>(over.str().size()), MAX_DOWNLOAD);
}

TEST_F(SiteClient, DownloadCancelStopsAtTheNextPiece) {
  const int64_t id = add("KV_Slow", 1, {{"decals.png", std::string(400000, 'x')}});
  site.set_oversize(4 * 1024 * 1024);
  site.set_slow_body(200);
  // Atomic because the flag is meant to be set while a transfer runs, possibly from another
  // thread. Here the progress callback sets it at the first piece.
  std::atomic<bool> cancel{false};
  std::ostringstream out;
  int64_t seen = 0;
  auto r = client().download(
      site.entry(id)["url"].get<std::string>(), out,
      [&](int64_t n, int64_t) {
        seen = n;
        cancel = true;
      },
      &cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // The last report is below the 4 MiB body size, so the transfer stopped early and was not merely
  // marked as cancelled at its end.
  EXPECT_LT(seen, 4 * 1024 * 1024);
}

TEST_F(SiteClient, UploadSendsTheFormWithProgress) {
  // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the archive
  // stays near 300000 bytes and has to go out in several pieces.
  std::mt19937 rng(5);
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  const std::string zip = tools::fake_site::build_zip({{"decals.png", noise}});
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The title is empty and the preview's name holds a quote and an upper-case extension. The quote
  // would end the quoted file name in the part's header, so it has to be removed, giving SHOT.PNG;
  // the extension is matched without case to find image/png.
  auto r = client().upload(
      zip, "KV_Up", "", "BMW M4 GT3", Preview{"SH\"OT.PNG", "png"}, "acc",
      [&](int64_t n, int64_t total) { progress.emplace_back(n, total); }, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["livery"]["folder"], "KV_Up");
  // 300000 bytes divided by 65536 is about 4.6, so at least five pieces are needed.
  ASSERT_GE(progress.size(), 5u);  // pieces of at most 64 KiB
  const int64_t total = progress.back().second;
  EXPECT_EQ(progress.back().first, total);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i].first - progress[i - 1].first, static_cast<int64_t>(CHUNK));
    // Strictly rising, so no piece is reported twice.
    EXPECT_GT(progress[i].first, progress[i - 1].first);
  }
  const auto req = site.last("/api/liveries");
  // The total in the progress reports is the whole form, with boundaries and text fields, and not
  // the archive alone.
  EXPECT_EQ(static_cast<int64_t>(req->body.size()), total);
  EXPECT_EQ(req->header("Content-Type").rfind("multipart/form-data; boundary=----KVLiverySync", 0),
            0u);
  const auto parts = site.last_upload();
  ASSERT_EQ(parts.size(), 6u);
  const char* names[] = {"game", "folder", "title", "car_name", "file", "preview"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(parts[i].name, names[i]);
  EXPECT_EQ(parts[0].value, "acc");
  EXPECT_EQ(parts[2].value, "KV_Up");  // an empty title is the folder
  EXPECT_EQ(parts[4].file_name, "KV_Up.zip");
  EXPECT_EQ(parts[4].content_type, "application/zip");
  // The random archive can contain any byte, zeros and line breaks included, and must come out of
  // the form unchanged.
  EXPECT_EQ(parts[4].value, zip);
  EXPECT_EQ(parts[5].file_name, "SHOT.PNG");
  EXPECT_EQ(parts[5].content_type, "image/png");

  // Calls the form builder directly with the short boundary "B", so the exact bytes can be
  // compared.
  const std::string jpeg =
      multipart_body("B", "z", "KV_X", "t", "", Preview{"shot.jpeg", "j"}, "acc");
  EXPECT_NE(jpeg.find("filename=\"shot.jpeg\"\r\nContent-Type: image/jpeg\r\n"), std::string::npos);
  // The closing boundary is two hyphens, B, two hyphens and CR LF: seven characters.
  EXPECT_EQ(jpeg.substr(jpeg.size() - 7), "--B--\r\n");
}

TEST_F(SiteClient, UploadRefusalsAndCancel) {
  site.take_folder("KV_Taken");
  const std::string zip = tools::fake_site::build_zip({{"decals.png", "p"}});
  auto taken = client().upload(zip, "KV_Taken", "t", "", std::nullopt, "acc", nullptr, nullptr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().status, 409);
  // The site's "taken" flag reaches the caller through data, which tells a used folder name from
  // other refusals without reading the message.
  EXPECT_EQ(taken.error().data["taken"], true);

  auto bad = client().upload("not a zip", "KV_Bad", "t", "", std::nullopt, "acc", nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "not a zip archive");

  std::atomic<bool> cancel{false};
  // A run of one letter can compress to very little, so 1 MiB is appended after the archive. That
  // alone is 16 pieces of 64 KiB, leaving plenty to send after the first report sets the flag.
  const std::string big = tools::fake_site::build_zip({{"decals.png", std::string(1 << 20, 'q')}});
  auto r = client().upload(
      big + std::string(1 << 20, 'r'), "KV_C", "t", "", std::nullopt, "acc",
      [&](int64_t, int64_t) { cancel = true; }, &cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST_F(SiteClient, DeleteOwnLiveriesOnly) {
  const int64_t mine = add("KV_Mine", 7);
  const int64_t theirs = add("KV_Theirs", 1);
  EXPECT_TRUE(client().delete_livery(mine));
  // The fake site's entry compares equal to a JSON null once the livery is gone.
  EXPECT_EQ(site.entry(mine), nullptr);
  EXPECT_EQ(site.last("/api/liveries/" + std::to_string(mine))->method, "DELETE");
  // The call is given nothing but an id, so ownership is judged by the site, whose 403 comes back
  // as the status.
  auto r = client().delete_livery(theirs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 403);
}

TEST_F(SiteClient, RedirectsNeverCarryTheTokenToAnotherHost) {
  // A second site on its own port stands for the other host and records what reaches it.
  FakeSite other;
  other.start();
  // Same origin: followed with the token.
  site.set_redirect("/old/me", site.base_url() + "/api/app/me");
  // The last argument asks for the token to be sent, and the nullopt before it means no body.
  auto same = client().request_json("GET", "/old/me", std::nullopt, true);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(site.last("/api/app/me")->header("Authorization"), "Bearer tok-fake-1");

  // Another port on the same machine is another origin: followed without the token, so the
  // other host refuses it.
  site.set_redirect("/api/app/me", other.base_url() + "/api/app/me");
  auto moved = client().me();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is_auth());
  // The request did arrive, so the refusal above came from the other site and the missing token
  // was not caught before sending.
  ASSERT_TRUE(other.last("/api/app/me"));
  EXPECT_EQ(other.last("/api/app/me")->header("Authorization"), "");
  // Only the token is dropped on the way; the other site still sees which program is asking.
  EXPECT_EQ(other.last("/api/app/me")->header("User-Agent"), USER_AGENT);

  // Only GET requests follow redirects.
  site.set_redirect("/api/app/link", other.base_url() + "/api/app/link");
  auto post = client().link_start("pc");
  ASSERT_FALSE(post);
  // The redirect itself is returned as a failure with its 302, and the check below shows that
  // nothing was sent on to the other site.
  EXPECT_EQ(post.error().status, 302);
  EXPECT_FALSE(other.last("/api/app/link"));
}

// A leading v in either case and outer spaces are dropped. A part gives its leading digits, so
// "10-rc2" is 10, and a part without digits, like "x", is 0. Empty text becomes a single 0.
TEST(Versions, NumericPartsCompareAsNumbers) {
  EXPECT_EQ(version_tuple("V1.2.3"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(version_tuple(" v1.10-rc2 "), (std::vector<int64_t>{1, 10}));
  EXPECT_EQ(version_tuple(""), (std::vector<int64_t>{0}));
  EXPECT_EQ(version_tuple("1.x.3"), (std::vector<int64_t>{1, 0, 3}));
  // Missing parts count as zero, so 1.1 and 1.1.0 are equal and neither is newer. Parts compare as
  // numbers: 1.10 is above 1.9 because 10 is above 9, although as text it would sort below. A
  // suffix such as rc2 has no effect.
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {{"V1.2", "1.1.9", true}, {"1.1.0", "1.1", false},      {"1.1", "1.1.0", false},
               {"1.10", "1.9", true},   {"1.2.3", "1.10-rc2", false}, {"1.10-rc2", "1.2.3", true},
               {"2", "1.99.99", true},  {"", "0.0.1", false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST_F(SiteClient, VersionCheck) {
  auto v = client().version();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["version"], "1.1.0");
  // The version the fake site offers must not be newer than VERSION, so a program that is up to
  // date gets no update notice.
  EXPECT_FALSE(is_newer((*v)["version"].get<std::string>(), VERSION));
}

TEST(RequestJson, SiteForm) {
  EXPECT_EQ(dump_request_json(ojson{{"name", "Livery Sync · ПК"}, {"n", {1, 2.5, true, nullptr}}}),
            "{\"name\": \"Livery Sync \\u00b7 \\u041f\\u041a\", \"n\": [1, 2.5, true, null]}");
}
