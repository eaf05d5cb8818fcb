#include "base/platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

using base::platform::InstanceLock;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh folder and hides XDG_RUNTIME_DIR for the life of the object.
class LockEnv {
 public:
  LockEnv() {
    char tmpl[] = "/tmp/kv-lock-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    save("TMPDIR", tmpdir_);
    save("XDG_RUNTIME_DIR", xdg_);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~LockEnv() {
    restore("TMPDIR", tmpdir_);
    restore("XDG_RUNTIME_DIR", xdg_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path user_dir() const { return root_ / ("korvelta-" + std::to_string(::geteuid())); }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    const char* v = std::getenv(name);
    if (v != nullptr) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  fs::path root_;
  std::optional<std::string> tmpdir_, xdg_;
};

}  // namespace

TEST(InstanceLock, OneHolderPerNameUntilReleased) {
  LockEnv env;
  InstanceLock a, b, other;
  auto first = a.try_lock("korvelta-pilot-8767.lock");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  auto second = b.try_lock("korvelta-pilot-8767.lock");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(*other.try_lock("korvelta-pilot-8768.lock"));

  a.release();
  EXPECT_TRUE(*b.try_lock("korvelta-pilot-8767.lock"));

  // The folder is private to this user, the lock file too.
  struct stat st {};
  ASSERT_EQ(::lstat(env.user_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((env.user_dir() / "korvelta-pilot-8767.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, AMovedLockStaysHeldUntilItsLastOwnerGoes) {
  LockEnv env;
  InstanceLock other;
  {
    InstanceLock a;
    ASSERT_TRUE(*a.try_lock("korvelta-pilot-8767.lock"));
    InstanceLock b(std::move(a));
    InstanceLock c;
    c = std::move(b);
    a.release();  // NOLINT: a moved-from lock holds nothing, so this drops nothing
    EXPECT_TRUE(c.held());
    EXPECT_FALSE(*other.try_lock("korvelta-pilot-8767.lock"));
  }
  EXPECT_TRUE(*other.try_lock("korvelta-pilot-8767.lock"));
}

TEST(InstanceLock, RefusesAFolderItCannotTrust) {
  LockEnv env;
  // A link planted where the folder belongs.
  fs::create_directory(env.root() / "elsewhere");
  fs::create_directory_symlink(env.root() / "elsewhere", env.user_dir());
  InstanceLock lock;
  auto r = lock.try_lock("korvelta-pilot-8767.lock");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(env.root() / "elsewhere" / "korvelta-pilot-8767.lock"));
  fs::remove(env.user_dir());

  // A plain file in its place.
  {
    std::FILE* f = std::fopen(env.user_dir().c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(lock.try_lock("korvelta-pilot-8767.lock").ok());
  fs::remove(env.user_dir());

  // A folder of another user (needs the right to give it away).
  if (::geteuid() == 0) {
    fs::create_directory(env.user_dir());
    ASSERT_EQ(::chown(env.user_dir().c_str(), 12345, 12345), 0);
    EXPECT_FALSE(lock.try_lock("korvelta-pilot-8767.lock").ok());
    fs::remove(env.user_dir());
  }

  // Its own folder left open to others is closed again and used.
  fs::create_directory(env.user_dir());
  fs::permissions(env.user_dir(), fs::perms::all);
  auto ok = lock.try_lock("korvelta-pilot-8767.lock");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(fs::status(env.user_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_FALSE(lock.try_lock("../escape.lock").ok());
}

TEST(InstanceLock, UsesAPrivateRuntimeFolder) {
  LockEnv env;
  fs::path xdg = env.root() / "run";
  fs::create_directory(xdg);
  fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  auto folder = base::platform::lock_folder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, xdg);

  // One that others may write is not used.
  fs::permissions(xdg, fs::perms::all, fs::perm_options::replace);
  folder = base::platform::lock_folder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, env.user_dir());
}
