#pragma once
// The server's exchange with the community site (korvelta_url): the roster of site pilots and
// entries of the game on air and the configured event (cached in cache/pilots.json, or
// cache/pilots-<game>.json for another game), the track briefing, the race direction's
// penalties (broadcast mode, every 5 s), the live push of a trimmed snapshot once a second
// with the flag taken from its answer (or, without a push, the flag poll), the avatars of
// site pilots behind /avatar/<id> (cached in memory and in cache/av<id>.bin|.type), and the
// results images stored under Итоги/ and uploaded to the site.
//
// Every request is one connection of its own through base::HttpClient (certificates checked
// against the system's trust store, no proxy; GET redirects only). The live key goes in the
// X-Live-Key header of the push and of the results upload, and only to the address configured
// when the loops start; over plain http it is sent to a loopback site only. It is never
// logged and never put into the payload.
//
// Threads: "kv-roster" (roster and briefing, every 5 s), "kv-site" (push or flag poll, every
// 1 s) and, in broadcast mode, "kv-pens" (penalties, every 5 s); start() starts them, stop()
// wakes them (a request in flight is cancelled) and joins them. A failure never stops a loop:
// it shows as a status text in the race model or as a log line.
//
// Thread-safety: every public member may be called from any thread (the loops, HTTP threads
// for avatars, the re-sync and results jobs). The race model, the configuration and the flag
// feed guard themselves; this object's own fields are behind mu_, which is never held while
// a request runs or while the race model is called.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/component.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/game.h"
#include "overlay/race/state.h"
#include "overlay/server/publisher.h"
#include "overlay/server/server_config.h"

namespace overlay {

// Every request's User-Agent.
inline constexpr const char* SITE_USER_AGENT = "KORVELTA-Overlay/1.0";
// Largest avatar image kept, bytes.
inline constexpr std::size_t AVATAR_MAX_BYTES = 5000000;
// What the avatar caches may hold at most, bytes: in memory (the least recently served go
// first) and in cache/av<id>.bin (the oldest files go first). A grid's worth of ordinary
// avatars fits many times over; a roster of huge images cannot take the machine's memory.
inline constexpr std::size_t AVATAR_MEMORY_BYTES = 32u * 1024 * 1024;
inline constexpr std::size_t AVATAR_DISK_BYTES = 128u * 1024 * 1024;
inline constexpr const char* RESULTS_DIR = "Итоги";  // results images, in the data folder

// A query string as HTML forms encode it: name=value pairs joined by '&', a blank as '+',
// every byte other than A-Z, a-z, 0-9, '*', '-', '.', '_' as %XX.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params);

// The file-name track of a results image: the track without any character other than A-Z,
// a-z, 0-9, '_' and '-', cut to 40 characters; "track" when nothing is left.
std::string results_file_track(const std::string& track);
// The file name of a results image taken at wall time `wall` (local time):
// "<YYYY-MM-DD_HH-MM>_<track>_<race|qualy>.png".
std::string results_file_name(double wall, const std::string& track, const std::string& kind);

// The site payload of snapshot bytes: each site pilot of a car row carries its own avatar URL
// from the roster (avatar_url by pilot id, "" when none), track is {name, meters}, ui the ten
// page keys the site shows (null when absent), and director, windows, briefing, flag, flagSrc
// and error are left out. Compact JSON, non-ASCII as itself. Nullopt when the bytes are not a
// JSON object.
std::optional<std::string> site_payload(
    std::string_view snapshot_bytes,
    const std::function<std::string(const std::string& pilot_id)>& avatar_url);

// An avatar image and its media type.
struct SiteImage {
  std::string bytes;
  std::string type;
};

class SiteSync final : public base::Component {
 public:
  struct Options {
    bool pilot = false;
    std::filesystem::path home;  // the data folder: cache/ and Итоги/ live here
    // Periods of the loops (tests shorten them).
    double roster_period_s = 5.0;
    double roster_every_s = 300.0;
    double site_period_s = 1.0;
    double pens_period_s = 5.0;
    // Bounds of the avatar caches (tests shrink them).
    std::size_t avatar_memory_bytes = AVATAR_MEMORY_BYTES;
    std::size_t avatar_disk_bytes = AVATAR_DISK_BYTES;
  };

  // Push status texts (the snapshot's `site`).
  static constexpr const char* STATUS_OFF = "выключено";
  static constexpr const char* STATUS_NO_KEY = "нет live_key в config.json";
  static constexpr const char* STATUS_NO_GAME = "ждёт игру";
  static constexpr const char* STATUS_PUSHING = "идёт";
  static constexpr const char* STATUS_KEY_IN_CLEAR =
      "live_key не отправляется по http на чужой адрес — нужен https";
  static constexpr const char* ROSTER_FROM_CACHE = "офлайн, данные из кэша";

  SiteSync(ServerConfig& cfg, State& state, GameClient& client, Published& published,
           base::LogFn log, Options options, base::Clock& clock = base::SystemClock::instance());
  ~SiteSync() override;
  SiteSync(const SiteSync&) = delete;
  SiteSync& operator=(const SiteSync&) = delete;

  base::Status start() override;
  void stop() override;

  // One roster sync for the game of the multiplexer and the configured event_id.
  void sync_korvelta();
  // The briefing of a track and event; true when fetched (it then is the model's briefing).
  bool fetch_briefing(const std::string& track, const std::string& event);
  // The "korvelta" command's re-sync, after the command has stored the event in event_id: a
  // roster sync, then the briefing of the current track and the configured event.
  void resync();
  // The avatar of site pilot id (digits), or none. Downloaded once per process and pilot: an
  // image that left the memory cache is read back from the disk cache while it is there.
  std::optional<SiteImage> avatar(const std::string& id) EXCLUDES(mu_);
  // Bytes the avatar memory cache holds now.
  std::size_t avatar_bytes() const EXCLUDES(mu_);
  // Stores a results image under Итоги/ and, with a live key, uploads it.
  void store_results_png(const std::string& png, const Record& results);

  // One pass of each loop (the loops' bodies; tests call them while the loops do not run).
  void roster_pass();
  void site_pass();
  void pens_pass();

  // The site payload of the snapshot on air; nullopt when none can be built.
  std::optional<std::string> payload() const;

 private:
  struct Answer {
    std::optional<Record> json;  // the reply as JSON (an empty body counts as {})
    std::string error;           // the failure's text when json is none
  };

  void loop_(const char* name, double period_s, bool first_at_once, void (SiteSync::*pass)());
  // One request; headers after the User-Agent. The answer is JSON with a 2xx status.
  Answer call_(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& query, double timeout_s,
               base::HttpFields headers = {}, std::optional<std::string> body = std::nullopt,
               bool empty_is_object = false) const;
  std::string base_url_() const;
  // Whether the live key may go to url: https, or http to a loopback host.
  static bool key_may_go_(const std::string& url);
  std::string event_id_text_() const;
  std::optional<std::string> event_digits_() const;
  std::filesystem::path roster_cache_(const std::string& game) const;
  void push_();
  void poll_flag_();
  void take_flag_(const Record& answer);
  // Puts an avatar into the memory cache as the most recent, evicting the least recently
  // served ones beyond the bound; an image larger than the bound is not kept.
  void keep_avatar_(const std::string& id, const SiteImage& image) REQUIRES(mu_);
  // Deletes the oldest avatar files of the disk cache, never keep_id's, beyond the bound.
  void prune_avatar_files_(const std::string& keep_id) const;

  ServerConfig& cfg_;
  State& state_;
  GameClient& client_;
  Published& published_;
  const base::LogFn log_;
  const Options options_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  std::string kv_game_ GUARDED_BY(mu_);                      // the game of the last roster sync
  std::optional<std::string> kv_game_loop_ GUARDED_BY(mu_);  // the roster loop's last game
  double kv_synced_at_ GUARDED_BY(mu_) = 0.0;                // wall time of the loop's last sync
  std::optional<std::pair<std::string, std::string>> briefing_key_ GUARDED_BY(mu_);
  std::string push_base_ GUARDED_BY(mu_);  // the push address, fixed at construction and start
  double last_poll_ GUARDED_BY(mu_) = 0.0;
  struct CachedAvatar {
    SiteImage image;
    std::list<std::string>::iterator at;  // its place in avatar_order_
  };
  std::map<std::string, CachedAvatar> avatars_ GUARDED_BY(mu_);
  std::list<std::string> avatar_order_ GUARDED_BY(mu_);  // ids, the most recently served first
  std::size_t avatar_bytes_ GUARDED_BY(mu_) = 0;
  std::set<std::string> avatars_fetched_ GUARDED_BY(mu_);  // ids downloaded by this process
  bool stop_ GUARDED_BY(mu_) = false;
  base::CondVar cv_;

  std::atomic<bool> cancel_{false};  // set by stop(): requests in flight end at once
  std::vector<std::thread> threads_;
};

}  // namespace overlay
