// The livery program's config.json in any state, and a stored token in any state: settings
// always load within their rules and write back as the same settings; a token value that
// this user's key did not seal never reads as a token.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/platform/secret_store.h"
#include "livery_sync/app/config.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::platform::SecretStore store(
      fs::temp_directory_path() / ("kv-fuzz-settings-" + std::to_string(::getpid())));
  static const std::string sealed = [] {
    auto s = livery::encrypt_str(store, "tok-fuzz");
    if (!s) std::abort();
    return *s;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const livery::Settings s = livery::parse_settings(bytes);
  if (s.lang != "ru" && s.lang != "en") std::abort();
  if (s.mode != "" && s.mode != "races" && s.mode != "all") std::abort();
  if (s.auto_sync_minutes < 1 || s.auto_sync_minutes > 1440) std::abort();
  if (s.cleanup_hours < 1 || s.cleanup_hours > 720) std::abort();
  if (!(livery::parse_settings(livery::dump_settings(s)) == s)) std::abort();
  (void)livery::clean_site_url(bytes);

  // Any text as the stored token, and any bytes as a blob: nothing reads back but the one
  // token this key sealed (a text may differ from it only outside the Base64 alphabet).
  if (const std::string tok = livery::decrypt_str(store, bytes); !tok.empty() && tok != "tok-fuzz")
    std::abort();
  if (livery::decrypt_str(store, sealed) != "tok-fuzz") std::abort();
  if (store.unprotect(bytes, livery::TOKEN_ENTROPY)) std::abort();
  const std::string text = base::base64_encode(bytes);
  if (base::base64_decode(text) != std::string(bytes)) std::abort();
  return 0;
}
