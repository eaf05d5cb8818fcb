#pragma once
// Reference laps and the live delta. A reference is one lap with its lap samples, kept per car
// and track in the folder given, at most one per pair, with its source: "best" (the driver's
// own fastest clean lap, offered by the recorder), "manual" (a recorded lap picked by hand)
// or "import" (a lap file). The live delta is the time of the lap in progress minus the
// reference's time at the same lap fraction, read from a table prepared once per reference.
//
// Reference file, compact, UTF-8 with non-ASCII as it is, keys in this order:
//   {"car":..,"track":..,"len":<m, 1 dec, 0 when unknown>,"name":<1..60 chars>,
//    "ms":<int, 1 <= ms < 3,600,000>,"source":"best"|"manual"|"import",
//    "at":"%Y-%m-%dT%H:%M:%S","samples":[<lap sample>, 20..36,000]}
// at most MAX_BYTES, thinned by halving the samples (down to 40) when larger. Its name is
// "<car>__<track>.json"; a pair in which either name holds "__" would share that name with
// another pair ("a__b" + "c" and "a" + "b__c"), so such a pair is stored as
// "<car>@<track>.json" ("@" is in no valid name).
//
// Strict reading (load, lap_export, import_bytes): UTF-8 with an optional byte-order mark,
// JSON without NaN or infinities, nesting limited.
//
// A reference file that is there but gives no usable reference (it does not read, is not strict
// JSON, holds no lap) is named in the log with what is wrong when it is first looked up, and its
// bytes are kept beside it as "<name>.bad" (base::keep_bad_copy) before a save writes over it.
//
// Thread-safety: every member of References may be called from any thread. Its mutex guards
// the cache, the writing and removal of files; ver() is read without it. A prepared table
// (Live) never changes once built, so a table fetched under the lock may be used after it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/lru_set.h"
#include "base/mutex.h"
#include "base/result.h"
#include "overlay/game/records.h"
#include "overlay/pilot/telemetry.h"

namespace overlay::reference {

inline constexpr size_t MAX_BYTES = 2000000;
// How the failure of a save whose file was not written begins; the file's failure follows.
inline constexpr std::string_view NOT_WRITTEN = "не записался: ";
inline constexpr size_t MAX_SAMPLES = 36000;
inline constexpr size_t MIN_SAMPLES = 20;
inline constexpr size_t THIN_FLOOR = 40;
// Pairs remembered as having no reference, at most: a request for another pair forgets the one
// asked for least recently (it is looked up on disk again when asked once more).
inline constexpr size_t ABSENT_PAIRS = 256;

// A car or track key: 1 to 64 characters, [A-Za-z0-9][A-Za-z0-9_-]{0,63}.
bool valid_name(std::string_view x);
bool valid_name_of(const Record& x);

// Strict JSON reading of outside bytes; none when they are not strict JSON in UTF-8.
std::optional<Record> parse_strict(std::string_view bytes);
// What is wrong with bytes that parse_strict refuses, in the words of the warnings about a
// broken file: "не UTF-8", or base::why_not_json's.
std::string why_not_strict(std::string_view bytes);

// A display name cleaned: "" for a non-text; runs of control characters (U+0000..U+001F,
// U+007F) become one blank; trimmed; cut to 60 characters; empty takes `fallback`.
std::string clean_name(const Record& v, std::string_view fallback);

// The metadata of a reference: its seven head keys, a missing one null.
struct RefMeta {
  Record car, track, len, name, ms, source, at;
  Record to_json() const;
  bool operator==(const RefMeta&) const = default;
};
RefMeta meta_of(const Record& reference);

// A clean reference, as validate() gives it and save() writes it.
struct Reference {
  std::string car, track;
  telemetry::Length len;
  std::string name;
  int64_t ms = 0;
  std::string source;
  std::string at;
  std::vector<telemetry::LapSample> samples;
  RefMeta meta() const;
  // The compact file bytes.
  std::string bytes() const;
};

// The prepared table of a reference.
struct Live {
  RefMeta meta;
  std::vector<double> us;  // positions on the unwrapped lap-fraction scale, increasing
  std::vector<double> ts;  // lap time in ms at each position, non-decreasing
  // The reference time at a position on the scale.
  double time_at(double u) const;
  // The delta of the lap in progress at lap fraction s (clamped to 0..1) at cur ms; none
  // when s lies outside the table near either end. Positive: slower than the reference.
  std::optional<int64_t> delta(double s, double cur) const;
};

// (t, s) of each sample in order; a coordinate that is not a finite number is NaN.
using Points = std::vector<std::pair<double, double>>;
// The table's positions and times, or none when the lap is incomplete or malformed.
std::optional<std::pair<std::vector<double>, std::vector<double>>> prepare(const Points& pts,
                                                                           double ms);
std::optional<std::pair<std::vector<double>, std::vector<double>>> prepare(
    const std::vector<telemetry::LapSample>& samples, double ms);
// Over a file's values (samples as JSON, ms as JSON).
std::optional<std::pair<std::vector<double>, std::vector<double>>> prepare(const Record& samples,
                                                                           const Record& ms);

// A reference from an object of outside origin, or the message of the first broken rule.
// name: the name given by the user (none: the object's own `name`).
base::Result<Reference> validate(const Record& object, std::string_view source,
                                 const std::optional<std::string>& name,
                                 base::Clock& clock = base::SystemClock::instance());

// Lap n of a telemetry session file in the shape of a reference (what a page downloads and
// import_bytes accepts back), or none.
std::optional<Record> lap_export(const std::filesystem::path& path, int64_t n,
                                 const std::optional<std::string>& name,
                                 base::Clock& clock = base::SystemClock::instance());

class References {
 public:
  References(std::filesystem::path folder, base::LogFn log,
             base::Clock& clock = base::SystemClock::instance());

  // The file of a pair; none for invalid names.
  std::optional<std::filesystem::path> path(std::string_view car, std::string_view track) const;
  // The parsed file when it is an object whose `samples` is a list; none otherwise.
  std::optional<Record> load(std::string_view car, std::string_view track) const;
  // The prepared table, or null (the answer is cached per pair; the absence of one for the
  // last ABSENT_PAIRS pairs asked).
  std::shared_ptr<const Live> live(std::string_view car, std::string_view track) EXCLUDES(mu_);
  // The prepared table's metadata, or none when there is no usable reference.
  std::optional<RefMeta> meta(std::string_view car, std::string_view track) EXCLUDES(mu_);
  // Writes a reference (thinned over MAX_BYTES); fails "нет машины или трассы", "круг
  // неполный" or, when its file is not written, NOT_WRITTEN and the file's failure.
  base::Result<RefMeta> save(const Reference& ref) EXCLUDES(mu_);
  // DELETE: true when a file was removed, false when there was none.
  base::Result<bool> remove(std::string_view car, std::string_view track) EXCLUDES(mu_);
  // A clean lap of the recorder: becomes the "best" reference when there is none, or the one
  // there is is a slower "best". Fails only with file errors.
  base::Result<std::optional<RefMeta>> offer_best(const telemetry::TeleSession& session,
                                                  const telemetry::LapRecord& lap) EXCLUDES(mu_);
  // Lap n of a session file as the "manual" reference.
  base::Result<RefMeta> from_session(const std::filesystem::path& path, int64_t n,
                                     const std::optional<std::string>& name) EXCLUDES(mu_);
  // A lap file as the "import" reference; fails "не JSON" or with a validation message.
  base::Result<RefMeta> import_bytes(std::string_view raw, const std::optional<std::string>& name)
      EXCLUDES(mu_);
  // Grows by one with every save and delete.
  int64_t ver() const { return ver_.load(std::memory_order_acquire); }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  using Key = std::pair<std::string, std::string>;
  struct Prepared {
    std::string bytes;
    std::shared_ptr<const Live> table;
    std::filesystem::path file;
  };
  base::Result<Prepared> prepare_save_(const Reference& ref) const;
  base::Status commit_(const Reference& ref, Prepared& p) REQUIRES(mu_);
  std::shared_ptr<const Live> live_(const Key& key) REQUIRES(mu_);
  // The file's reference object; none when it is missing or, with `what` set to what is wrong,
  // when it is there but unusable.
  std::optional<Record> read_(const std::filesystem::path& file, std::string* what) const;

  const std::filesystem::path folder_;
  const base::LogFn log_;
  base::Clock& clock_;
  base::Mutex mu_;
  std::map<Key, std::shared_ptr<const Live>> cache_ GUARDED_BY(mu_);  // prepared tables
  base::LruSet<Key> absent_ GUARDED_BY(mu_){ABSENT_PAIRS};            // pairs without one
  std::set<Key> broken_ GUARDED_BY(mu_);  // pairs whose file is there but unusable, not yet kept
  std::atomic<int64_t> ver_{0};           // written under mu_
};

}  // namespace overlay::reference
