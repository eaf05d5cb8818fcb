// The real fake-site program: its help text, and a catalogue served from a folder with a wrong
// digest knob, read by the real site client; it ends with status 0 on SIGTERM.
#include <gtest/gtest.h>

#include <sstream>

#include "livery_sync/engine/api.h"
#include "tests/e2e/http_harness.h"
#include "tests/temp_dir.h"

using namespace kvhttp;

namespace {
const std::string FAKE_SITE = KV_BINARY_DIR "/tools/fake-site";
}

TEST(FakeSiteProgram, HelpNamesTheEndpointsAndKnobs) {
  kvtest::TempDir dir;
  Child child(FAKE_SITE, {"--help"}, {}, dir / "out.txt");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 0);
  for (const char* word : {"/api/liveries", "/api/app/link/poll", "--wrong-digest", "--oversize",
                           "--slow-ms", "--taken", "/api/overlay/pilots", "/api/live/push",
                           "--roster", "--penalties", "--flag", "--live-key", "--avatar"})
    EXPECT_NE(child.out().find(word), std::string::npos) << word;

  // Status 2 marks a command line the program cannot use; the last test expects the same status
  // for a roster file it cannot parse.
  Child bad(FAKE_SITE, {"--no-such-option"}, {}, dir / "bad.txt");
  EXPECT_EQ(bad.wait_exit(), 2);
}

TEST(FakeSiteProgram, ServesALiveryFolderToTheSiteClient) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "KV_Demo");
  // Three bytes of text are enough here: the test looks at the folder name and the digests, and
  // decodes no image.
  ASSERT_TRUE(base::write_file_atomic(dir / "KV_Demo" / "decals.png", "png"));
  Child child(FAKE_SITE, {"--port", "0", "--livery", (dir / "KV_Demo").string(), "--wrong-digest"},
              {}, dir / "out.txt");
  ASSERT_TRUE(child.started());
  std::string base_url;
  // With --port 0 the address is known only from the program's output. The newline must have
  // arrived too, because a read may catch the line half written and would then cut the port short.
  // 13 is the length of "listening on ".
  ASSERT_TRUE(wait_until([&] {
    const std::string out = child.out();
    const auto at = out.find("listening on ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    base_url = out.substr(at + 13, out.find('\n', at) - at - 13);
    return true;
  })) << child.err();

  livery::Client client(base_url);
  auto list = client.liveries();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].folder, "KV_Demo");
  std::ostringstream out;
  auto dl = client.download((*list)[0].url, out, nullptr, nullptr);
  ASSERT_TRUE(dl) << dl.error().message;
  // The download reports the same sha256 as the catalogue, so comparing these two values does not
  // reveal the wrong digest. It has to come out of digest_mismatch, whose non-empty text means
  // that the download does not match.
  EXPECT_EQ(dl->sha256, (*list)[0].sha256);
  EXPECT_FALSE(livery::digest_mismatch(*dl, (*list)[0].sha256).empty());

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(FakeSiteProgram, ServesTheServersRoutesFromScriptedFiles) {
  kvtest::TempDir dir;
  ASSERT_TRUE(
      base::write_file_atomic(dir / "roster.json", R"({"pilots":[{"id":7}],"entries":[]})"));
  ASSERT_TRUE(base::write_file_atomic(dir / "flag.json", R"({"flag":"sc","next":null})"));
  ASSERT_TRUE(base::write_file_atomic(dir / "a.png", "\x89PNG a"));
  Child child(FAKE_SITE,
              {"--port", "0", "--roster", (dir / "roster.json").string(), "--flag",
               (dir / "flag.json").string(), "--live-key", "k-1", "--avatar",
               "7.png=" + (dir / "a.png").string()},
              {}, dir / "out.txt");
  ASSERT_TRUE(child.started());
  int port = 0;
  // 30 is the length of the whole prefix up to the colon before the port, and stoi stops at the
  // first character after the digits. The wait goes on until the "avatar " line is printed as
  // well, so the requests below start after that output.
  ASSERT_TRUE(wait_until([&] {
    const std::string out = child.out();
    const auto at = out.find("listening on http://127.0.0.1:");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    port = std::stoi(out.substr(at + 30));
    return out.find("avatar ") != std::string::npos;
  })) << child.err();

  EXPECT_EQ(request(port, "GET", "/api/overlay/pilots?game=acc").json()["pilots"][0]["id"], 7);
  EXPECT_EQ(request(port, "GET", "/api/live/flag").json()["flag"], "sc");
  // The answer to a push carries the flag from the same scripted file as the GET route above; with
  // another key the push is refused.
  EXPECT_EQ(request(port, "POST", "/api/live/push", "{}", {{"X-Live-Key", "k-1"}}).json()["flag"],
            "sc");
  EXPECT_EQ(request(port, "POST", "/api/live/push", "{}", {{"X-Live-Key", "other"}}).status, 403);
  const Reply av = request(port, "GET", "/avatars/7.png");
  EXPECT_EQ(av.body, "\x89PNG a");

  // The PNG from above serves as the broken roster. Port 0 keeps this second program from
  // competing for the port of the first, which is still running.
  Child bad(FAKE_SITE, {"--port", "0", "--roster", (dir / "a.png").string()}, {}, dir / "bad.txt");
  EXPECT_EQ(bad.wait_exit(), 2) << "a roster that is not JSON";
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}
