/*
 * Plays a web site over HTTP, with accounts linked by code, an archive store and live race data,
 * and lets its owner script failures. The server passes each request to handle_(), which reads the
 * body, records it, and then tries a canned answer, a redirect, handle_livery_() and
 * handle_overlay_() in that order before giving 404. Scripted state and recordings are shared
 * between the owner's calls and the handlers under mu_. That mutex is not recursive, so code
 * holding it uses entry_json_locked_() and not entry(). start() must come before any URL is asked
 * for, because the port is known only then.
 */
#include "tools/lib/fake_site.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/ascii.h"
#include "base/json_parse.h"
#include "base/sha256.h"

namespace tools::fake_site {
namespace {

// Dumps the body before sending, so callers can pass a braced list directly.
void send_json(base::HttpResponder& res, int status, const Json& body) {
  res.send(status, {{"Content-Type", "application/json"}}, body.dump());
}

// The value of a query key ("" when absent).
std::string query_value(std::string_view query, const std::string& key) {
  // Goes through the items between ampersands; the first item with the key wins. Values are
  // returned as they stand, without percent decoding.
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view item =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = item.find('=');
    // An item without '=' compares as a whole, so in "races=1&mine" the key "mine" is found and
    // gives "", the same as an absent key.
    if (item.substr(0, eq) == key)
      return eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

// A quoted parameter of a header value: name="value".
std::string param(const std::string& header, const std::string& name) {
  const std::string key = name + "=\"";
  std::size_t p = 0;
  while ((p = header.find(key, p)) != std::string::npos) {
    // The key must start a parameter. In form-data; filename="a.zip"; name="file" a search for
    // name=" first hits the tail of filename=", where the character before it is 'e', and moves
    // on.
    if (p == 0 || header[p - 1] == ' ' || header[p - 1] == ';') {
      const auto end = header.find('"', p + key.size());
      if (end == std::string::npos) return "";
      return header.substr(p + key.size(), end - p - key.size());
    }
    p += key.size();
  }
  return "";
}

// Splits a form upload into parts. Malformed input ends the loop, and the parts completed so far
// are returned; a header without a boundary gives none.
std::vector<UploadPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<UploadPart> parts;
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  // The rest of the header counts as the boundary, so it has to be the last parameter and
  // unquoted. With boundary=abc the parts are separated by "--abc".
  const std::string delim = "--" + content_type.substr(b + 9);
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes after the delimiter mark the end of the form; anything else but a line break
    // there is malformed.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    UploadPart part;
    std::size_t line = pos;
    while (line < head_end) {
      auto eol = body.find("\r\n", line);
      // Keeps the last header line from reaching past the blank line into the content.
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      const std::string h = body.substr(line, eol - line);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        const std::string name = h.substr(0, colon);
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The field name and file name both come from this header; for a plain form field
        // file_name stays empty.
        if (base::equals_ignoring_case(name, "Content-Disposition")) {
          part.name = param(value, "name");
          part.file_name = param(value, "filename");
        } else if (base::equals_ignoring_case(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      line = eol + 2;
    }
    const std::size_t start = head_end + 4;
    // The line break before the delimiter belongs to the delimiter, not to the value. Line breaks
    // inside an uploaded file are therefore kept byte for byte.
    const auto next = body.find("\r\n" + delim, start);
    // A part without a closing delimiter was cut short and is left out.
    if (next == std::string::npos) break;
    part.value = body.substr(start, next - start);
    parts.push_back(std::move(part));
    // Skips only the line break, so that pos is at the delimiter, where the top of the loop
    // expects it.
    pos = next + 2;
  }
  return parts;
}

// The members of an archive with their sizes and digests; nullopt when it is not a zip.
std::optional<Json> read_members(const std::string& zip) {
  zip_error_t err;
  zip_error_init(&err);
  // The zero tells libzip not to free the buffer. It reads straight from zip, which must outlive
  // the archive handle.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return std::nullopt;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    // An archive that opened owns the source and frees it on close; after a failed open it is
    // still ours to free.
    zip_source_free(src);
    return std::nullopt;
  }
  Json files = Json::array();
  const zip_int64_t n = zip_get_num_entries(za, 0);
  bool ok = true;
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      ok = false;
      break;
    }
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      ok = false;
      break;
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    // An empty member skips the read and counts as 0 bytes read.
    const zip_int64_t got = bytes.empty() ? 0 : zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    // A short read or an error makes the whole archive unreadable, so the caller gets nullopt and
    // no partial list.
    if (got != static_cast<zip_int64_t>(bytes.size())) ok = false;
    // The name is copied into the JSON here, because st.name points into the archive and dies with
    // zip_close().
    files.push_back(
        {{"path", st.name}, {"size", bytes.size()}, {"sha256", base::sha256_hex(bytes)}});
  }
  zip_close(za);
  if (!ok) return std::nullopt;
  return files;
}

}  // namespace

// Compares names without regard to case and returns the first match.
std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::equals_ignoring_case(k, name)) return v;
  return "";
}

// Builds the archive in memory: libzip writes into a growable buffer source, which is read back
// after the close. Failures up to and including the close throw.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip buffer");
  // The archive takes over one reference and drops it on close. This second one keeps the finished
  // bytes readable afterwards and is released by the last zip_source_free().
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& [name, bytes] : members) {
    // The bytes are not copied. libzip reads them only in zip_close(), so members must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    // With the overwrite flag, a repeated name replaces the earlier member instead of failing.
    const zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  // Compression and writing happen here; before this call the buffer holds no archive.
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  std::string out;
  zip_source_open(src);
  // The size is found by seeking to the end and asking for the position, then the source is
  // rewound for reading.
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  // A failed tell gives -1, which must not be turned into a huge unsigned size.
  out.resize(static_cast<std::size_t>(std::max<zip_int64_t>(size, 0)));
  if (size > 0) zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

FakeSite::FakeSite(Options options) : options_(std::move(options)) {}

FakeSite::~FakeSite() { stop(); }

// Throws when the server cannot start, so a caller that returns from here has a working port.
void FakeSite::start() {
  base::HttpServer::Options o;
  o.host = options_.host;
  o.port = options_.port;
  o.thread_name = "fake-site";
  o.server_name = "fake-site";
  server_ = std::make_unique<base::HttpServer>(
      o, [this](base::HttpRequest& req, base::HttpResponder& res) { handle_(req, res); });
  if (auto st = server_->start(); !st) throw std::runtime_error("fake-site: " + st.error());
}

void FakeSite::stop() {
  if (server_) server_->stop();
}

// Gives 0 until start() has created the server, and base_url() then ends in ":0".
uint16_t FakeSite::port() const { return server_ ? server_->port() : 0; }

std::string FakeSite::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Stores a new entry and returns its id. The archive and digests are made before the lock is
// taken, so requests in progress do not wait for the compression.
int64_t FakeSite::add_livery(const Livery& livery) {
  Stored s;
  s.livery = livery;
  s.zip = build_zip(livery.members);
  s.sha256 = base::sha256_hex(s.zip);
  // The list is read back from the finished archive, so its sizes and digests describe what a
  // download really contains.
  s.files = read_members(s.zip).value_or(Json::array());
  std::lock_guard<std::mutex> g(mu_);
  const int64_t id = next_id_++;
  liveries_[id] = std::move(s);
  return id;
}

// Replaces the content under the same id and raises the version; folder, title and author stay. An
// unknown id is ignored.
void FakeSite::update_livery(int64_t id,
                             const std::vector<std::pair<std::string, std::string>>& members) {
  std::string zip = build_zip(members);
  Json files = read_members(zip).value_or(Json::array());
  std::lock_guard<std::mutex> g(mu_);
  auto it = liveries_.find(id);
  if (it == liveries_.end()) return;
  it->second.livery.members = members;
  it->second.sha256 = base::sha256_hex(zip);
  it->second.zip = std::move(zip);
  it->second.files = std::move(files);
  ++it->second.version;
}

// Puts arbitrary bytes in place of the archive, even ones that are not a zip. The digest is taken
// from the new bytes, so a download still matches it.
void FakeSite::set_archive(int64_t id, const std::string& bytes) {
  Json files = read_members(bytes).value_or(Json::array());
  std::lock_guard<std::mutex> g(mu_);
  auto it = liveries_.find(id);
  if (it == liveries_.end()) return;
  it->second.zip = bytes;
  it->second.sha256 = base::sha256_hex(bytes);
  // Bytes that cannot be read as a zip, or hold no members, leave the former file list standing,
  // so the entry goes on announcing members the download lacks.
  if (!files.empty()) it->second.files = std::move(files);
  ++it->second.version;
}

// Announces a member that is not in the archive; archive, digest and version stay as they are.
void FakeSite::list_extra_file(int64_t id, const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = liveries_.find(id);
  if (it == liveries_.end()) return;
  it->second.files.push_back(
      {{"path", path}, {"size", bytes.size()}, {"sha256", base::sha256_hex(bytes)}});
}

void FakeSite::remove_livery(int64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  liveries_.erase(id);
}

Json FakeSite::entry(int64_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  return entry_json_locked_(id);
}

// The caller must hold mu_. Gives JSON null for an unknown id. base_url() takes no lock, so it can
// be used in here.
Json FakeSite::entry_json_locked_(int64_t id) const {
  const auto it = liveries_.find(id);
  if (it == liveries_.end()) return nullptr;
  const Stored& s = it->second;
  const std::string path = "/files/" + std::to_string(id) + ".zip";
  return Json{{"id", id},
              {"folder", s.livery.folder},
              {"title", s.livery.title},
              {"author", {{"id", s.livery.author_id}, {"name", s.livery.author_name}}},
              {"car", 30},
              {"car_name", s.livery.car_name},
              {"number", s.livery.number},
              {"size", s.zip.size()},
              {"version", s.version},
              {"sha256", s.sha256},
              {"url", options_.absolute_urls ? base_url() + path : path},
              {"files", s.files},
              {"updated_at", "2026-12-01T10:00:00Z"},
              {"preview", nullptr}};
}

void FakeSite::take_folder(const std::string& folder) {
  std::lock_guard<std::mutex> g(mu_);
  // Kept in lower case because the upload compares its folder name that way.
  taken_.push_back(base::ascii_lower(folder));
}

void FakeSite::set_wrong_digest(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  wrong_digest_ = on;
}
void FakeSite::set_oversize(std::optional<int64_t> body_bytes) {
  std::lock_guard<std::mutex> g(mu_);
  oversize_ = body_bytes;
}
void FakeSite::set_slow_body(int pause_ms) {
  std::lock_guard<std::mutex> g(mu_);
  slow_ms_ = pause_ms;
}

void FakeSite::set_answer(const std::string& method, const std::string& path, int status,
                          const std::string& content_type, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  // Keyed by method and exact path without the query. It replaces an earlier answer and stays in
  // force until clear_answer().
  answers_[{method, path}] = Answer{status, content_type, body};
}

void FakeSite::clear_answer(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.erase({method, path});
}

void FakeSite::set_delay(const std::string& path, int ms) {
  std::lock_guard<std::mutex> g(mu_);
  // Zero or less removes the delay. The key is the path alone, so a delay holds for each method.
  if (ms <= 0)
    delays_.erase(path);
  else
    delays_[path] = ms;
}

void FakeSite::set_roster(const Json& answer) {
  std::lock_guard<std::mutex> g(mu_);
  roster_ = answer;
}
void FakeSite::set_briefing(const Json& answer) {
  std::lock_guard<std::mutex> g(mu_);
  briefing_ = answer;
}
void FakeSite::set_penalties(const Json& answer) {
  std::lock_guard<std::mutex> g(mu_);
  penalties_ = answer;
}
void FakeSite::set_flag(const Json& answer) {
  std::lock_guard<std::mutex> g(mu_);
  flag_ = answer;
}

// Returns the full URL, which contains the port, so the server has to be started first. The name
// becomes part of the path as it is.
std::string FakeSite::add_avatar(const std::string& name, const std::string& bytes,
                                 const std::string& content_type) {
  std::lock_guard<std::mutex> g(mu_);
  avatars_["/avatars/" + name] = {bytes, content_type};
  return base_url() + "/avatars/" + name;
}

std::vector<Recorded> FakeSite::pushes() const {
  std::lock_guard<std::mutex> g(mu_);
  return pushes_;
}

std::vector<Recorded> FakeSite::result_uploads() const {
  std::lock_guard<std::mutex> g(mu_);
  return result_uploads_;
}

std::vector<Recorded> FakeSite::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Recorded> out;
  for (const Recorded& r : requests_)
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

void FakeSite::set_redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard<std::mutex> g(mu_);
  redirects_[path] = {location, status};
}

void FakeSite::approve(const std::string& code) {
  std::lock_guard<std::mutex> g(mu_);
  // Only marks the link; the client learns of it at its next poll. An unknown code changes
  // nothing.
  for (Link& l : links_)
    if (l.code == code) l.approved = true;
}

void FakeSite::expire_links() {
  std::lock_guard<std::mutex> g(mu_);
  // One flag for all links, so those handed out afterwards also poll as expired, even when
  // approved.
  links_expired_ = true;
}

std::vector<Recorded> FakeSite::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::optional<Recorded> FakeSite::last(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  // Searched from the back, so the newest request to the path is returned.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    const std::string p = it->target.substr(0, it->target.find('?'));
    if (p == path) return *it;
  }
  return std::nullopt;
}

std::vector<UploadPart> FakeSite::last_upload() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_upload_;
}

bool FakeSite::authorised_(const base::HttpRequest& req) const {
  // An exact comparison: the word Bearer, its case and the single space all count.
  return req.header("Authorization") == "Bearer " + options_.token;
}

void FakeSite::handle_(base::HttpRequest& req, base::HttpResponder& res) {
  // Bodies may have up to 128 MiB. A request whose body fails to arrive or is larger is answered
  // here and never recorded.
  auto body = req.read_body(128 * 1024 * 1024);
  if (!body) {
    res.send_error(req.body_too_large() ? 413 : 400);
    return;
  }
  const std::string path(req.path());
  // Copies of the scripted settings, so that the lock is free during the delay and the send.
  std::optional<Answer> answer;
  std::optional<std::pair<std::string, int>> redirect;
  // The wait goes in steps of 10 ms, so a delay of 25 takes three steps, about 30 ms.
  int delay_ms = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only the first MiB of the body is kept here, which bounds memory when large archives are
    // uploaded. The lists of accepted pushes and results keep theirs whole.
    requests_.push_back(
        Recorded{req.method(), req.target(), req.headers(), body->substr(0, 1024 * 1024)});
    if (auto it = answers_.find({req.method(), path}); it != answers_.end()) answer = it->second;
    if (auto it = redirects_.find(path); it != redirects_.end()) redirect = it->second;
    if (auto it = delays_.find(path); it != delays_.end()) delay_ms = it->second;
  }
  // A delay ends early when the client gives up or the fake stops.
  for (int waited = 0; waited < delay_ms && !res.closed(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Sent without the lock: a write may wait on a slow peer.
  if (answer) {
    res.send(answer->status, {{"Content-Type", answer->content_type}}, answer->body);
    return;
  }
  // Reached only without a canned answer, so that one wins when both are set for a path.
  if (redirect) {
    res.send(redirect->second, {{"Location", redirect->first}, {"Content-Type", "text/plain"}},
             "moved");
    return;
  }
  // Both handlers return false only when they have sent nothing, so exactly one answer goes out.
  if (handle_livery_(req, *body, res)) return;
  if (handle_overlay_(req, *body, res)) return;
  send_json(res, 404, {{"error", "not found"}});
}

bool FakeSite::handle_overlay_(base::HttpRequest& req, const std::string& body,
                               base::HttpResponder& res) {
  const std::string path(req.path());
  const std::string& method = req.method();
  // With no live key configured nothing counts as keyed, and each push or result upload gets 403.
  const bool keyed = !options_.live_key.empty() && req.header("X-Live-Key") == options_.live_key;
  int status = 200;
  std::string type = "application/json";
  std::string out;
  {
    // The branches only fill status, type and out while the lock is held.
    std::lock_guard<std::mutex> g(mu_);
    if (method == "GET" && path == "/api/overlay/pilots") {
      out = roster_.dump();
    } else if (method == "GET" && path == "/api/overlay/briefing") {
      out = briefing_.dump();
    } else if (method == "GET" && path == "/api/live/penalties") {
      out = penalties_.dump();
    } else if (method == "GET" && path == "/api/live/flag") {
      out = flag_.dump();
    } else if (method == "POST" && path == "/api/live/push") {
      if (!keyed) {
        status = 403;
        out = Json{{"error", "bad live key"}}.dump();
      } else if (!base::parse_json_limited(body, 64)) {
        status = 400;
        out = Json{{"error", "not json"}}.dump();
      } else {
        // Only accepted pushes come into this list; refused ones can still be found through
        // requests().
        pushes_.push_back(Recorded{method, req.target(), req.headers(), body});
        // A push is answered with the current flag, so the client gets the flag back without a
        // separate request.
        out = flag_.dump();
      }
    } else if (method == "POST" && path == "/api/live/results") {
      if (!keyed) {
        status = 403;
        out = Json{{"error", "bad live key"}}.dump();
      } else if (req.header("Content-Type") != "image/png" || body.rfind("\x89PNG", 0) != 0) {
        // Both the declared type and the first four bytes of the body must say PNG.
        status = 400;
        out = Json{{"error", "not a png"}}.dump();
      } else {
        result_uploads_.push_back(Recorded{method, req.target(), req.headers(), body});
        const std::string event = query_value(req.query(), "event");
        // An absent event and an empty one both come back as null.
        out = Json{{"event", event.empty() ? Json(nullptr) : Json(event)},
                   {"url", base_url() + "/live/results/" + std::to_string(result_uploads_.size()) +
                               ".png"}}
                  .dump();
      }
    } else if (auto it = avatars_.find(path); method == "GET" && it != avatars_.end()) {
      out = it->second.first;
      type = it->second.second;
    } else {
      // Not an overlay path; nothing has been sent, so handle_() can go on to its 404.
      return false;
    }
  }
  // Sent without the lock: a write may wait on a slow peer.
  res.send(status, {{"Content-Type", type}}, out);
  return true;
}

bool FakeSite::handle_livery_(base::HttpRequest& req, const std::string& body,
                              base::HttpResponder& res) {
  const std::string path(req.path());
  const std::string& method = req.method();
  const Json user = {{"id", options_.user_id}, {"name", options_.user_name}};

  if (method == "GET" && path == "/api/app/version") {
    send_json(res, 200, {{"version", options_.version}, {"url", base_url() + "/download"}});
    return true;
  }
  if (method == "POST" && path == "/api/app/link") {
    std::lock_guard<std::mutex> g(mu_);
    Link l;
    // Numbered by the links handed out so far: the first code is KV-1000, the next KV-1001. Links
    // are never removed, so codes and device names do not repeat.
    l.code = "KV-" + std::to_string(1000 + links_.size());
    l.device = "dev-" + std::to_string(links_.size() + 1) + "-secret";
    links_.push_back(l);
    send_json(res, 200,
              {{"code", l.code},
               {"device", l.device},
               {"url", base_url() + "/link"},
               {"expires_in", options_.link_expires_in},
               {"interval", options_.link_interval}});
    return true;
  }
  if (method == "POST" && path == "/api/app/link/poll") {
    // A body that is not JSON, or has no device string, leaves the name empty and ends as a link
    // that is not found.
    auto parsed = base::parse_json_limited(body, 16);
    const std::string device = parsed && parsed->is_object() && parsed->contains("device") &&
                                       (*parsed)["device"].is_string()
                                   ? (*parsed)["device"].get<std::string>()
                                   : "";
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(links_.begin(), links_.end(),
                           [&](const Link& l) { return l.device == device; });
    if (it == links_.end() || links_expired_) {
      // Poll outcomes all come with HTTP status 200; the client has to read the status field.
      send_json(res, 200, {{"status", "expired"}});
      return true;
    }
    ++it->polls;
    // A negative setting leaves approval to approve(). With 2, the first two polls are pending and
    // the third succeeds; with 0 the first already does.
    if (options_.polls_before_ok >= 0 && it->polls > options_.polls_before_ok) it->approved = true;
    if (it->approved)
      send_json(res, 200, {{"status", "ok"}, {"token", options_.token}, {"user", user}});
    else
      send_json(res, 200, {{"status", "pending"}});
    return true;
  }
  // Any method is accepted on these two paths. Logout changes no state, so the same token goes on
  // working.
  if (path == "/api/app/me" || path == "/api/app/logout") {
    if (!authorised_(req)) {
      send_json(res, 401, {{"error", "bad token"}});
    } else if (path == "/api/app/me") {
      send_json(res, 200, {{"user", user}, {"races", Json::array()}});
    } else {
      send_json(res, 200, Json::object());
    }
    return true;
  }
  if (method == "GET" && path == "/api/liveries") {
    const bool races = query_value(req.query(), "races") == "1";
    const bool mine = query_value(req.query(), "mine") == "1";
    // The plain list is open to anyone; races=1 and mine=1 both need the token, but only mine=1
    // narrows the list.
    if ((races || mine) && !authorised_(req)) {
      send_json(res, 401, {{"error", "bad token"}});
      return true;
    }
    std::lock_guard<std::mutex> g(mu_);
    Json list = Json::array();
    for (const auto& [id, s] : liveries_)
      if (!mine || s.livery.author_id == options_.user_id) list.push_back(entry_json_locked_(id));
    send_json(res, 200, {{"liveries", list}});
    return true;
  }
  if (method == "GET" && path.rfind("/files/", 0) == 0) {
    const std::string name = path.substr(7);
    const auto dot = name.find(".zip");
    int64_t id = -1;
    // A name that is not a number leaves the id at -1, and send_archive_() looks that up like any
    // other.
    try {
      id = std::stoll(name.substr(0, dot));
    } catch (...) {
    }
    // Called without mu_, which send_archive_() takes itself.
    send_archive_(id, res);
    return true;
  }
  if (method == "POST" && path == "/api/liveries") {
    if (!authorised_(req)) {
      send_json(res, 401, {{"error", "bad token"}});
      return true;
    }
    std::vector<UploadPart> parts = parse_multipart(req.header("Content-Type"), body);
    // Finds the first part with a name. The pointers stay valid because parts is not changed after
    // this; last_upload_ gets its own copy.
    auto field = [&](const std::string& n) -> const UploadPart* {
      for (const UploadPart& p : parts)
        if (p.name == n) return &p;
      return nullptr;
    };
    std::lock_guard<std::mutex> g(mu_);
    // Stored before the checks below, so a refused upload can be inspected as well; one with a bad
    // token does not get this far.
    last_upload_ = parts;
    const UploadPart* folder = field("folder");
    const UploadPart* file = field("file");
    if (folder == nullptr || file == nullptr) {
      send_json(res, 400, {{"error", "folder and file are required"}});
      return true;
    }
    const std::string key = base::ascii_lower(folder->value);
    bool taken = std::find(taken_.begin(), taken_.end(), key) != taken_.end();
    // A folder belongs to its author regardless of case: another author's livery blocks it, while
    // the user's own is replaced further down.
    for (const auto& [id, s] : liveries_)
      taken = taken ||
              (base::ascii_lower(s.livery.folder) == key && s.livery.author_id != options_.user_id);
    if (taken) {
      send_json(res, 409, {{"error", "folder is taken"}, {"taken", true}});
      return true;
    }
    // Checked before anything is stored, so a body that is no zip leaves an existing livery
    // untouched.
    auto files = read_members(file->value);
    if (!files) {
      send_json(res, 400, {{"error", "not a zip archive"}});
      return true;
    }
    Stored s;
    s.livery.folder = folder->value;
    // The title is optional and falls back to the folder name.
    s.livery.title = field("title") ? field("title")->value : folder->value;
    s.livery.car_name = field("car_name") ? field("car_name")->value : "";
    s.livery.author_id = options_.user_id;
    s.livery.author_name = options_.user_name;
    s.zip = file->value;
    s.sha256 = base::sha256_hex(s.zip);
    s.files = *files;
    int64_t id = -1;
    // Uploading to a folder that already exists keeps its id, so its download path stays the same;
    // only a new folder uses up a number.
    for (const auto& [existing, st] : liveries_)
      if (base::ascii_lower(st.livery.folder) == key) id = existing;
    if (id < 0) id = next_id_++;
    liveries_[id] = std::move(s);
    // mu_ is still held, so the entry returned is the one just stored.
    send_json(res, 201, {{"ok", true}, {"livery", entry_json_locked_(id)}});
    return true;
  }
  if (method == "DELETE" && path.rfind("/api/liveries/", 0) == 0) {
    if (!authorised_(req)) {
      send_json(res, 401, {{"error", "bad token"}});
      return true;
    }
    int64_t id = -1;
    try {
      // 14 is the length of "/api/liveries/", so the rest of the path is the id.
      id = std::stoll(path.substr(14));
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = liveries_.find(id);
    if (it == liveries_.end()) {
      // An unknown id gets 404 before ownership is looked at; 403 therefore means the livery
      // exists but has another author.
      send_json(res, 404, {{"error", "no such livery"}});
    } else if (it->second.livery.author_id != options_.user_id) {
      send_json(res, 403, {{"error", "not yours"}});
    } else {
      liveries_.erase(it);
      res.send(204, {}, "");
    }
    return true;
  }
  return false;
}

// Sends one archive, with the scripted faults applied. Archive and settings are copied under the
// lock first, so a slow download does not hold up other requests or the setters.
void FakeSite::send_archive_(int64_t id, base::HttpResponder& res) {
  std::string zip, digest;
  std::optional<int64_t> oversize;
  int slow_ms = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = liveries_.find(id);
    found = it != liveries_.end();
    if (found) {
      zip = it->second.zip;
      // The digest of the archive with one byte added: well formed, but not the digest of what is
      // sent.
      digest = wrong_digest_ ? base::sha256_hex(zip + "x") : it->second.sha256;
    }
    oversize = oversize_;
    slow_ms = slow_ms_;
  }
  if (!found) {
    send_json(res, 404, {{"error", "no such archive"}});
    return;
  }
  // Announced in upper case with blanks around: the client trims and lowers it.
  std::string announced = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : announced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const base::HttpHeaders headers = {{"Content-Type", "application/zip"},
                                     {"X-Livery-Sha256", " " + announced + " "}};
  // The ordinary case, sent in one go.
  if (!oversize && slow_ms == 0) {
    res.send(200, headers, zip);
    return;
  }
  // Streamed without a length: an oversize body of zeros, or the archive in slow pieces.
  if (!res.begin_stream(200, headers)) return;
  constexpr std::size_t PIECE = 65536;
  if (oversize) {
    const std::string zeros(PIECE, '\0');
    // An oversize of 100000 goes out as 65536 and then 34464 zeros; the stored archive is not sent
    // at all.
    int64_t left = *oversize;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(left, PIECE));
      // A failed write ends the download, so an endless-looking body stops once the connection is
      // gone.
      if (!res.write(std::string_view(zeros).substr(0, n))) return;
      left -= static_cast<int64_t>(n);
      // The pause is optional here, so an oversize body can be sent at full speed or slowly.
      if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    }
    return;
  }
  // Reached only with a pause set. An archive of 150000 bytes goes out in pieces of 65536, 65536
  // and 18928, with a pause after each, the last included.
  for (std::size_t off = 0; off < zip.size(); off += PIECE) {
    if (!res.write(std::string_view(zip).substr(off, PIECE))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
}

}  // namespace tools::fake_site
