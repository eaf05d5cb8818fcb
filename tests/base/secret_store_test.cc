// The token protection layer: sealed blobs that only the same user's key opens.

#include "base/platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "tests/temp_dir.h"

using base::platform::SecretStore;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(SecretStore, RoundTripWithPrivateKeyFile) {
  kvtest::TempDir dir;
  SecretStore store(dir / "keys");
  auto blob = store.protect("tok-secret-1", "KORVELTA Livery Sync", "entropy");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->substr(0, 4), "KVSB");
  EXPECT_EQ(blob->find("tok-secret-1"), std::string::npos);
  EXPECT_NE(blob->find("KORVELTA Livery Sync"), std::string::npos);  // the description is open
  auto back = store.unprotect(*blob, "entropy");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "tok-secret-1");
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys" / "key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "keys" / "key"), 32u);
  // Two blobs of one secret differ (a fresh nonce each), and the empty secret seals too.
  EXPECT_NE(*store.protect("tok-secret-1", "", "entropy"),
            *store.protect("tok-secret-1", "", "entropy"));
  EXPECT_EQ(*store.unprotect(*store.protect("", "d", ""), ""), "");
}

TEST(SecretStore, ForeignDamagedOrUnboundBlobsFail) {
  kvtest::TempDir dir;
  SecretStore mine(dir / "mine");
  SecretStore theirs(dir / "theirs");
  const std::string blob = *mine.protect("tok-secret-1", "desc", "entropy");
  ASSERT_TRUE(theirs.protect("x"));  // the other user has a key of their own

  EXPECT_FALSE(theirs.unprotect(blob, "entropy"));
  EXPECT_FALSE(mine.unprotect(blob, "other entropy"));
  EXPECT_FALSE(mine.unprotect(blob.substr(0, blob.size() - 1), "entropy"));
  EXPECT_FALSE(mine.unprotect("", "entropy"));
  EXPECT_FALSE(mine.unprotect("KVSB", "entropy"));
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(mine.unprotect(bad, "entropy")) << "byte " << i;
  }
  // unprotect never makes a key: a user without one reads nothing.
  SecretStore none(dir / "none");
  EXPECT_FALSE(none.unprotect(blob, "entropy"));
  EXPECT_FALSE(fs::exists(dir / "none" / "key"));
}

TEST(SecretStore, RefusesKeyFilesOthersMayRead) {
  kvtest::TempDir dir;
  SecretStore store(dir / "keys");
  const std::string blob = *store.protect("tok", "", "");
  ::chmod((dir / "keys" / "key").c_str(), 0644);
  EXPECT_FALSE(store.unprotect(blob, ""));
  // ... and never replaces it behind the user's back, saying why.
  EXPECT_EQ(store.protect("tok", "", "").error(), "файл ключа " + (dir / "keys" / "key").string() +
                                                      " — не личный файл этого пользователя");
  ::chmod((dir / "keys" / "key").c_str(), 0600);
  EXPECT_TRUE(store.unprotect(blob, ""));

  // A key folder that others may enter is closed again.
  ::chmod((dir / "keys").c_str(), 0755);
  SecretStore fresh(dir / "keys2");
  ASSERT_TRUE(fresh.protect("a"));
  ::chmod((dir / "keys2").c_str(), 0755);
  fs::remove(dir / "keys2" / "key");
  ASSERT_TRUE(fresh.protect("a"));
  EXPECT_EQ(mode_of(dir / "keys2"), 0700u);

  // A symbolic link in place of the key is refused.
  SecretStore linked(dir / "linked");
  fs::create_directory(dir / "linked");
  ::chmod((dir / "linked").c_str(), 0700);
  fs::create_symlink(dir / "keys" / "key", dir / "linked" / "key");
  EXPECT_FALSE(linked.unprotect(blob, ""));
}

// Where the key cannot be kept, sealing says so in the user's words, naming the place.
TEST(SecretStore, AKeyFolderThatCannotBeMadeIsNamed) {
  kvtest::TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "plain", "x"));
  const fs::path under = dir / "plain" / "keys";
  EXPECT_EQ(SecretStore(under).protect("tok").error(),
            "на месте папки — файл (" + under.string() + ": Not a directory)");
  EXPECT_EQ(SecretStore(dir / "plain").protect("tok").error(),
            "папка ключей " + (dir / "plain").string() + " — не папка этого пользователя");
}
