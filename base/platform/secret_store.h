#pragma once
// Protection of small secrets (a site token) for the OS user who runs the program: a blob that
// only the same user on the same machine can turn back into the secret, bound to an optional
// description and entropy given by the caller. On Windows this is the user's data-protection
// service; here the blob is sealed with AES-256-GCM under a per-user key.
//
// The key: 32 random bytes in the file "key" of a folder that only the user may enter (0700),
// the file itself 0600, both outside any program's data folder (key_dir()). The key is made on
// the first protect() and never by unprotect(). A key file that is not a regular file of this
// user with exactly 32 bytes, or that others may read, is refused.
//
// The blob, all integers little-endian:
//   "KVSB"                 4 bytes, the tag
//   version                1 byte, BLOB_VERSION
//   description length     2 bytes, then the description as given (UTF-8)
//   nonce                  12 random bytes
//   sealed secret          as long as the secret
//   GCM tag                16 bytes
// The authenticated data are every byte before the nonce, then the entropy's length in 4
// bytes and the entropy. Any change of the blob, another key or another entropy fails.
//
// Thread-safety: SecretStore keeps no state but its folder; safe from any thread. Two
// processes that make the key at once agree on one (the first link wins).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::platform {

inline constexpr std::string_view BLOB_TAG = "KVSB";
inline constexpr uint8_t BLOB_VERSION = 1;
inline constexpr std::size_t SECRET_KEY_BYTES = 32;
inline constexpr std::size_t BLOB_NONCE_BYTES = 12;
inline constexpr std::size_t BLOB_GCM_TAG_BYTES = 16;
inline constexpr std::size_t MAX_DESCRIPTION = 1024;

// The user's key folder: $XDG_STATE_HOME/korvelta-secrets, else ~/.local/state/korvelta-secrets.
std::filesystem::path key_dir();

class SecretStore {
 public:
  explicit SecretStore(std::filesystem::path dir = key_dir()) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Seals data; makes the key when there is none. An error when the key cannot be made or
  // read, or the description is longer than MAX_DESCRIPTION.
  Result<std::string> protect(std::string_view data, std::string_view description = "",
                              std::string_view entropy = "") const;
  // Opens a blob of protect(); an error for a damaged or foreign blob, another entropy, or
  // no usable key. Never creates the key.
  Result<std::string> unprotect(std::string_view blob, std::string_view entropy = "") const;

 private:
  Result<std::string> read_key_() const;
  Result<std::string> make_key_() const;

  std::filesystem::path dir_;
};

}  // namespace base::platform
