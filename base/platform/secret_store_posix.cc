/*
 * Encrypts secrets with AES-256-GCM under a random key kept in a private file, and opens them
 * again. protect() takes the key from read_key_(), turns to make_key_() when that fails, and
 * returns one string: BLOB_TAG, version, description length, description, nonce, ciphertext, GCM
 * tag. unprotect() cuts the same layout apart and uses the existing key without making one. The
 * description stays readable in the blob but is authenticated together with the caller's entropy,
 * so both calls must build that data in the same way. No key is held between calls: each reads the
 * file anew.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/failure_text.h"
#include "base/platform/secret_store.h"

namespace base::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* KEY_FILE_NAME = "key";
constexpr const char* SEAL_FAILED = "не удалось зашифровать секрет";

// A failed system call on path in the user's words, the system's own message kept.
std::string errno_text(const fs::path& path, int e, bool reading = false) {
  return failure_text(std::error_code(e, std::system_category()), path.string(), reading);
}

// Allocation may leave p null, so users test it before the first EVP call; freeing null does
// nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Least significant byte first: v = 300 with bytes = 2 appends 0x2C, then 0x01. Bits above the
// requested width are dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The inverse of put_le; the caller checks that the range lies inside in. The cast through
// unsigned char keeps a byte such as 0xF0 from being sign-extended over the higher bytes.
uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

// The length before entropy is written even when entropy is empty, and the header carries its own
// description length, so text moved from one field to the other changes the authenticated bytes.
std::string aad_of(std::string_view header, std::string_view entropy) {
  std::string aad(header);
  put_le(aad, entropy.size(), 4);
  aad.append(entropy);
  return aad;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Wipes key material before the memory goes back.
struct KeyBytes {
  std::string k;
  ~KeyBytes() { OPENSSL_cleanse(k.data(), k.size()); }
};

// The folder made (0700) when missing, refused when it is not this user's folder; a folder of
// this user that others may enter is closed.
Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  // The error can be dropped: a parent that is still missing makes the mkdir below fail and report
  // it.
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text(dir, errno));
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a
  // directory of this user.
  if (::lstat(dir.c_str(), &st) != 0) return err(errno_text(dir, errno, true));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return err("папка ключей " + dir.string() + " — не папка этого пользователя");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err(errno_text(dir, errno));
  return ok();
}

}  // namespace

fs::path key_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME counts as unset; with HOME=/home/u the result is then under
  // /home/u/.local/state.
  if (state != nullptr && state[0] == '/') return fs::path(state) / "korvelta-secrets";
  const char* home = std::getenv("HOME");
  fs::path base = (home != nullptr && home[0] != 0) ? fs::path(home) : fs::path("/tmp");
  return base / ".local" / "state" / "korvelta-secrets";
}

Result<std::string> SecretStore::read_key_() const {
  const fs::path file = dir_ / KEY_FILE_NAME;
  // O_NONBLOCK: a FIFO under the key's name fails the check below instead of waiting.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(errno_text(file, errno, true));
  struct stat st {};
  std::string key;
  std::string problem;
  // fstat on the open descriptor checks the very file that is read, even if the name is replaced
  // meanwhile. Mode 0600 passes and 0640 does not, since 077 covers the group and other bits.
  if (::fstat(fd, &st) != 0) {
    problem = errno_text(file, errno, true);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
             st.st_size != static_cast<off_t>(SECRET_KEY_BYTES)) {
    problem = "файл ключа " + file.string() + " — не личный файл этого пользователя";
  } else {
    key.resize(SECRET_KEY_BYTES);
    std::size_t got = 0;
    while (got < key.size()) {
      const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != key.size()) problem = "файл ключа " + file.string() + " короче ключа";
  }
  ::close(fd);
  if (!problem.empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    return err(problem);
  }
  return key;
}

Result<std::string> SecretStore::make_key_() const {
  if (auto st = ensure_dir(dir_); !st) return err(st.error());
  KeyBytes key;
  key.k.resize(SECRET_KEY_BYTES);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.k.data()), SECRET_KEY_BYTES) != 1)
    return err("не удалось получить случайные байты для ключа");
  std::string suffix(8, '0');
  unsigned char r[4];
  if (RAND_bytes(r, sizeof r) != 1) return err("не удалось получить случайные байты для ключа");
  static const char* HEX = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    suffix[2 * i] = HEX[r[i] >> 4];
    suffix[2 * i + 1] = HEX[r[i] & 15];
  }
  const fs::path tmp = dir_ / (std::string(KEY_FILE_NAME) + "." + suffix + ".tmp");
  const fs::path file = dir_ / KEY_FILE_NAME;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno_text(tmp, errno));
  std::size_t put = 0;
  // A write that returns 0 sets no errno, so EIO stands for that case.
  int write_errno = EIO;
  while (put < key.k.size()) {
    const ssize_t n = ::write(fd, key.k.data() + put, key.k.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_errno = errno;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before link gives them the final name, so a reader of that name does not
  // meet a half-written key.
  const bool written = put == key.k.size() && ::fsync(fd) == 0;
  if (put == key.k.size() && !written) write_errno = errno;
  ::close(fd);
  // link() never replaces a key another process made meanwhile: that one wins.
  const bool linked = written && ::link(tmp.c_str(), file.c_str()) == 0;
  // Saved before unlink can overwrite errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (!written) return err(errno_text(tmp, write_errno));
  if (!linked && link_errno != EEXIST) return err(errno_text(file, link_errno));
  // Reading back returns whichever key holds the name, ours or another process's, after the usual
  // checks.
  return read_key_();
}

Result<std::string> SecretStore::protect(std::string_view data, std::string_view description,
                                         std::string_view entropy) const {
  if (description.size() > MAX_DESCRIPTION) return err("description too long");
  auto key = read_key_();
  // Any read failure comes here, not just a missing file; an unsuitable file under the key's name
  // still ends in an error, because make_key_ cannot link over it.
  if (!key) key = make_key_();
  if (!key) return err(key.error());
  KeyBytes k{std::move(*key)};

  std::string blob(BLOB_TAG);
  blob.push_back(static_cast<char>(BLOB_VERSION));
  put_le(blob, description.size(), 2);
  blob.append(description);
  // Taken while blob holds just the header, before the nonce is appended; unprotect cuts out the
  // same span.
  const std::string aad = aad_of(blob, entropy);
  std::string nonce(BLOB_NONCE_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), BLOB_NONCE_BYTES) != 1)
    return err("не удалось получить случайные байты для шифра");
  blob += nonce;

  CipherCtx c;
  std::string sealed(data.size() + 16, '\0');
  int n = 0, total = 0;
  if (c.p == nullptr ||
      EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, BLOB_NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, bytes(k.k), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1)
    return err(SEAL_FAILED);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (!data.empty() &&
      EVP_EncryptUpdate(c.p, out, &n, bytes(data), static_cast<int>(data.size())) != 1)
    return err(SEAL_FAILED);
  // With empty data the update is skipped and n still holds the count from the authenticated-data
  // call, so it must not be used.
  total = data.empty() ? 0 : n;
  if (EVP_EncryptFinal_ex(c.p, out + total, &n) != 1) return err(SEAL_FAILED);
  total += n;
  sealed.resize(static_cast<std::size_t>(total));
  std::string tag(BLOB_GCM_TAG_BYTES, '\0');
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, BLOB_GCM_TAG_BYTES, tag.data()) != 1)
    return err(SEAL_FAILED);
  blob += sealed;
  blob += tag;
  return blob;
}

Result<std::string> SecretStore::unprotect(std::string_view blob, std::string_view entropy) const {
  const std::size_t head = BLOB_TAG.size() + 1 + 2;
  if (blob.size() < head || blob.substr(0, BLOB_TAG.size()) != BLOB_TAG) return err("not a blob");
  if (static_cast<uint8_t>(blob[BLOB_TAG.size()]) != BLOB_VERSION)
    return err("unknown blob version");
  const std::size_t desc = get_le(blob, BLOB_TAG.size() + 1, 2);
  // This bound keeps the subtraction for body_len from wrapping; equality means an empty body,
  // which is valid.
  if (blob.size() < head + desc + BLOB_NONCE_BYTES + BLOB_GCM_TAG_BYTES) return err("short blob");
  const std::string_view header = blob.substr(0, head + desc);
  const std::string_view nonce = blob.substr(head + desc, BLOB_NONCE_BYTES);
  const std::size_t body_at = head + desc + BLOB_NONCE_BYTES;
  const std::size_t body_len = blob.size() - body_at - BLOB_GCM_TAG_BYTES;
  const std::string_view body = blob.substr(body_at, body_len);
  std::string tag(blob.substr(body_at + body_len));

  // There is no fallback to make_key_ here: a fresh key could not open an existing blob.
  auto key = read_key_();
  if (!key) return err(key.error());
  KeyBytes k{std::move(*key)};
  const std::string aad = aad_of(header, entropy);

  CipherCtx c;
  std::string plain(body.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0, total = 0;
  if (c.p == nullptr ||
      EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, BLOB_NONCE_BYTES, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, bytes(k.k), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1)
    return err("cannot open the blob");
  if (!body.empty() &&
      EVP_DecryptUpdate(c.p, out, &n, bytes(body), static_cast<int>(body.size())) != 1)
    return err("cannot open the blob");
  total = body.empty() ? 0 : n;
  // The tag is compared in EVP_DecryptFinal_ex, so it must be set first. Until that call succeeds
  // the decrypted bytes are unverified, and on a mismatch they are wiped instead of returned.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, BLOB_GCM_TAG_BYTES, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, out + total, &n) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return err("the blob is damaged or not this user's");
  }
  total += n;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

}  // namespace base::platform
