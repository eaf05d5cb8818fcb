#pragma once
// The site client of korvelta-livery-sync: JSON requests to the site's REST API with an
// optional bearer token, the streamed download of a livery archive with a size limit, a cancel
// flag and its SHA-256, the multipart upload of an own livery with progress and cancel, and the
// version check. Every failure of the network or the site comes back as an ApiError whose
// message is ready for the user; a refused token is kind auth (status 401), on which the
// program signs the user out locally; a set cancel flag is kind cancelled.
//
// Requests carry User-Agent USER_AGENT, Accept "application/json" (a download
// "application/zip, */*") and Accept-Language "en" or "ru"; token requests also carry
// Authorization "Bearer <token>" and are never sent without a token.
//
// Thread-safety: a Client is used by one thread at a time and holds no connection between
// requests; several clients may run at once. Cancel flags are set from other threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "livery_sync/engine/paths.h"

namespace livery {

using ojson = nlohmann::ordered_json;

extern const std::string USER_AGENT;               // "KORVELTA-Livery-Sync/<version> (Windows)"
inline constexpr std::size_t CHUNK = 65536;        // largest upload piece handed over at once
inline constexpr int64_t MAX_DOWNLOAD = 67108864;  // largest archive a download accepts
inline constexpr std::size_t MAX_JSON_REPLY = 33554432;
inline constexpr std::size_t MAX_ERROR_BODY = 262144;
inline constexpr std::size_t MAX_UPLOAD_REPLY = 4194304;

struct ApiError {
  enum class Kind { api, auth, cancelled };
  Kind kind = Kind::api;
  int status = 0;  // the HTTP status; 0 when no answer came or the request was refused locally
  std::string message;
  ojson data = ojson::object();  // the site's reply object

  bool is_auth() const { return kind == Kind::auth; }
  bool is_cancelled() const { return kind == Kind::cancelled; }
};

template <typename T>
using ApiResult = base::Result<T, ApiError>;

// One member of a catalogue archive.
struct LiveryFile {
  std::string path;
  std::optional<int64_t> size;
  std::string sha256;
  ojson to_json() const;
};

struct LiveryAuthor {
  ojson id;  // as the site gives it
  std::string name;
};

// One livery of the site's catalogue.
struct LiveryEntry {
  ojson id;  // a whole number as the site gives it
  std::string folder;
  std::string title;
  std::optional<LiveryAuthor> author;
  ojson car;
  std::string car_name;
  ojson number;
  std::optional<int64_t> size;
  ojson version;
  std::string sha256;
  std::string url;  // a path on the site or an absolute address
  std::vector<LiveryFile> files;
  ojson updated_at;  // passed to the interface unchanged
  ojson preview;

  static LiveryEntry from_json(const ojson& j);
  ojson to_json() const;
  // The author's id, or null.
  ojson author_id() const { return author ? author->id : ojson(nullptr); }
};

struct Download {
  std::string sha256;  // of what arrived, lower-case hexadecimal
  int64_t bytes = 0;
  std::string announced;  // X-Livery-Sha256, trimmed, lower case; "" when absent
};

// The text of "sha_mismatch" when what arrived differs from the catalogue's digest or from the
// announced one (each compared in lower case, and only when not empty); "" when it matches.
std::string digest_mismatch(const Download& d, std::string_view catalogue_sha);

// (bytes so far, expected total or body length)
using Progress = std::function<void(int64_t, int64_t)>;

// The preview image of an upload.
struct Preview {
  std::string file_name;
  std::string bytes;
};

class Client {
 public:
  explicit Client(std::string base_url, std::string token = "", std::string lang = "ru",
                  double timeout_s = 20.0);

  // A path resolved against the base (a base path of its own is kept); an absolute
  // http(s) address unchanged.
  std::string url(std::string_view path) const;

  ApiResult<ojson> request_json(const std::string& method, std::string_view path,
                                const std::optional<ojson>& payload = std::nullopt,
                                bool auth = false, std::optional<double> timeout_s = std::nullopt);

  ApiResult<ojson> link_start(const std::string& name);
  ApiResult<ojson> link_poll(const std::string& device);
  ApiResult<ojson> me();
  ApiResult<ojson> logout();
  ApiResult<ojson> version();
  ApiResult<std::vector<LiveryEntry>> liveries(const std::string& game = "acc", bool races = false,
                                               bool mine = false);
  // Streams the archive into out, hashing it on the way; stops past MAX_DOWNLOAD.
  ApiResult<Download> download(std::string_view url, std::ostream& out, const Progress& progress,
                               const std::atomic<bool>* cancel,
                               std::optional<int64_t> expected_size = std::nullopt);
  ApiResult<ojson> upload(const std::string& zip_bytes, const std::string& folder,
                          const std::string& title, const std::string& car_name,
                          const std::optional<Preview>& preview, const std::string& game,
                          const Progress& progress, const std::atomic<bool>* cancel);
  ApiResult<ojson> delete_livery(int64_t livery_id);

  // Requests made from now on stop when this flag is set (kind cancelled).
  void set_abort_flag(const std::atomic<bool>* flag) { abort_ = flag; }

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

 private:
  base::HttpFields headers_(bool auth, const char* accept) const;

  std::string base_;
  std::string token_;
  std::string lang_;
  double timeout_s_;
  const std::atomic<bool>* abort_ = nullptr;
  std::unique_ptr<base::HttpClient> http_;
};

// JSON in the site's request form: non-ASCII characters as \u escapes, ", " and ": ".
std::string dump_request_json(const ojson& v);

// The multipart body of an upload (fields game, folder, title, car_name, then the files).
std::string multipart_body(const std::string& boundary, const std::string& zip_bytes,
                           const std::string& folder, const std::string& title,
                           const std::string& car_name, const std::optional<Preview>& preview,
                           const std::string& game);

// The numbers of a version text: leading "v"/"V" dropped, split at "."; each part is the number
// its leading digits write (0 when it starts with none), so "1.10-rc2" is (1, 10).
std::vector<int64_t> version_tuple(std::string_view v);
// True when latest is newer than current (the shorter padded with zeros).
bool is_newer(std::string_view latest, std::string_view current);

}  // namespace livery
