/*
 * Sorts cars into a results table with gap texts, and decides when such a table is due without a
 * command. table() depends on its input alone, while due() also looks at the table on show and the
 * key of the last session done. due() does not record its answer: until show() is called with the
 * session's key, later passes can give the same kind again.
 */
#include "overlay/race/results.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace overlay {

namespace {

constexpr int64_t NO_POS = 999;

int64_t pos_or_last(const ResultsCar& c) { return c.pos.value_or(NO_POS); }

std::string laps_text(int64_t down) {
  return "+" + std::to_string(down) + (down == 1 ? " LAP" : " LAPS");
}

ResultsRow with_gap(const ResultsRow& row, const std::string& gap) {
  ResultsRow r = row;
  r.gap = gap;
  return r;
}

}  // namespace

std::string results_seconds(double s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "+%.3f", s);
  return buf;
}

ResultsTable Results::table(const ResultsInput& in) {
  std::vector<ResultsRow> rows;
  std::vector<const ResultsCar*> cars;
  for (const ResultsCar& c : in.cars) cars.push_back(&c);

  if (in.kind == "race") {
    std::vector<const ResultsCar*> finished, running, out;
    for (const ResultsCar* c : cars) {
      // The retirement mark is tested first, so a marked car goes to the last group even if it has
      // a finish time.
      if (c->dnf != Retirement::running) {
        out.push_back(c);
      } else if (c->finished_at) {
        finished.push_back(c);
      } else {
        running.push_back(c);
      }
    }
    if (in.lmu) {
      std::stable_sort(finished.begin(), finished.end(),
                       [](auto* a, auto* b) { return pos_or_last(*a) < pos_or_last(*b); });
    } else {
      // More laps win, then the earlier flag: 20 laps at 3600000 ms comes before 19 laps at
      // 3590000 ms.
      std::stable_sort(finished.begin(), finished.end(), [](auto* a, auto* b) {
        return std::make_tuple(-a->finish_laps, *a->finished_at) <
               std::make_tuple(-b->finish_laps, *b->finished_at);
      });
    }
    std::stable_sort(running.begin(), running.end(),
                     [](auto* a, auto* b) { return pos_or_last(*a) < pos_or_last(*b); });
    // false sorts before true, so disqualified cars come after the other retirements; then more
    // laps come first.
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
      return std::make_tuple(a->dnf == Retirement::dq, -a->laps, pos_or_last(*a)) <
             std::make_tuple(b->dnf == Retirement::dq, -b->laps, pos_or_last(*b));
    });

    // Until a car has finished, the first running car takes the WINNER text. gap_of finds the
    // winner by address, which works because the groups point into in.cars.
    const ResultsCar* winner =
        !finished.empty() ? finished.front() : (!running.empty() ? running.front() : nullptr);
    const bool winner_finished = winner && winner->finished_at;
    auto gap_of = [&](const ResultsCar& c) -> std::string {
      if (&c == winner) return "WINNER";
      if (c.finished_at && in.lmu) {
        const int64_t down = c.laps_leader.value_or(0);
        return down > 0 ? laps_text(down) : results_seconds(c.gap_leader.value_or(0.0));
      }
      // Equal laps give the time between the flags, 3605250 against 3600000 as "+5.250"; fewer
      // laps give the lap count instead.
      if (c.finished_at && winner_finished) {
        const int64_t down = winner->finish_laps - c.finish_laps;
        return down > 0 ? laps_text(down)
                        : results_seconds((*c.finished_at - *winner->finished_at) / 1000.0);
      }
      return in.checkered ? "RUNNING" : "";
    };
    for (const ResultsCar* c : finished) rows.push_back(with_gap(c->row, gap_of(*c)));
    for (const ResultsCar* c : running) rows.push_back(with_gap(c->row, gap_of(*c)));
    for (const ResultsCar* c : out)
      rows.push_back(with_gap(c->row, c->dnf == Retirement::dq ? "DSQ" : "DNF"));
    for (const ResultsRow& r : in.retired) rows.push_back(with_gap(r, "DNF"));
  } else {
    // Cars without a best lap sort last and equal times go by position. A car that equals the pole
    // time also gets POLE.
    std::stable_sort(cars.begin(), cars.end(), [](auto* a, auto* b) {
      return std::make_tuple(!a->best, a->best.value_or(0), pos_or_last(*a)) <
             std::make_tuple(!b->best, b->best.value_or(0), pos_or_last(*b));
    });
    const std::optional<int64_t> pole = cars.empty() ? std::nullopt : cars.front()->best;
    for (const ResultsCar* c : cars) {
      std::string gap = "NO TIME";
      if (c->best && *c->best != 0 && pole && *pole != 0) {
        gap = *c->best == *pole ? "POLE" : results_seconds((*c->best - *pole) / 1000.0);
      }
      rows.push_back(with_gap(c->row, gap));
    }
  }

  int64_t place = 0;
  for (ResultsRow& r : rows) r.place = ++place;
  return ResultsTable{in.kind, in.track, std::move(rows), in.at, in.session, in.event};
}

std::optional<std::string> Results::due(const ResultsWatch& w) {
  // Both keys are null at first and thus equal, so nothing is due before a session has a key.
  if (!w.enabled || shown_ || key_ == w.session_key) return std::nullopt;
  // A missing phase counts as 0 and ends here, so the reads of *w.phase below have a value.
  if (w.cars.empty() || w.phase.value_or(0) < 6) return std::nullopt;
  const bool late = w.lmu && w.over_at > 0 && w.now - w.over_at > LATE_S;
  auto stuck = [&](const ResultsWatchCar& c) {
    return w.lmu && c.slow_for_s && *c.slow_for_s > STUCK_S;
  };
  auto fresh_on_track = [&](const ResultsWatchCar& c) {
    return c.loc == "track" && c.age_s < FRESH_S && !stuck(c);
  };

  if (w.type == SESSION_RACE) {
    bool running = false;
    for (const ResultsWatchCar& c : w.cars) {
      if (c.dnf == Retirement::running && !c.finished && fresh_on_track(c)) running = true;
    }
    // In phase 6 the results wait for unfinished cars on track, but a car without an update for 5
    // s no longer holds them back.
    if (*w.phase >= 7 || !running || late) return std::string("race");
    return std::nullopt;
  }
  if (w.type == 4 || w.type == 9) {
    bool flying = false;
    for (const ResultsWatchCar& c : w.cars) {
      if (c.cur_type == "lap" && fresh_on_track(c)) flying = true;
    }
    if (flying && !late) {
      quiet_since_ = 0.0;
      return std::nullopt;
    }
    // A flying lap resets the timer, so the quiet time must be unbroken: in phase 6 with quiet
    // from 50.0, a pass at 53.0 gives none and one at 53.5 gives "qualy".
    if (quiet_since_ == 0.0) quiet_since_ = w.now;
    if (*w.phase >= 7 || late || w.now - quiet_since_ > QUIET_S) return std::string("qualy");
  }
  return std::nullopt;
}

}  // namespace overlay
