/*
 * Talks to the livery site over HTTP and turns each outcome into a value or an ApiError. The
 * Client methods fill a base::HttpCall, hand it to http_->send and then sort the answer in a fixed
 * order: a stop raised by their own callbacks, no answer, a status outside 2xx, and last the body.
 * Small JSON calls share request_json, while download and upload stream their bytes through
 * callbacks that write to locals of the same method, read once send has returned. Digest and
 * version comparison work on plain values and need no network.
 */
#include "livery_sync/engine/api.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/py.h"
#include "base/sha256.h"
#include "livery_sync/engine/acc.h"
#include "livery_sync/engine/paths.h"
#include "livery_sync/engine/texts.h"

namespace livery {

const std::string USER_AGENT = std::string("KORVELTA-Livery-Sync/") + VERSION + " (Windows)";

namespace {

// Depth limit handed to the parser for each reply. An error body the parser refuses merely loses
// its data, while a 2xx reply it refuses fails the call.
constexpr int REPLY_MAX_DEPTH = 512;

ApiError api_error(int status, std::string message, ojson data = ojson::object()) {
  return ApiError{ApiError::Kind::api, status, std::move(message), std::move(data)};
}
ApiError auth_error(ojson data = ojson::object()) {
  return ApiError{ApiError::Kind::auth, 401, t("unauthorized"), std::move(data)};
}
ApiError cancelled_error() {
  return ApiError{ApiError::Kind::cancelled, 0, t("cancelled"), ojson::object()};
}
ApiError net_error(const std::string& e) { return api_error(0, t("net", {{"e", e}})); }

bool ok_status(int status) { return status >= 200 && status < 300; }

// The failure of an answer outside 2xx, from at most MAX_ERROR_BODY bytes of its body.
ApiError status_error(int status, const std::string& reason, std::string_view body) {
  // A body cut at the limit usually no longer parses. Data then stays an empty object, both keys
  // below come out empty and the message falls back to the reason phrase.
  auto parsed = base::parse_json_limited(body.substr(0, MAX_ERROR_BODY), REPLY_MAX_DEPTH);
  ojson data = parsed && parsed->is_object() ? std::move(*parsed) : ojson::object();
  // For 401 the site's own text is not used as the message; it stays reachable in data, and the
  // user reads the fixed "unauthorized" text.
  if (status == 401) return auth_error(std::move(data));
  std::string message;
  // The first non-empty text wins, so {"error": "", "detail": "Too long"} gives "Too long".
  for (const char* key : {"error", "detail"}) {
    const std::string v = base::text(data, key);
    if (!v.empty()) {
      message = v;
      break;
    }
  }
  if (message.empty()) message = reason;
  if (message.empty()) message = t("http", {{"status", std::to_string(status)}, {"e", ""}});
  return api_error(status, std::move(message), std::move(data));
}

// Separates a request stopped by its cancel flag from a real network failure, so that callers can
// tell a user's cancel from an error worth showing.
ApiError transport_error(const base::HttpClientReply& r) {
  if (r.failure == base::HttpFailure::aborted) return cancelled_error();
  return net_error(r.error);
}

// Appends v to out by walking objects and arrays itself, because the library's compact dump puts
// no space after commas and colons. An object a holding 1 and 2 in an array becomes {"a": [1, 2]}.
// Floats go through base::py::float_str; other scalars and the keys use the library dump with
// ASCII output, where invalid UTF-8 is replaced instead of throwing.
void dump_request_value(const ojson& v, std::string& out) {
  if (v.is_object()) {
    out += "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += ojson(it.key()).dump(-1, ' ', true, ojson::error_handler_t::replace);
      out += ": ";
      dump_request_value(it.value(), out);
    }
    out += "}";
  } else if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      dump_request_value(item, out);
    }
    out += "]";
  } else if (v.is_number_float()) {
    out += base::py::float_str(v.get<double>());
  } else {
    out += v.dump(-1, ' ', true, ojson::error_handler_t::replace);
  }
}

// Makes the variable part of an upload's multipart boundary. Each digit takes the low four bits of
// one draw, so 32 digits carry 128 bits and a clash with bytes inside the archive is not a
// practical concern.
std::string random_hex32() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(digits[rd() & 15]);
  return out;
}

// The result goes between quotes in a part header, where a quote would end the file name early and
// a line break would end the header line.
std::string strip_quotes_and_breaks(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Only s is folded to lower case, so the suffix must be passed in lower case already: "A.PNG"
// matches ".png", but nothing matches ".PNG".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Encodes byte by byte for a query value: "a b&c" becomes "a+b%26c", and a two-byte UTF-8
// character becomes two %XX groups. The loop variable is unsigned so that c >> 4 stays within 0 to
// 15 for bytes above 127.
std::string query_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

ojson LiveryFile::to_json() const {
  ojson j = ojson::object();
  j["path"] = path;
  j["size"] = size ? ojson(*size) : ojson(nullptr);
  j["sha256"] = sha256;
  return j;
}

// Reads one catalogue item leniently: a field that is missing or of another type is meant to leave
// an empty or null value, not to fail the whole list. The fields held as ojson keep whatever JSON
// type the site sent, so that to_json can hand them on unchanged.
LiveryEntry LiveryEntry::from_json(const ojson& j) {
  LiveryEntry e;
  e.id = base::value_or_null(j, "id");
  e.folder = base::text(j, "folder");
  e.title = base::text(j, "title");
  if (const ojson* a = base::field(j, "author"); a && a->is_object())
    e.author = LiveryAuthor{base::value_or_null(*a, "id"), base::text(*a, "name")};
  e.car = base::value_or_null(j, "car");
  e.car_name = base::text(j, "car_name");
  e.number = base::value_or_null(j, "number");
  e.size = to_whole(base::field_or_null(j, "size"));
  e.version = base::value_or_null(j, "version");
  e.sha256 = base::text(j, "sha256");
  e.url = base::text(j, "url");
  if (const ojson* files = base::field(j, "files"); files && files->is_array()) {
    for (const ojson& f : *files) {
      // Members that are not objects are dropped, so files may be shorter than the array in the
      // reply.
      if (!f.is_object()) continue;
      e.files.push_back(LiveryFile{base::text(f, "path"), to_whole(base::field_or_null(f, "size")),
                                   base::text(f, "sha256")});
    }
  }
  e.updated_at = base::value_or_null(j, "updated_at");
  e.preview = base::value_or_null(j, "preview");
  return e;
}

// Writes the same keys that from_json reads. An absent author or size is written as null, so the
// keys are present in each result.
ojson LiveryEntry::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["folder"] = folder;
  j["title"] = title;
  if (author) {
    ojson a = ojson::object();
    a["id"] = author->id;
    a["name"] = author->name;
    j["author"] = std::move(a);
  } else {
    j["author"] = nullptr;
  }
  j["car"] = car;
  j["car_name"] = car_name;
  j["number"] = number;
  j["size"] = size ? ojson(*size) : ojson(nullptr);
  j["version"] = version;
  j["sha256"] = sha256;
  j["url"] = url;
  ojson files_json = ojson::array();
  for (const LiveryFile& f : files) files_json.push_back(f.to_json());
  j["files"] = std::move(files_json);
  j["updated_at"] = updated_at;
  j["preview"] = preview;
  return j;
}

std::string dump_request_json(const ojson& v) {
  std::string out;
  dump_request_value(v, out);
  return out;
}

// Trailing slashes are removed here because url() adds exactly one itself before it resolves a
// path.
Client::Client(std::string base_url, std::string token, std::string lang, double timeout_s)
    : token_(std::move(token)),
      lang_(std::move(lang)),
      timeout_s_(timeout_s),
      http_(std::make_unique<base::HttpClient>()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_ = std::move(base_url);
}

// Leading slashes are dropped so that the path resolves below the base's own path: with a base
// path of /app, "/api/me" leads to /app/api/me. Kept, the slash would make it root-relative and
// /app would be lost.
std::string Client::url(std::string_view path) const {
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) return std::string(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::resolve_url(base_ + "/", path);
}

// Any language other than "en" is sent as "ru". The token is added without a check, so callers
// that pass auth must have ruled out an empty one first.
base::HttpFields Client::headers_(bool auth, const char* accept) const {
  base::HttpFields h = {{"User-Agent", USER_AGENT},
                        {"Accept", accept},
                        {"Accept-Language", lang_ == "en" ? "en" : "ru"}};
  if (auth) h.emplace_back("Authorization", "Bearer " + token_);
  return h;
}

// Sends one request and returns the parsed reply. Without a timeout of its own the call uses the
// client's timeout_s_, and it can be stopped only through abort_.
ApiResult<ojson> Client::request_json(const std::string& method, std::string_view path,
                                      const std::optional<ojson>& payload, bool auth,
                                      std::optional<double> timeout_s) {
  if (auth && token_.empty()) return base::unexpected(auth_error());
  base::HttpCall call;
  call.method = method;
  call.url = url(path);
  call.headers = headers_(auth, "application/json");
  if (payload) {
    call.body = dump_request_json(*payload);
    call.headers.emplace_back("Content-Type", "application/json");
  }
  call.timeout_s = timeout_s.value_or(timeout_s_);
  call.max_body = MAX_JSON_REPLY;
  call.cancel = abort_;
  const base::HttpClientReply r = http_->send(call);
  if (!r.answered()) return base::unexpected(transport_error(r));
  if (!ok_status(r.status)) return base::unexpected(status_error(r.status, r.reason, r.body));
  // A 2xx answer without a body, such as a 204, counts as success and yields an empty object, so
  // callers can look up fields without a special case.
  if (r.body.empty()) return ojson::object();
  // A reply cut at max_body is rejected before parsing, since the part that did arrive does not
  // stand for the whole.
  auto parsed = r.body_truncated ? std::nullopt : base::parse_json_limited(r.body, REPLY_MAX_DEPTH);
  if (!parsed)
    return base::unexpected(
        api_error(r.status, t("http", {{"status", std::to_string(r.status)}, {"e", "не JSON"}})));
  return std::move(*parsed);
}

ApiResult<ojson> Client::link_start(const std::string& name) {
  return request_json("POST", "/api/app/link", ojson{{"name", name}});
}

ApiResult<ojson> Client::link_poll(const std::string& device) {
  return request_json("POST", "/api/app/link/poll", ojson{{"device", device}});
}

ApiResult<ojson> Client::me() { return request_json("GET", "/api/app/me", std::nullopt, true); }

// Posts an empty JSON object, so the request still has a body and a Content-Type. The client keeps
// its token_ afterwards; dropping it is up to the caller.
ApiResult<ojson> Client::logout() {
  return request_json("POST", "/api/app/logout", ojson::object(), true);
}

ApiResult<ojson> Client::version() { return request_json("GET", "/api/app/version"); }

// The token is needed only when races or mine is asked for; the plain catalogue works signed out.
// A reply without a "liveries" array gives an empty list, not an error.
ApiResult<std::vector<LiveryEntry>> Client::liveries(const std::string& game, bool races,
                                                     bool mine) {
  std::string query = "game=" + query_escape(game);
  if (races) query += "&races=1";
  if (mine) query += "&mine=1";
  auto reply = request_json("GET", "/api/liveries?" + query, std::nullopt, races || mine);
  if (!reply) return base::unexpected(reply.error());
  std::vector<LiveryEntry> out;
  if (const ojson* list = base::field(*reply, "liveries"); list && list->is_array())
    for (const ojson& item : *list)
      if (item.is_object()) out.push_back(LiveryEntry::from_json(item));
  return out;
}

// Streams the archive while hashing it. On failure out may already hold part of the archive, so
// the caller must discard it. Success means only that the transfer ended well: comparing the
// digests is left to digest_mismatch.
ApiResult<Download> Client::download(std::string_view address, std::ostream& out,
                                     const Progress& progress, const std::atomic<bool>* cancel,
                                     std::optional<int64_t> expected_size) {
  const std::string target = url(address);
  if (target.rfind("https://", 0) != 0 && target.rfind("http://", 0) != 0)
    return base::unexpected(net_error("bad url"));

  base::HttpCall call;
  call.url = target;
  call.headers = headers_(false, "application/zip, */*");  // never the token: maybe another host
  call.timeout_s = 60.0;
  // A flag passed in replaces abort_ for this call; the two are not combined.
  call.cancel = cancel != nullptr ? cancel : abort_;

  int status = 0;
  std::string reason;
  std::string error_body;
  Download result;
  int64_t total = 0;
  base::Sha256 sha;
  bool cancelled = false, too_big = false, write_failed = false, error_body_full = false;

  // Runs before any body piece and stores the status that on_body needs to tell archive bytes from
  // an error text.
  call.on_head = [&](const base::HttpClientReply& head) {
    status = head.status;
    reason = head.reason;
    if (!ok_status(status)) return true;
    std::string digest = base::py::strip(head.header("X-Livery-Sha256"));
    for (char& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    result.announced = digest;
    // total only feeds the progress callback. The catalogue's size is preferred over
    // Content-Length, and 0 stands for an unknown total.
    if (expected_size)
      total = *expected_size;
    else
      total = base::py::parse_int(head.header("Content-Length")).value_or(0);
    return true;
  };
  call.on_body = [&](std::string_view piece) {
    if (!ok_status(status)) {
      // Error text goes to error_body and never into out. room cannot wrap below zero, because
      // reading stops as soon as the limit is reached.
      const std::size_t room = MAX_ERROR_BODY - error_body.size();
      error_body.append(piece.substr(0, room));
      if (error_body.size() >= MAX_ERROR_BODY) {
        error_body_full = true;
        return false;
      }
      return true;
    }
    if (cancel != nullptr && cancel->load()) {
      cancelled = true;
      return false;
    }
    // Checked before the write, so out never receives more than MAX_DOWNLOAD bytes. An archive of
    // exactly 67108864 bytes passes; one byte more stops the transfer.
    if (result.bytes + static_cast<int64_t>(piece.size()) > MAX_DOWNLOAD) {
      too_big = true;
      return false;
    }
    result.bytes += static_cast<int64_t>(piece.size());
    sha.update(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) {
      write_failed = true;
      return false;
    }
    if (progress) progress(result.bytes, total);
    return true;
  };

  const base::HttpClientReply r = http_->send(call);
  // The callbacks' own reasons come first: returning false ends the transfer early, and r alone
  // would not say which of them stopped it.
  if (cancelled) return base::unexpected(cancelled_error());
  if (too_big) return base::unexpected(api_error(0, t("too_big")));
  if (write_failed) return base::unexpected(api_error(0, t("write_failed", {{"e", "disk"}})));
  // A full error_body also ends the transfer from this side, so in that case the missing rest is
  // no network failure and the status below decides.
  if (!r.answered() && !error_body_full) return base::unexpected(transport_error(r));
  if (!ok_status(status)) return base::unexpected(status_error(status, reason, error_body));
  // Catches a flag set after the last piece was checked, so a cancelled download is not reported
  // as complete.
  if (cancel != nullptr && cancel->load()) return base::unexpected(cancelled_error());
  result.sha256 = sha.hex_digest();
  return result;
}

// The two digests are checked independently, and one mismatch is enough to reject the file. Only
// the catalogue's text is normalised here; d.announced and d.sha256 must be trimmed and in lower
// case, as download leaves them.
std::string digest_mismatch(const Download& d, std::string_view catalogue_sha) {
  std::string expected = base::py::strip(catalogue_sha);
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if ((!expected.empty() && expected != d.sha256) ||
      (!d.announced.empty() && d.announced != d.sha256))
    return t("sha_mismatch");
  return "";
}

// Builds the whole body in memory. Each part is a boundary line, its headers, a blank line and the
// content, all ended by CRLF. The boundary must not occur inside the archive or the preview, or
// the receiver would split the part there.
std::string multipart_body(const std::string& boundary, const std::string& zip_bytes,
                           const std::string& folder, const std::string& title,
                           const std::string& car_name, const std::optional<Preview>& preview,
                           const std::string& game) {
  std::string body;
  auto text_field = [&](const char* name, const std::string& value) {
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
    body += value + "\r\n";
  };
  auto file_field = [&](const char* name, const std::string& file_name, const char* type,
                        const std::string& bytes) {
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"; filename=\"" +
            strip_quotes_and_breaks(file_name) + "\"\r\n";
    body += std::string("Content-Type: ") + type + "\r\n\r\n";
    body += bytes;
    body += "\r\n";
  };
  text_field("game", game);
  text_field("folder", folder);
  text_field("title", title.empty() ? folder : title);
  text_field("car_name", car_name);
  file_field("file", folder + ".zip", "application/zip", zip_bytes);
  // Without a preview the part is left out altogether. A file name not ending in .png is declared
  // as JPEG, whatever its bytes are.
  if (preview)
    file_field("preview", preview->file_name,
               ends_with_ci(preview->file_name, ".png") ? "image/png" : "image/jpeg",
               preview->bytes);
  // The two dashes after the boundary mark the end of the form; without them the receiver would go
  // on waiting for another part.
  body += "--" + boundary + "--\r\n";
  return body;
}

// Sends one livery with its optional preview. The body is complete before the request starts, so
// its exact length can be announced and progress has a true total; the callback below only copies
// from it.
ApiResult<ojson> Client::upload(const std::string& zip_bytes, const std::string& folder,
                                const std::string& title, const std::string& car_name,
                                const std::optional<Preview>& preview, const std::string& game,
                                const Progress& progress, const std::atomic<bool>* cancel) {
  if (token_.empty()) return base::unexpected(auth_error());
  const std::string boundary = "----KVLiverySync" + random_hex32();
  const std::string body =
      multipart_body(boundary, zip_bytes, folder, title, car_name, preview, game);

  base::HttpCall call;
  call.method = "POST";
  call.url = url("/api/liveries");
  call.headers = headers_(true, "application/json");
  call.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  call.timeout_s = 300.0;
  call.max_body = MAX_UPLOAD_REPLY;
  call.cancel = cancel != nullptr ? cancel : abort_;
  call.body_length = body.size();
  std::size_t sent = 0;
  bool cancelled = false;
  // Called repeatedly for the next piece: a count hands over that many bytes, 0 says the body is
  // used up, and nullopt gives up the request.
  call.body_source = [&](char* buf, std::size_t size) -> std::optional<std::size_t> {
    if (cancel != nullptr && cancel->load()) {
      cancelled = true;
      return std::nullopt;
    }
    // The smallest of the buffer, CHUNK and the remainder is copied, which keeps both the read and
    // the write in bounds. With a large buffer a body of 150000 bytes goes out as 65536, 65536 and
    // 18928.
    const std::size_t n = std::min({size, CHUNK, body.size() - sent});
    std::memcpy(buf, body.data() + sent, n);
    sent += n;
    if (n > 0 && progress) progress(static_cast<int64_t>(sent), static_cast<int64_t>(body.size()));
    return n;
  };
  const base::HttpClientReply r = http_->send(call);
  // Tested before r, since a request given up by body_source would otherwise look like a transport
  // failure.
  if (cancelled) return base::unexpected(cancelled_error());
  if (!r.answered()) return base::unexpected(transport_error(r));
  if (!ok_status(r.status)) return base::unexpected(status_error(r.status, r.reason, r.body));
  auto parsed = r.body_truncated ? std::nullopt : base::parse_json_limited(r.body, REPLY_MAX_DEPTH);
  if (!parsed) return base::unexpected(net_error("не JSON"));
  return std::move(*parsed);
}

ApiResult<ojson> Client::delete_livery(int64_t livery_id) {
  return request_json("DELETE", "/api/liveries/" + std::to_string(livery_id), std::nullopt, true);
}

// Yields at least one number: an empty text gives (0), and "v2..1" gives (2, 0, 1), because an
// empty part counts as 0.
std::vector<int64_t> version_tuple(std::string_view v_in) {
  std::string v = base::py::strip(v_in);
  std::size_t start = 0;
  while (start < v.size() && (v[start] == 'v' || v[start] == 'V')) ++start;
  v.erase(0, start);
  std::vector<int64_t> out;
  std::size_t pos = 0;
  while (true) {
    const auto dot = v.find('.', pos);
    const std::string_view part =
        std::string_view(v).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      // Once n exceeds 10^15 further digits are ignored. The largest possible value is therefore
      // just above 10^16, which fits int64_t, so a very long run of digits cannot overflow.
      n = n > 1'000'000'000'000'000 ? n : n * 10 + (c - '0');
    }
    out.push_back(n);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

// Vectors compare number by number from the left, so "1.10" is newer than "1.9" although it sorts
// lower as text. Padding makes "2" and "2.0.0" equal; without it the longer one would count as
// newer.
bool is_newer(std::string_view latest, std::string_view current) {
  std::vector<int64_t> a = version_tuple(latest), b = version_tuple(current);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

}  // namespace livery
