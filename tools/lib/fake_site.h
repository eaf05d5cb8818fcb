#pragma once
// FakeSite: a stand-in for the community site over real HTTP on 127.0.0.1, for tests and for
// the fake-site program. It serves the site's REST API as korvelta-livery-sync uses it:
//
//   GET    /api/liveries?game=acc[&races=1][&mine=1]  the catalogue (token for races/mine)
//   GET    /files/<id>.zip                             an archive, X-Livery-Sha256 header
//   POST   /api/liveries                               multipart upload (token); 409 for a
//                                                      folder another pilot owns, 400 for an
//                                                      archive it cannot read
//   DELETE /api/liveries/<id>                          own liveries only (token)
//   POST   /api/app/link, /api/app/link/poll           device code and token polling
//   GET    /api/app/me; POST /api/app/logout           account (token)
//   GET    /api/app/version                            the program's latest version
//
// and as korvelta-server uses it, from a scripted state (handle_overlay_ here):
//
//   GET    /api/overlay/pilots?game=&event=            the roster {pilots, entries, event}
//   GET    /api/overlay/briefing?track=&event=         the track briefing
//   GET    /api/live/penalties[?event_id=]             race-direction lists {event, cars}
//   POST   /api/live/push                              live payload (X-Live-Key); answers
//                                                      the flag {flag, next, server_time}
//   GET    /api/live/flag[?event_id=]                  the same flag answer
//   POST   /api/live/results?kind=&track=&event=       a results PNG (X-Live-Key)
//   GET    /avatars/<name>                             avatar images with their type
//
// Knobs make the failures the client must survive: a wrong digest, an oversize body, a slow
// body, canned answers for any path (a 500 with a detail, an HTML page), redirects, a code
// that expires. Every request is recorded with its headers.
//
// The site's areas are separate handlers behind one dispatcher (handle_livery_ and
// handle_overlay_), and the failure knobs (set_answer, set_delay) apply to both.
//
// Thread-safety: every member is safe to call from any thread; the HTTP server runs one thread
// per connection; stop() (also the destructor) joins them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_server.h"

namespace tools::fake_site {

using Json = nlohmann::ordered_json;

// One livery to put in the catalogue: its archive is built from members.
struct Livery {
  std::string folder;
  std::string title;
  int64_t author_id = 1;
  std::string author_name = "someone";
  std::string car_name = "BMW M4 GT3";
  int number = 1;
  std::vector<std::pair<std::string, std::string>> members;  // name -> bytes
};

struct Recorded {
  std::string method;
  std::string target;
  base::HttpHeaders headers;
  std::string body;  // up to 1 MiB
  std::string header(const std::string& name) const;
};

// The parts of the last upload as the fake read them.
struct UploadPart {
  std::string name;
  std::string file_name;  // "" for text fields
  std::string content_type;
  std::string value;
};

class FakeSite {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string token = "tok-fake-1";  // the token a confirmed code hands out
    int64_t user_id = 7;
    std::string user_name = "red fox";
    std::string version = "1.1.0";
    int link_expires_in = 600;
    int link_interval = 1;
    // Polls answered "pending" before the code counts as confirmed; -1: only approve() does.
    int polls_before_ok = 1;
    bool absolute_urls = false;            // archive urls as absolute addresses
    std::string live_key = "live-fake-1";  // the key the push and results upload must carry
  };

  explicit FakeSite(Options options);
  FakeSite() : FakeSite(Options{}) {}
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // Binds and serves; throws std::runtime_error when the port cannot be bound.
  void start();
  void stop();
  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Adds a livery to the catalogue; returns its id.
  int64_t add_livery(const Livery& livery);
  // A new version of a livery: its archive is rebuilt from members and its version goes up.
  void update_livery(int64_t id, const std::vector<std::pair<std::string, std::string>>& members);
  // Serves these bytes as the archive of a livery (a crafted or broken archive); the catalogue
  // lists the members the fake can read from them (none when it cannot).
  void set_archive(int64_t id, const std::string& bytes);
  // Lists a file in the catalogue entry that its archive does not hold (an entry out of step
  // with its archive), with the size and digest of bytes.
  void list_extra_file(int64_t id, const std::string& path, const std::string& bytes);
  // Takes a livery out of the catalogue.
  void remove_livery(int64_t id);
  // The catalogue entry of an id (null when unknown).
  Json entry(int64_t id) const;
  // A folder that belongs to another pilot: uploads to it get 409.
  void take_folder(const std::string& folder);

  // Archive knobs.
  void set_wrong_digest(bool on);
  void set_oversize(std::optional<int64_t> body_bytes);  // stream this many bytes instead
  void set_slow_body(int pause_ms);                      // pause between 64 KiB pieces

  // A canned answer for a method and path (query ignored), before any route.
  void set_answer(const std::string& method, const std::string& path, int status,
                  const std::string& content_type, const std::string& body);
  // Drops the canned answer of a method and path.
  void clear_answer(const std::string& method, const std::string& path);
  // Waits this long before answering a path (query ignored), less when the client gives up
  // first or the fake stops; 0 removes the delay.
  void set_delay(const std::string& path, int ms);
  // A redirect for a path (GET or any method).
  void set_redirect(const std::string& path, const std::string& location, int status = 302);

  // Sign-in knobs: confirm a code now; make every further poll answer "expired".
  void approve(const std::string& code);
  void expire_links();

  // The server's part: the answers of the roster, briefing, penalties and flag routes (the
  // flag answer also answers each accepted push).
  void set_roster(const Json& answer);
  void set_briefing(const Json& answer);
  void set_penalties(const Json& answer);
  void set_flag(const Json& answer);
  // Serves an image at /avatars/<name>; returns its absolute address.
  std::string add_avatar(const std::string& name, const std::string& bytes,
                         const std::string& content_type);
  // Accepted pushes and results uploads, in order (refused ones are only in requests()).
  std::vector<Recorded> pushes() const;
  std::vector<Recorded> result_uploads() const;

  std::vector<Recorded> requests() const;
  // The requests whose path (without query) equals path, in order.
  std::vector<Recorded> requests_to(const std::string& path) const;
  // The last request whose path (without query) equals path.
  std::optional<Recorded> last(const std::string& path) const;
  std::vector<UploadPart> last_upload() const;

 private:
  struct Link {
    std::string code;
    std::string device;
    int polls = 0;
    bool approved = false;
  };

  void handle_(base::HttpRequest& req, base::HttpResponder& res);
  // The livery program's part of the site; false when the path is not its.
  bool handle_livery_(base::HttpRequest& req, const std::string& body, base::HttpResponder& res);
  // korvelta-server's part of the site; false when the path is not its.
  bool handle_overlay_(base::HttpRequest& req, const std::string& body, base::HttpResponder& res);
  bool authorised_(const base::HttpRequest& req) const;
  Json entry_json_locked_(int64_t id) const;  // requires mu_
  void send_archive_(int64_t id, base::HttpResponder& res);

  Options options_;
  std::unique_ptr<base::HttpServer> server_;

  mutable std::mutex mu_;
  struct Stored {
    Livery livery;
    std::string zip;
    std::string sha256;
    Json files;
    int64_t version = 1;
  };
  std::map<int64_t, Stored> liveries_;  // guarded by mu_
  int64_t next_id_ = 100;               // guarded by mu_
  std::vector<std::string> taken_;      // guarded by mu_
  bool wrong_digest_ = false;           // guarded by mu_
  std::optional<int64_t> oversize_;     // guarded by mu_
  int slow_ms_ = 0;                     // guarded by mu_
  struct Answer {
    int status;
    std::string content_type;
    std::string body;
  };
  std::map<std::pair<std::string, std::string>, Answer> answers_;  // guarded by mu_
  std::map<std::string, std::pair<std::string, int>> redirects_;   // guarded by mu_
  std::vector<Link> links_;                                        // guarded by mu_
  bool links_expired_ = false;                                     // guarded by mu_
  std::vector<Recorded> requests_;                                 // guarded by mu_
  std::map<std::string, int> delays_;                              // guarded by mu_
  std::vector<UploadPart> last_upload_;                            // guarded by mu_
  // The server's part of the site, guarded by mu_.
  Json roster_ = {{"pilots", Json::array()}, {"entries", Json::array()}, {"event", nullptr}};
  Json briefing_ = Json::object();
  Json penalties_ = {{"event", {{"id", nullptr}}}, {"cars", Json::object()}};
  Json flag_ = {{"flag", ""}, {"next", nullptr}, {"server_time", nullptr}};
  std::map<std::string, std::pair<std::string, std::string>> avatars_;  // path -> bytes, type
  std::vector<Recorded> pushes_;
  std::vector<Recorded> result_uploads_;
};

// The archive bytes of members (deflate), as the fake builds them.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace tools::fake_site
