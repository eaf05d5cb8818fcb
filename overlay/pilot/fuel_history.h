#pragma once
// The fuel history: per car model and track, the fuel used on the driver's measured laps of
// earlier sessions, so that the pilot loop has a fuel per lap (and a lap time) before the
// current session has measured two laps of its own. It lives in fuel_history.json in the data
// folder, rewritten whole (atomically) after every measured lap:
//
//   {"combos":[{"car":"ferrari_296_gt3","track":"monza","updated":"2026-12-16T14:02:11",
//               "laps":[{"fuel":2.815,"ms":107432,"at":"2026-12-16T14:02:11"}, ...]}, ...]}
//
// compact, UTF-8 with non-ASCII as itself; entries in the order first seen; at most MAX_LAPS
// laps per entry, oldest first; times are local "%Y-%m-%dT%H:%M:%S". A lap's other keys in
// the file are kept and written back. Pilot servers on other ports may share the file: a lap
// is added to what the file holds when another one wrote it since, and both read the same game,
// so a lap the other one already added (the same car and track, the same `ms`, an `at` at most
// SAME_LAP_S apart) is not added again. A file the other one left that is no history is judged
// as at load: reported, and kept beside it before the lap is written over it.
//
// Thread-safety: every member is safe from any thread. One lock guards the table; add() (the
// pilot loop's thread) writes the file after releasing it, under a second lock that keeps
// writes in order, and waits for the file's lock at most LOCK_WAIT_S.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/kept_json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "overlay/game/records.h"

namespace overlay {

// The summary of one car and track: laps held, mean fuel of the last RECENT laps (3
// decimals), median time of those of them that have one (whole ms).
struct FuelStats {
  int64_t laps = 0;
  std::optional<double> fuel;
  std::optional<int64_t> lap;

  Record to_json() const;  // {laps, fuel, lap}
  bool operator==(const FuelStats&) const = default;
};

class FuelHistory {
 public:
  static constexpr int MAX_LAPS = 200;
  static constexpr int RECENT = 10;
  // Two writers record one lap of the game within moments of each other; no car drives two
  // measured laps this close together.
  static constexpr int64_t SAME_LAP_S = 3;
  // The longest add() waits for the file's lock, in seconds: less than one pass of the pilot
  // loop at its highest rate (60 a second), time enough for another pilot server's write of the
  // file to end. A lock held longer leaves the lap to be written with the next one.
  static constexpr double LOCK_WAIT_S = 0.01;

  // Loads the file; a missing or unreadable file, or one of another shape, starts empty. One
  // that is there but does not read is reported to log and kept beside it before the first
  // add rewrites it.
  FuelHistory(std::filesystem::path path, base::LogFn log,
              base::Clock& clock = base::SystemClock::instance());

  // Records one measured lap (fuel in litres, unrounded; ms the lap time or none) and
  // rewrites the file. Nothing happens for an empty car or track, nor for a lap another writer
  // of the file already added. A failed write is logged ("История расхода не сохранена: ...")
  // and the lap is written with the next add, also when another writer saved meanwhile. The
  // file's lock is waited for at most LOCK_WAIT_S, so the pilot loop never stalls on another
  // program that holds it: the lap is then held for the next add, and a lock that stays busy
  // is logged once until a write goes through again.
  void add(const std::string& car, const std::string& track, double fuel, std::optional<int64_t> ms)
      EXCLUDES(mu_, write_mu_);
  // The summary of the pair (matched exactly), none without laps.
  std::optional<FuelStats> stats(const std::string& car, const std::string& track) const
      EXCLUDES(mu_);
  // {combos: [{car, track, laps, fuel, lap, updated}, ...] newest first, current}.
  Record api(const Record& current) const EXCLUDES(mu_);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Entry {
    std::string car;
    std::string track;
    std::string updated;
    std::vector<Record> laps;
  };
  // A lap held but not yet written (its write failed).
  struct Pending {
    std::string car;
    std::string track;
    Record lap;
  };
  static FuelStats summary_(const Entry& e);
  std::string serialise_() const REQUIRES(mu_);
  // Holds the entries of a file's "combos" list from now on.
  void take_(const Record& combos) REQUIRES(mu_);
  // Puts a lap into the entry of its pair (made when missing): last, the entry updated at its
  // time; or, by_time, after the laps recorded no later (a lap whose write failed, coming back
  // after laps another writer added).
  void insert_(const std::string& car, const std::string& track, Record lap, bool by_time)
      REQUIRES(mu_);
  // Keeps a lap held to be written (the oldest go beyond MAX_LAPS).
  void hold_(const std::string& car, const std::string& track, const Record& lap)
      REQUIRES(write_mu_);
  // The laps held now of a pair ("car|track").
  std::vector<Record> laps_of_(const std::string& key) const REQUIRES(mu_);

  const std::filesystem::path path_;
  const base::LogFn log_;
  base::Clock& clock_;
  base::KeptJsonFile file_;

  base::Mutex write_mu_;  // keeps file writes in the order of the adds
  // The laps held that no write has reached yet, oldest first; at most MAX_LAPS (the oldest go).
  std::vector<Pending> pending_ GUARDED_BY(write_mu_);
  bool busy_told_ GUARDED_BY(write_mu_) = false;  // the busy lock logged since the last write
  mutable base::Mutex mu_ ACQUIRED_AFTER(write_mu_);
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, size_t> index_ GUARDED_BY(mu_);  // "car|track" -> entries_ index
};

}  // namespace overlay
