#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platform/signals.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFu;
}

// A private file is private from the moment its temporary exists: a kill before the rename
// must not leave the secret readable by others. The write is large so that the temporary
// lives long enough to be seen.
TEST(WriteFileAtomic, PrivateTemporaryIsPrivateFromTheStart) {
  kvtest::TempDir d;
  const fs::path target = d / "config.json";
  std::ofstream(target) << "{}";
  fs::permissions(target, fs::perms(0644));
  const std::string big(64 << 20, 'k');
  int seen = 0;
  // A busy machine may end a write before the listing comes round: write again until the
  // temporary was seen.
  for (int attempt = 0; attempt < 20 && seen == 0; ++attempt) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      EXPECT_TRUE(base::write_file_atomic(target, big, base::PRIVATE_FILE_MODE).ok());
      done = true;
    });
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d.path(), ec)) {
        if (e.path().extension() != ".tmp") continue;
        const unsigned m = mode_of(e.path());
        if (m == 0xFFFFu) continue;  // renamed meanwhile
        ++seen;
        EXPECT_EQ(m & 077, 0u) << e.path();
      }
    }
    writer.join();
  }
  EXPECT_GT(seen, 0) << "the temporary was never seen";
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(fs::file_size(target), big.size());
}

// A file written from pieces is their concatenation, however many there are (more than one
// writev takes at a time) and whatever their sizes, empty ones included.
TEST(WriteFileAtomic, PiecesMakeTheirConcatenation) {
  kvtest::TempDir d;
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i)
    many.push_back(std::string(static_cast<size_t>(i % 7 == 0 ? 0 : i % 300),
                               static_cast<char>('a' + i % 26)));
  many.push_back(std::string(3 << 20, 'z'));
  const std::vector<std::vector<std::string>> cases = {
      {}, {"", ""}, {"{}"}, {"", "a", "", "bc", ""}, many};
  for (const auto& parts : cases) {
    std::vector<std::string_view> pieces(parts.begin(), parts.end());
    std::string whole;
    for (const auto& p : parts) whole += p;
    const fs::path target = d / "kept.json";
    ASSERT_TRUE(base::write_file_atomic(target, pieces).ok()) << parts.size();
    std::ifstream in(target, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == whole) << parts.size() << " pieces, " << got.size() << " of " << whole.size()
                              << " bytes";
  }
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(d.path())) left += e.path().extension() == ".tmp";
  EXPECT_EQ(left, 0u);
}

// A write of pieces that the system stops half-way (here at the file size limit) fails and
// leaves the old file as it was, without a temporary.
TEST(WriteFileAtomic, PiecesCutShortFailAndKeepTheOldFile) {
  kvtest::TempDir d;
  const fs::path target = d / "kept.json";
  std::ofstream(target) << "old";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string part(30000, 'x');
    const std::vector<std::string_view> pieces(5, part);
    const base::Status st = base::write_file_atomic(target, pieces);
    const std::string want = "системная ошибка (" + target.string() + ": File too large)";
    ::_exit(st.ok() ? 1 : st.error() != want ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: another error text";
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "old");
  for (const auto& e : fs::directory_iterator(d.path())) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST(RemoveStaleTemporaries, OnlyOldTemporariesOfThatFile) {
  kvtest::TempDir d;
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"config.json.0123456789abcdef.tmp", true, true},
      {"config.json.fedcba9876543210.tmp", false, false},  // a live writer may rename it
      {"config.json", true, false},
      {"config.json.tmp", true, false},
      {"config.json.0123456789abcdeg.tmp", true, false},
      {"config.json.0123456789abcdef0.tmp", true, false},
      {"ui.json.0123456789abcdef.tmp", true, false},
  };
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const Case& c : cases) {
    std::ofstream(d / c.name) << "secret";
    if (c.old) fs::last_write_time(d / c.name, old_time);
  }
  EXPECT_EQ(base::remove_stale_temporaries(d / "config.json"), 1);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(d / c.name), c.removed) << c.name;
  EXPECT_EQ(base::remove_stale_temporaries(d / "missing" / "config.json"), 0);
}

// The id of a process that has ended: a child started and reaped.
int gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

TEST(RemoveStaleTemporaries, WriterGoneOrLongAgo) {
  kvtest::TempDir d;
  const std::string gone = std::to_string(gone_pid());
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    int age_s;
    bool removed;
  };
  const Case cases[] = {
      {"config.json.kv-" + gone + ".0123456789abcdef.tmp", 0, true},      // killed writer
      {"config.json.kv-" + alive + ".0123456789abcdef.tmp", 0, false},    // a live writer
      {"config.json.kv-" + alive + ".fedcba9876543210.tmp", 3600, true},  // no write lasts so long
      {"config.json.kv-" + alive + ".0123456789abcdef.tmp.bak", 3600, false},
      {"config.json.kv-x" + gone + ".0123456789abcdef.tmp", 3600, false},
      {"config.json.kv-" + gone + ".0123456789ABCDEF.tmp", 3600, false},
      {"other.json.kv-" + gone + ".0123456789abcdef.tmp", 0, false},  // another file's
      {"notes.kv-" + gone + ".tmp", 3600, false},
  };
  for (const Case& c : cases) {
    std::ofstream(d / c.name) << "secret";
    fs::last_write_time(d / c.name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(c.age_s));
  }
  EXPECT_EQ(base::remove_stale_temporaries(d / "config.json"), 2);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(d / c.name), c.removed) << c.name;
  // Folder-wide, every target's: the other file's temporary goes too, user files stay.
  EXPECT_EQ(base::remove_stale_temporaries_in(d.path()), 1);
  EXPECT_FALSE(fs::exists(d / cases[6].name));
  EXPECT_TRUE(fs::exists(d / cases[7].name));
}

// The temporary write_file_atomic makes carries the writer's id, and is what the clean-up
// recognises: the same name left behind is removed once it counts as stale.
TEST(RemoveStaleTemporaries, RecognisesTheNameOfAWrite) {
  kvtest::TempDir d;
  const fs::path target = d / "t.json";
  const std::string big(32 << 20, 'k');
  std::string seen;
  // Written again until the temporary was seen: a busy machine may end a write first.
  for (int attempt = 0; attempt < 20 && seen.empty(); ++attempt) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      EXPECT_TRUE(base::write_file_atomic(target, big).ok());
      done = true;
    });
    while (!done && seen.empty()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d.path(), ec))
        if (e.path().extension() == ".tmp") seen = e.path().filename().string();
    }
    writer.join();
  }
  ASSERT_FALSE(seen.empty()) << "the temporary was never seen";
  EXPECT_TRUE(seen.starts_with("t.json.kv-" + std::to_string(::getpid()) + ".")) << seen;
  std::ofstream(d / seen) << "left behind";
  EXPECT_EQ(base::remove_stale_temporaries(target), 0);  // its writer (this process) lives
  EXPECT_EQ(base::remove_stale_temporaries(target, 0), 1);
  EXPECT_EQ(fs::file_size(target), big.size());
}

// A FIFO, a folder or a device where a file is expected reads as unreadable at once; the
// open never waits for a writer.
TEST(RegularFile, AnythingButARegularFileIsUnreadableAtOnce) {
  kvtest::TempDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directories(d / "folder");
  std::ofstream(d / "plain") << "bytes";
  struct Case {
    fs::path path;
    bool readable;
  };
  const Case cases[] = {{d / "fifo", false},
                        {d / "folder", false},
                        {"/dev/null", false},
                        {d / "missing", false},
                        {d / "plain", true}};
  for (const Case& c : cases) {
    auto bytes = base::read_file(c.path);
    EXPECT_EQ(bytes.ok(), c.readable) << c.path;
    if (c.readable) {
      EXPECT_EQ(*bytes, "bytes");
    }
    auto file = base::RegularFile::open(c.path);
    EXPECT_EQ(file.ok(), c.readable) << c.path;
    if (file) {
      EXPECT_EQ(file->size(), 5u);
      EXPECT_EQ(file->read_at(1, 3).value(), "yte");
      EXPECT_EQ(file->read_at(3, 10).value(), "es");
    }
    if (c.path != d / "missing" && c.path != "/dev/null") {
      EXPECT_EQ(base::open_append(c.path).ok(), c.readable) << c.path;
    }
  }
  // A FIFO whose writer has sent bytes is refused as well, and its bytes are left unread. This
  // test holds both ends itself, non-blocking, so that nothing here waits for the other end.
  const int reader = ::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open((d / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "never read", 10), 10);
  EXPECT_FALSE(base::read_file(d / "fifo").ok());
  EXPECT_FALSE(base::RegularFile::open(d / "fifo").ok());
  EXPECT_FALSE(base::open_append(d / "fifo").ok());
  char left[16];
  EXPECT_EQ(::read(reader, left, sizeof left), 10);
  ::close(writer);
  ::close(reader);
  EXPECT_FALSE(base::write_file_in_place(d / "folder", "x").ok());
  EXPECT_TRUE(fs::is_directory(d / "folder"));
}

// Opened with Links::refuse, a link is refused whatever it names (a file, a folder, nothing),
// with the failure that says so, and what it names is neither read nor written; a regular file
// opens and tells the permission bits and the time its descriptor has. Links::follow still
// opens what a link names.
TEST(RegularFile, RefusedLinksAreNeitherReadNorWritten) {
  kvtest::TempDir d;
  std::ofstream(d / "private") << "secret";
  fs::permissions(d / "private", fs::perms::owner_read | fs::perms::owner_write);
  fs::last_write_time(d / "private", fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::create_directories(d / "folder");
  fs::create_symlink(d / "private", d / "to-file");
  fs::create_symlink(d / "folder", d / "to-folder");
  fs::create_symlink(d / "missing", d / "dangling");
  for (const char* link : {"to-file", "to-folder", "dangling"}) {
    const std::string why = "на месте файла — ссылка (" + (d / link).string() + ")";
    auto file = base::RegularFile::open(d / link, base::Links::refuse);
    ASSERT_FALSE(file.ok()) << link;
    EXPECT_EQ(file.error(), why);
    auto bytes = base::read_file(d / link, base::Links::refuse);
    ASSERT_FALSE(bytes.ok()) << link;
    EXPECT_EQ(bytes.error(), why);
    const base::Status wrote = base::write_file_in_place(d / link, "x", base::Links::refuse);
    ASSERT_FALSE(wrote.ok()) << link;
    EXPECT_EQ(wrote.error(), why);
    EXPECT_FALSE(base::write_new_file(d / link, "x").ok()) << link;
    EXPECT_TRUE(fs::is_symlink(d / link)) << link;
  }
  EXPECT_FALSE(fs::exists(d / "missing"));
  EXPECT_EQ(base::read_file(d / "private").value(), "secret");
  EXPECT_EQ(base::read_file(d / "to-file").value(), "secret");
  auto file = base::RegularFile::open(d / "private", base::Links::refuse);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->mode(), 0600u);
  EXPECT_EQ(file->read_all().value(), "secret");
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(d / "private"));
  EXPECT_EQ(
      file->mtime_ns(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count());
  EXPECT_TRUE(base::write_file_in_place(d / "private", "new", base::Links::refuse).ok());
  EXPECT_EQ(base::read_file(d / "private").value(), "new");
  // A new file takes the mode it is given, and is never written over.
  ASSERT_TRUE(base::write_new_file(d / "copy", "bytes", file->mode()).ok());
  EXPECT_EQ(mode_of(d / "copy"), 0600u);
  EXPECT_FALSE(base::write_new_file(d / "copy", "other").ok());
  EXPECT_EQ(base::read_file(d / "copy").value(), "bytes");
}

// A failed read or write says in Russian what is wrong, with the path and the system's words.
TEST(FileFailure, SaysWhatIsWrongAndWhere) {
  kvtest::TempDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directories(d / "folder");
  std::ofstream(d / "plain") << "bytes";
  const std::string folder = (d / "folder").string();
  const auto failure = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"read a folder", failure(base::read_file(d / "folder")),
       "на месте файла — папка (" + folder + ")"},
      {"read a FIFO", failure(base::read_file(d / "fifo")),
       "на месте файла — не обычный файл (" + (d / "fifo").string() + ")"},
      {"read a missing file", failure(base::read_file(d / "missing")),
       "нет такого файла или папки (" + (d / "missing").string() + ": No such file or directory)"},
      {"replace a folder", failure(base::write_file_atomic(d / "folder", "x")),
       "на месте файла — папка (" + folder + ": Is a directory)"},
      {"write under a file", failure(base::write_file_atomic(d / "plain" / "ui.json", "x")),
       "на месте папки — файл (" + (d / "plain").string() + ": Not a directory)"},
      {"write a folder in place", failure(base::write_file_in_place(d / "folder", "x")),
       "на месте файла — папка (" + folder + ": Is a directory)"},
      {"append to a folder", failure(base::open_append(d / "folder")),
       "на месте файла — папка (" + folder + ": Is a directory)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(ExitDeadline, EndsTheProcessWhenTheStopOverrunsIt) {
  EXPECT_EXIT(
      {
        base::platform::ExitDeadline deadline(0.05, 7);
        std::this_thread::sleep_for(std::chrono::seconds(30));  // a stuck stop
      },
      testing::ExitedWithCode(7), "");
}

TEST(ExitDeadline, AStopThatFinishesInTimeGoesOn) {
  EXPECT_EXIT(
      {
        { base::platform::ExitDeadline deadline(0.2, 7); }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
