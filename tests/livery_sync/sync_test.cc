// The registry, the plan and the staging of one livery.

#include "livery_sync/engine/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/file.h"
#include "base/sha256.h"
#include "tests/livery_sync/tree.h"
#include "tests/temp_dir.h"
#include "tools/lib/fake_site.h"

using namespace livery;
namespace fs = std::filesystem;
using kvtest::get;
using kvtest::listing;
using kvtest::put;
using Members = std::vector<std::pair<std::string, std::string>>;

namespace {

// Checks the livery sync engine against real files in temporary folders. The registry tests change
// a Registry, save it and load the same path with a new one, so the file is judged as well as
// memory. The plan test runs a table of cases through plan_livery, each with its own folder and
// registry. The staging tests write an archive and let stage_zip either refuse it, leaving the
// destination as it was, or return a stage whose commit puts the files in place. The helper below
// computes size and digest from the bytes a test names, so a catalogue entry matches the disk
// exactly when the contents do.
LiveryFile file_of(const std::string& name, const std::string& bytes) {
  return LiveryFile{name, static_cast<int64_t>(bytes.size()), base::sha256_hex(bytes)};
}

// A stored-only archive whose directory declares the given sizes whatever the members hold:
// the checks read the declared sizes before any content.
std::string declared_zip(const std::vector<std::pair<std::string, uint32_t>>& members) {
  // Writes the low byte first, as zip requires. Through u32, 0x04034b50 becomes 0x4b50 and then
  // 0x0403, which gives the bytes "PK\x03\x04".
  auto u16 = [](std::string& o, uint32_t v) {
    o.push_back(static_cast<char>(v & 0xFF));
    o.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xFFFF);
    u16(o, v >> 16);
  };
  // Both parts grow in one pass because each directory record needs the offset of its local
  // header. The directory is appended to the archive only after the last member.
  std::string out, cd;
  for (const auto& [name, size] : members) {
    // Must be read before the header is written. With decals.png first, that member has offset 0
    // and the next one 30 + 10 = 40: a fixed header of 30 bytes plus the name.
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) u16(out, v);  // version, flags, method, time, date
    u32(out, 0);                                           // crc
    // Zero stored bytes, so the next header follows the name directly and an archive that declares
    // 250 MiB stays tiny on disk.
    u32(out, 0);                                           // compressed size
    u32(out, size);
    u16(out, static_cast<uint32_t>(name.size()));
    u16(out, 0);
    out += name;
    u32(cd, 0x02014b50);
    // One 16-bit field more than the local header has: the version that made the archive comes
    // before the version needed to read it.
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) u16(cd, v);
    u32(cd, 0);
    u32(cd, 0);
    // The same declared size goes into the directory and the local header, so the two records
    // agree on it.
    u32(cd, size);
    u16(cd, static_cast<uint32_t>(name.size()));
    for (uint32_t v : {0u, 0u, 0u, 0u}) u16(cd, v);  // extra, comment, disk, internal attrs
    u32(cd, 0);                                      // external attrs
    u32(cd, offset);
    cd += name;
  }
  // Taken before the directory is appended, since the end record must point at its first byte.
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += cd;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // The member count appears twice: the entries on this disk and the entries in total. They are
  // equal in a single-part archive.
  u16(out, static_cast<uint32_t>(members.size()));
  u16(out, static_cast<uint32_t>(members.size()));
  u32(out, static_cast<uint32_t>(cd.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------------------

TEST(RegistryTimes, IsoFormAndReading) {
  // The fraction is cut, not rounded: .7 of a second still gives :20 and not :21.
  EXPECT_EQ(iso(1700000000.7), "2023-11-14T22:13:20Z");
  EXPECT_EQ(parse_iso("2023-11-14T22:13:20Z"), 1700000000.0);
  // The zone offset is subtracted: 00:13:20 on the 15th at +02:00 is 22:13:20 on the 14th in UTC,
  // the same instant as the line above.
  EXPECT_EQ(parse_iso("2023-11-15T00:13:20+02:00"), 1700000000.0);
  EXPECT_EQ(parse_iso("2023-11-14T22:13:20.5Z"), 1700000000.5);
  // The last value is a good time with a tail, so the reader has to account for the whole string
  // and not just a valid start.
  for (const char* bad : {"", "yesterday", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
}

TEST(Registry, FileLayoutIsCrLfIndentOneWithHashTriples) {
  std::map<std::string, InstalledEntry> folders;
  InstalledEntry e;
  e.id = 5;
  e.version = 2;
  e.sha256 = "ab";
  // An absent author is written as null and its key stays in the file.
  e.author_id = nullptr;
  e.installed_at = "2026-12-01T10:00:00Z";
  e.last_seen = "2026-12-02T10:00:00Z";
  e.folder = "KV_Ä";
  folders["kv_ä"] = e;
  std::map<std::string, FileDigest> hashes{{"/x/decals.png", FileDigest{3, 42, "cd"}}};
  EXPECT_EQ(dump_registry(folders, hashes),
            "{\r\n \"folders\": {\r\n  \"kv_ä\": {\r\n   \"id\": 5,\r\n   \"version\": 2,\r\n"
            "   \"sha256\": \"ab\",\r\n   \"author_id\": null,\r\n"
            "   \"installed_at\": \"2026-12-01T10:00:00Z\",\r\n"
            "   \"last_seen\": \"2026-12-02T10:00:00Z\",\r\n   \"manual\": false,\r\n"
            "   \"folder\": \"KV_Ä\"\r\n  }\r\n },\r\n \"hashes\": {\r\n"
            "  \"/x/decals.png\": [\r\n   3,\r\n   42,\r\n   \"cd\"\r\n  ]\r\n }\r\n}");
}

TEST(Registry, LoadingKeepsOnlyWellFormedItems) {
  kvtest::TempDir dir;
  const fs::path file = dir / "installed.json";
  std::vector<std::string> warnings;
  auto log = [&](const std::string& s) { warnings.push_back(s); };
  {
    // No file yet is an ordinary first start: the registry is empty and nothing is logged.
    Registry missing(file, log);
    EXPECT_TRUE(missing.folders().empty());
    EXPECT_TRUE(warnings.empty());
  }
  put(file, R"({"folders": {"kv_a": {"folder": "KV_A", "manual": true}, "kv_b": 3},
                "hashes": {"/p/one": [1, 2, "aa"], "/p/two": [1, "aa"]}})");
  {
    Registry r(file, log);
    // kv_b is a number instead of an object and /p/two has two items instead of three. Each is
    // dropped alone, and its well-formed neighbour stays.
    ASSERT_EQ(r.folders().size(), 1u);
    EXPECT_TRUE(r.get("kv_A")->manual);  // keys compare case-folded
    EXPECT_EQ(r.hash_count(), 1u);
  }
  // Valid JSON with sections of the wrong type loads as empty without a warning. The check two
  // lines down covers the previous load too; only text that does not parse is worth a message.
  put(file, R"({"folders": [1, 2], "hashes": null})");
  EXPECT_TRUE(Registry(file, log).folders().empty());
  EXPECT_TRUE(warnings.empty());
  put(file, "{broken");
  EXPECT_TRUE(Registry(file, log).folders().empty());
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a prefix test. The parser's own wording after the colon is left open.
  EXPECT_EQ(warnings[0].rfind("installed.json не читается: ", 0), 0u);
}

TEST(Registry, DigestIsCachedBySizeAndTime) {
  kvtest::TempDir dir;
  // The test never creates the data folder, so the later save succeeds only if the registry makes
  // it.
  Registry r(dir / "data" / "installed.json");
  const fs::path art = dir / "decals.png";
  put(art, "aaaa");
  // Kept so that the rewritten file can be given its old time. Both contents are four bytes long,
  // so after that only reading the file could reveal the change.
  const auto stamp = fs::last_write_time(art);
  EXPECT_EQ(r.file_sha(art), base::sha256_hex("aaaa"));
  // Same size and time: the cached digest, without reading the file.
  put(art, "bbbb");
  fs::last_write_time(art, stamp);
  EXPECT_EQ(r.file_sha(art), base::sha256_hex("aaaa"));
  // One second of difference is enough to make the cached digest invalid and have the file read
  // again.
  fs::last_write_time(art, stamp + std::chrono::seconds(1));
  EXPECT_EQ(r.file_sha(art), base::sha256_hex("bbbb"));
  EXPECT_FALSE(r.file_sha(dir / "missing.png"));
  // A folder has no digest; a link is followed to its file.
  fs::create_directories(dir / "folder.png");
  EXPECT_FALSE(r.file_sha(dir / "folder.png"));
  fs::create_symlink(art, dir / "link.png");
  EXPECT_EQ(r.file_sha(dir / "link.png"), base::sha256_hex("bbbb"));
  fs::remove(dir / "link.png");

  // Saved digests survive a reload; those of files that are gone are dropped.
  put(dir / "gone.png", "x");
  ASSERT_TRUE(r.file_sha(dir / "gone.png"));
  fs::remove(dir / "gone.png");
  ASSERT_TRUE(r.save());
  // Two real files were digested, and gone.png was deleted before the save, so decals.png alone is
  // left.
  EXPECT_EQ(Registry(dir / "data" / "installed.json").hash_count(), 1u);
}

// The paths of this disk are case-sensitive: a digest is kept under the file's real path, so a
// process that saves without looking at the file keeps it.
TEST(Registry, DigestsOfFilesNotLookedAtSurviveASave) {
  kvtest::TempDir dir;
  const fs::path file = dir / "data" / "installed.json";
  const fs::path art = dir / "Liveries" / "KV_Alpha" / "Decals.png";
  put(art, "aaaa");
  {
    Registry a(file);
    ASSERT_EQ(a.file_sha(art), base::sha256_hex("aaaa"));
    ASSERT_TRUE(a.save());
  }
  {
    Registry b(file);
    // This registry loads the digest but never asks for it. Were entries dropped for not being
    // used in the session, the count below would be 0.
    ASSERT_TRUE(b.save());
  }
  Registry c(file);
  EXPECT_EQ(c.hash_count(), 1u);
  // And the next look takes it from the cache without reading the file.
  const auto stamp = fs::last_write_time(art);
  put(art, "bbbb");
  fs::last_write_time(art, stamp);
  EXPECT_EQ(c.file_sha(art), base::sha256_hex("aaaa"));
}

// A save merges the writer's own changes into what the file holds now. Writing out plain memory
// would fail here, because b was loaded before KV_A existed and its save would erase that entry.
TEST(Registry, SaveKeepsWhatAnotherWriterSaved) {
  kvtest::TempDir dir;
  const fs::path file = dir / "installed.json";
  Registry a(file), b(file);  // both loaded before either saves
  InstalledEntry e;
  a.put("KV_A", e);
  b.put("KV_B", e);
  b.put("KV_C", e);
  ASSERT_TRUE(a.save());
  ASSERT_TRUE(b.save());
  // A drop has to be carried into the merge as well. KV_C is already in the file from b's first
  // save, so a merge that only added entries would bring it back.
  b.drop("KV_C");
  ASSERT_TRUE(b.save());
  const auto folders = Registry(file).folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_TRUE(folders.count("kv_a") && folders.count("kv_b"));
  // The entry was put with no folder set, so put itself records the given spelling, while the key
  // is folded to kv_a.
  EXPECT_EQ(folders.at("kv_a").folder, "KV_A");
  // The other writer's entry reaches a's memory at its next save.
  a.put("KV_D", e);
  ASSERT_TRUE(a.save());
  EXPECT_TRUE(a.get("KV_B"));
  EXPECT_EQ(Registry(file).folders().size(), 3u);
}

// An installed.json another program left broken is judged at a save as at load: the warning
// says what is wrong, and its bytes are kept as installed.json.bad before the save writes.
TEST(Registry, AFileAnotherWriterLeftBrokenIsWarnedAboutAndKeptAtTheSave) {
  kvtest::TempDir dir;
  const fs::path file = dir / "installed.json";
  std::vector<std::string> warnings;
  Registry r(file, [&](const std::string& s) { warnings.push_back(s); });
  r.put("KV_A", InstalledEntry());
  ASSERT_TRUE(r.save());
  put(file, "{broken");
  r.put("KV_B", InstalledEntry());
  ASSERT_TRUE(r.save());
  // Both messages belong to the second save, as the first one found nothing to complain about.
  // Their order is fixed: first what is wrong, then where the old bytes went.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("installed.json не читается: " + file.string(), 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[1], "installed.json: прежний файл сохранён как " + file.string() + ".bad");
  EXPECT_EQ(base::read_file(file.string() + ".bad").value_or(""), "{broken");
  EXPECT_TRUE(Registry(file).get("KV_B"));
}

// ---- Plan -------------------------------------------------------------------------------------

TEST(Plan, DecisionsForEntryRegistryAndFolder) {
  const std::string png = "png-bytes", json = "{}", dds = "dds-bytes";
  // One row is one situation: what the catalogue lists, what lies on the disk, whether the
  // registry knows the folder, and the whole plan expected from that. The vectors are compared in
  // order, so changed and extras must be listed as the planner yields them.
  struct Case {
    std::string name;
    std::string folder;
    std::vector<LiveryFile> files;  // the catalogue's
    Members local;                  // the folder's files
    // Stale files are planned for removal only when this is true. The same leftover sponsors.png
    // gives prune with a record and unchanged without one.
    bool recorded;                  // the registry has an entry
    int64_t author;
    Action action;
    std::string reason;
    std::vector<std::string> changed;
    std::vector<std::string> extras;
    // Follows the artwork on disk, not the record: decals.json alone gives false, while
    // decals.json with sponsors_1.dds gives true even with no registry entry.
    bool was_installed;
  };
  const auto P = file_of("decals.png", png);
  const auto J = file_of("decals.json", json);
  const auto D1 = file_of("decals_1.dds", dds);
  const auto S1 = file_of("sponsors_1.dds", dds);
  // Listed by the catalogue but not counted as a livery file: an entry with nothing else has
  // no_files, and "all match" is unchanged although the folder has no car.json.
  const LiveryFile car_json{"car.json", 2, base::sha256_hex("{}")};
  const Members full = {{"decals.png", png}, {"decals.json", json}};
  // Copies of P with one field altered each. A missing size, a size of 0 or a missing digest
  // cannot prove a match, so the file is fetched again even though the bytes on disk are right. An
  // upper-case digest still matches.
  LiveryFile no_size = P, zero_size = P, no_sha = P, upper_sha = P;
  no_size.size.reset();
  zero_size.size = 0;
  no_sha.sha256 = "";
  for (char& c : upper_sha.sha256) c = static_cast<char>(std::toupper(c));
  // "Other content, same size" puts PNG-bytes against png-bytes, nine bytes each, so only the
  // digest can tell them apart. A decals_1.dds that is not listed stays while decals.png is
  // listed, but sponsors textures go when the entry lists no sponsors file at all.
  const std::vector<Case> cases = {
      {"empty folder", "", {P}, {}, false, 1, Action::skip, "bad_name", {}, {}, false},
      {"no prefix", "Liv_A", {P}, {}, false, 1, Action::skip, "bad_name", {}, {}, false},
      {"own upload, not installed", "KV_A", {P}, {}, false, 7, Action::skip, "own", {}, {}, false},
      {"own car file", "KV_Mine", {P}, {}, false, 1, Action::skip, "own_local", {}, {}, false},
      {"no files", "KV_A", {}, {}, false, 1, Action::skip, "no_files", {}, {}, false},
      {"only car.json", "KV_A", {car_json}, {}, false, 1, Action::skip, "no_files", {}, {}, false},
      {"not installed",
       "KV_A",
       {P, J},
       {},
       false,
       1,
       Action::download,
       "",
       {"decals.png", "decals.json"},
       {},
       false},
      {"all match", "KV_A", {P, J, car_json}, full, true, 1, Action::unchanged, "", {}, {}, true},
      {"upper-case digest matches",
       "KV_A",
       {upper_sha, J},
       full,
       false,
       1,
       Action::unchanged,
       "",
       {},
       {},
       true},
      {"stale sponsors, recorded",
       "KV_A",
       {P, J},
       {{"decals.png", png},
        {"decals.json", json},
        {"sponsors.png", png},
        {"sponsors_0.dds", dds},
        {"sponsors_1.dds", dds}},
       true,
       1,
       Action::prune,
       "",
       {},
       {"sponsors.png", "sponsors_0.dds", "sponsors_1.dds"},
       true},
      {"stale sponsors, not recorded",
       "KV_A",
       {P, J},
       {{"decals.png", png}, {"decals.json", json}, {"sponsors.png", png}},
       false,
       1,
       Action::unchanged,
       "",
       {},
       {},
       true},
      {"dds of a png that stays",
       "KV_A",
       {P, J},
       {{"decals.png", png}, {"decals.json", json}, {"decals_1.dds", dds}},
       true,
       1,
       Action::unchanged,
       "",
       {},
       {},
       true},
      {"every other file stale, recorded",
       "KV_A",
       {D1, S1},
       {{"decals.png", png},
        {"sponsors.png", png},
        {"decals.json", json},
        {"sponsors.json", json},
        {"decals_0.dds", dds},
        {"sponsors_0.dds", dds},
        {"decals_1.dds", dds},
        {"sponsors_1.dds", dds}},
       true,
       1,
       Action::prune,
       "",
       {},
       {"decals.png", "sponsors.png", "decals.json", "sponsors.json", "decals_0.dds",
        "sponsors_0.dds"},
       true},
      {"other content, same size",
       "KV_A",
       {P, J},
       {{"decals.png", "PNG-bytes"}, {"decals.json", json}},
       true,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       true},
      {"other size",
       "KV_A",
       {P, D1},
       {{"decals.png", png}, {"decals_1.dds", "d"}},
       true,
       1,
       Action::download,
       "",
       {"decals_1.dds"},
       {},
       true},
      {"size absent",
       "KV_A",
       {no_size, J},
       full,
       true,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       true},
      {"size 0",
       "KV_A",
       {zero_size, J},
       full,
       true,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       true},
      {"digest absent",
       "KV_A",
       {no_sha, J},
       full,
       true,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       true},
      {"stub folder of ACC",
       "KV_A",
       {P, J},
       {{"decals.json", json}},
       false,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       false},
      // Whether the folder held a livery also counts artwork that the entry does not list.
      {"artwork not listed",
       "KV_A",
       {J},
       {{"decals.json", json}, {"sponsors_1.dds", dds}},
       false,
       1,
       Action::unchanged,
       "",
       {},
       {},
       true},
      {"listed artwork gone, other artwork there",
       "KV_A",
       {P, J},
       {{"decals.json", json}, {"sponsors.png", png}},
       false,
       1,
       Action::download,
       "",
       {"decals.png"},
       {},
       true},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    AccPaths paths{dir / "ACC"};
    // With no local files nothing is created, so those rows also cover a livery folder that does
    // not exist.
    for (const auto& [name, bytes] : c.local) put(paths.liveries() / c.folder / name, bytes);
    Registry registry(dir / "installed.json");
    // An empty entry is enough: the plan depends on the record being there, not on its fields.
    if (c.recorded) registry.put(c.folder, InstalledEntry{});
    LiveryEntry entry;
    entry.folder = c.folder;
    entry.author = LiveryAuthor{c.author, "someone"};
    entry.files = c.files;
    // The user is author 7, which makes the "own upload" row a skip. The set holds a folded name,
    // and the folder KV_Mine must still match it.
    const Plan plan = plan_livery(entry, paths, registry, 7, {"kv_mine"});
    EXPECT_EQ(action_name(plan.action), std::string(action_name(c.action))) << c.name;
    EXPECT_EQ(plan.reason, c.reason) << c.name;
    EXPECT_EQ(plan.changed, c.changed) << c.name;
    EXPECT_EQ(plan.extras, c.extras) << c.name;
    EXPECT_EQ(plan.was_installed, c.was_installed) << c.name;
  }
  // The loop above passes both sides through action_name, so two actions sharing one name would go
  // unnoticed there. The literal words are fixed here.
  const std::pair<Action, std::string> names[] = {{Action::skip, "skip"},
                                                  {Action::download, "download"},
                                                  {Action::prune, "prune"},
                                                  {Action::unchanged, "unchanged"}};
  for (const auto& [action, name] : names) EXPECT_EQ(action_name(action), name);
}

// ---- Staging ----------------------------------------------------------------------------------

class Staging : public ::testing::Test {
 protected:
  // Must stay the first member: dest and zip are built from it, and it is destroyed after them.
  kvtest::TempDir dir;
  fs::path dest = dir / "Liveries" / "KV_A";
  fs::path zip = dir / "in.zip";

  void SetUp() override {
    put(dest / "decals.png", "old png");
    put(dest / "notes.txt", "mine");
  }
  void archive(const Members& members) { put(zip, tools::fake_site::build_zip(members)); }
  // The refused member's name ("" when staging succeeded), checking nothing was written.
  std::string refused(const std::map<std::string, LiveryFile>& expected = {}) {
    auto staged = stage_zip(zip, dest, expected);
    // The stage is dropped here without a commit, so a success leaves no files behind either.
    if (staged) return "";
    EXPECT_EQ(listing(dest), "decals.png notes.txt");
    EXPECT_EQ(get(dest / "decals.png"), "old png");
    // An archive that cannot be read has no member to blame, so a marker that no member in these
    // tests uses stands for it.
    return staged.error().kind == StageError::Kind::zip ? "<zip>" : staged.error().name;
  }
};

TEST_F(Staging, RefusedMembersWriteNothing) {
  // One character over what an error will carry: the reported name is cut to 80.
  const std::string name81 = std::string(81, 'a');
  struct Case {
    std::string name;
    Members members;
    std::string want;
  };
  // The first row puts a good decals.json before the bad name, so a refusal must also leave no
  // trace of members accepted earlier.
  const std::vector<Case> cases = {
      {"capital letter", {{"decals.json", "{}"}, {"Decals.png", "x"}}, "Decals.png"},
      {"in a folder", {{"KV_A/decals.png", "x"}}, "KV_A/decals.png"},
      {"folder entry", {{"KV_A/", ""}}, "KV_A/"},
      {"dots", {{"../decals.png", "x"}}, "../decals.png"},
      {"backslash", {{"x\\decals.png", "x"}}, "x\\decals.png"},
      {"showroom texture", {{"decals_0.dds", "x"}}, "decals_0.dds"},
      {"showroom sponsors texture", {{"sponsors_0.dds", "x"}}, "sponsors_0.dds"},
      {"other file", {{"run.exe", "x"}}, "run.exe"},
      {"long name cut", {{name81, "x"}}, std::string(80, 'a')},
  };
  for (const Case& c : cases) {
    archive(c.members);
    EXPECT_EQ(refused(), c.want) << c.name;
  }
  constexpr uint32_t MiB = 1 << 20;
  // A member at the limit shows as accepted because the blame falls on x.txt, whose name is never
  // allowed, and staging ends without unpacking 120 MiB. For the sum, 120 + 120 + 10 MiB is
  // exactly 250 and passes; one byte more is blamed on decals_1.dds, the member that crosses the
  // limit.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, uint32_t>> members;
    std::string want;
  } sized[] = {
      // A member may unpack to 120 MiB, the members together to 250 MiB.
      {"member at the limit", {{"decals.png", 125829120u}, {"x.txt", 1}}, "x.txt"},
      {"member one byte too big", {{"decals.png", 125829121u}}, "decals.png"},
      {"sum at the limit",
       {{"decals.png", 120 * MiB},
        {"sponsors.png", 120 * MiB},
        {"decals_1.dds", 10 * MiB},
        {"x.txt", 0}},
       "x.txt"},
      {"sum one byte too big",
       {{"decals.png", 120 * MiB}, {"sponsors.png", 120 * MiB}, {"decals_1.dds", 10 * MiB + 1}},
       "decals_1.dds"},
  };
  for (const auto& c : sized) {
    put(zip, declared_zip(c.members));
    EXPECT_EQ(refused(), c.want) << c.name;
  }
  put(zip, "not a zip at all");
  EXPECT_EQ(refused(), "<zip>");
}

TEST_F(Staging, EveryAllowedMemberIsTaken) {
  for (const char* name : {"decals.png", "sponsors.png", "decals.json", "sponsors.json",
                           "decals_1.dds", "sponsors_1.dds", "car.json"}) {
    // Each name is tried alone, so none of them needs another in the archive.
    archive({{name, "x"}});
    EXPECT_TRUE(stage_zip(zip, dest, {})) << name;
  }
}

TEST_F(Staging, MemberListedTwiceIsRefused) {
  // libzip will not write a name twice: write a twin and rename it in the bytes.
  std::string bytes = tools::fake_site::build_zip({{"decals.png", "a"}, {"decalX.png", "b"}});
  // Index 5 of decalX.png is the X. The name stands in the local header and again in the
  // directory, so the loop runs until no copy is left. The length does not change, so the offsets
  // stay valid.
  for (std::size_t p; (p = bytes.find("decalX.png")) != std::string::npos;) bytes[p + 5] = 's';
  put(zip, bytes);
  EXPECT_EQ(refused(), "decals.png");
}

TEST_F(Staging, DigestMismatchRemovesEveryPartFile) {
  // The refused picture is the second of three, so decals.json may already have a part file when
  // the digest fails. The helper's listing check would show it.
  archive({{"decals.json", "{}"}, {"decals.png", "new png"}, {"sponsors.png", "s"}});
  std::map<std::string, LiveryFile> expected{{"decals.png", file_of("decals.png", "other")}};
  EXPECT_EQ(refused(expected), "decals.png");
}

// An archive of one deflated member whose headers declare fewer bytes than it holds.
std::string understated_zip(const std::string& name, std::size_t real, uint32_t declared) {
  // A run of one letter deflates to very little, so megabytes of content fit in a small archive.
  std::string bytes = tools::fake_site::build_zip({{name, std::string(real, 'z')}});
  auto set32 = [&](std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  // The unpacked size sits 22 bytes into a local header and 24 into a directory record, which has
  // one more 2-byte field before it. Both are changed so that they agree with each other and only
  // the content contradicts them.
  set32(bytes.find(local) + 22, declared);
  set32(bytes.find(central) + 24, declared);
  return bytes;
}

TEST_F(Staging, RefusalLeavesNoNewLiveryFolder) {
  const fs::path fresh = dir / "Liveries" / "KV_New";
  // Here the parents are absent too, so a refusal has to remove each level it created and not only
  // the last folder.
  const fs::path deeper = dir / "Other" / "Liveries" / "KV_New";
  struct Case {
    std::string name;
    std::string bytes;
    std::map<std::string, LiveryFile> expected;
  };
  // The second archive declares 1,000,000 bytes and holds 3,145,728. The declared size is within
  // the limits, so the excess shows only while unpacking, when the target folder may already
  // exist.
  const std::vector<Case> cases = {
      {"digest differs",
       tools::fake_site::build_zip({{"decals.json", "{}"}, {"decals.png", "new png"}}),
       {{"decals.png", file_of("decals.png", "other")}}},
      {"member longer than declared", understated_zip("decals.png", 3 << 20, 1000000), {}},
  };
  for (const Case& c : cases) {
    put(zip, c.bytes);
    for (const fs::path& target : {fresh, deeper}) {
      auto staged = stage_zip(zip, target, c.expected);
      ASSERT_FALSE(staged) << c.name;
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    EXPECT_EQ(listing(dir / "Liveries"), "KV_A") << c.name;  // the folders that were there stay
    EXPECT_FALSE(fs::exists(dir / "Other")) << c.name;
  }
  // A refusal in a folder that was there keeps the folder.
  put(zip, cases[0].bytes);
  EXPECT_FALSE(stage_zip(zip, dest, cases[0].expected));
  EXPECT_EQ(listing(dest), "decals.png notes.txt");
}

TEST_F(Staging, ArchiveLackingARequiredFileWritesNothing) {
  archive({{"decals.png", "new png"}, {"decals.json", "{}"}});
  // The last argument names the files the archive must contain. decals.png is there, so the error
  // names sponsors.png, and its kind differs from that of a refused member.
  auto staged = stage_zip(zip, dir / "Liveries" / "KV_New", {}, {"decals.png", "sponsors.png"});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, StageError::Kind::missing);
  EXPECT_EQ(staged.error().name, "sponsors.png");
  EXPECT_FALSE(fs::exists(dir / "Liveries" / "KV_New"));
  // The same archive passes once its requirements are met, which shows that the list caused the
  // refusal.
  EXPECT_TRUE(stage_zip(zip, dest, {}, {"decals.png"}));
}

TEST_F(Staging, GoodArchiveReplacesOnlyWhitelistedFilesOnCommit) {
  Members members;
  for (std::string_view n : WHITELIST)
    members.emplace_back(std::string(n), "new " + std::string(n));
  members.emplace_back("car.json", "{\"carModelType\": 30}");
  archive(members);
  // Only one member has an expected digest; the others are staged without a comparison.
  std::map<std::string, LiveryFile> expected{
      {"decals.png", file_of("decals.png", "new decals.png")}};
  auto staged = stage_zip(zip, dest, expected);
  ASSERT_TRUE(staged);
  // Seven members went in. car.json is accepted but not staged for the folder, which leaves the
  // six whitelisted names.
  EXPECT_EQ(staged->names.size(), 6u);
  // Digests are reported for members that had no expected one as well.
  EXPECT_EQ(staged->shas.at("sponsors.png"), base::sha256_hex("new sponsors.png"));
  EXPECT_EQ(get(dest / "decals.png"), "old png");  // nothing in place before the commit
  ASSERT_TRUE(staged->commit());
  // The exact listing also proves that car.json was not placed and that the commit left no part
  // files.
  EXPECT_EQ(listing(dest),
            "decals.json decals.png decals_1.dds notes.txt sponsors.json sponsors.png "
            "sponsors_1.dds");
  EXPECT_EQ(get(dest / "decals.png"), "new decals.png");
  EXPECT_EQ(get(dest / "notes.txt"), "mine");
}

TEST_F(Staging, UncommittedStageLeavesNoPartFiles) {
  archive({{"decals.png", "new"}, {"sponsors.png", "s"}});
  {
    // The inner scope ends the stage's life without a commit, and its destructor has to clean up.
    // The count of two shows that there was something to remove.
    auto staged = stage_zip(zip, dest, {});
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->items.size(), 2u);
  }
  EXPECT_EQ(listing(dest), "decals.png notes.txt");
}

TEST(StaleDds, OnlyTexturesOfAChangedPngThatTheArchiveDoesNotBring) {
  kvtest::TempDir dir;
  for (const char* n : {"decals_0.dds", "decals_1.dds", "sponsors_0.dds", "sponsors_1.dds"})
    put(dir / n, "dds");
  // The second argument is what changed, the third what the archive brings. decals_1.dds comes
  // with the archive and stays, decals_0.dds goes, and the sponsors textures are untouched because
  // their png did not change.
  EXPECT_EQ(remove_stale_dds(dir.path(), {"decals.png"}, {"decals.png", "decals_1.dds"}).value(),
            std::vector<std::string>{"decals_0.dds"});
  // A changed decals.json makes no texture stale, so decals_1.dds survives this call even though
  // the archive does not bring it.
  EXPECT_EQ(remove_stale_dds(dir.path(), {"sponsors.png", "decals.json"}, {"sponsors.png"}).value(),
            (std::vector<std::string>{"sponsors_0.dds", "sponsors_1.dds"}));
  EXPECT_EQ(listing(dir.path()), "decals_1.dds");
}
