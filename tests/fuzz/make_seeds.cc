// Writes the seed corpus of fuzz-acc: short races in the framing fuzz-acc reads (datagrams
// behind a two-byte little-endian length), made with the fake ACC's encoder.
// Usage: fuzz-make-seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tools/lib/fake_acc.h"

namespace fake = tools::fake_acc;

namespace {

// The length goes out low byte first: a 300-byte datagram gets 0x2C, then 0x01. The two bytes hold
// lengths up to 65535.
std::string framed(const std::vector<std::string>& datagrams) {
  std::string out;
  for (const std::string& d : datagrams) {
    out += static_cast<char>(d.size() & 0xFF);
    out += static_cast<char>(d.size() >> 8);
    out += d;
  }
  return out;
}

fake::Entry entry(int idx, int number) {
  fake::Entry e;
  e.idx = idx;
  e.model = 30;
  e.team = "Team " + std::to_string(number);
  e.number = number;
  e.drivers = {{"Иван", "Петров", "PET"}, {"Jean-Éric", "Vergne", "VER"}};
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // An ofstream does not create missing folders, so this must come before the writes below.
  std::filesystem::create_directories(dir);
  // Both cars are listed and described before any update refers to them by idx 1 or 2.
  std::vector<std::string> race = {
      fake::encode_registration_result(1, true, true, ""), fake::encode_track(1, fake::Track{}),
      fake::encode_entry_list(1, {1, 2}), fake::encode_entry(entry(1, 11)),
      fake::encode_entry(entry(2, 22))};
  fake::Realtime rt;
  rt.session_time = 60000;
  race.push_back(fake::encode_realtime(rt));
  for (int step = 0; step < 30; ++step) {
    for (int idx : {1, 2}) {
      fake::Car c;
      c.idx = idx;
      c.kmh = 180 + idx;
      c.x = 100.0f * step;
      c.y = 50.0f * idx;
      // Subtracting the whole part keeps the fraction below 1. For car 1, step 24 gives 0.97 and
      // step 25 gives 1.01, stored as 0.01, just as step / 25 raises laps to 1.
      c.spline = static_cast<float>((step * 0.04 + idx * 0.01) - int(step * 0.04 + idx * 0.01));
      c.laps = step / 25;
      // Only car 2 at step 20 gets location 2.
      c.location = step == 20 && idx == 2 ? 2 : 1;
      c.last.ms = 91000;
      // The splits add up to the 91000 of the last lap.
      c.last.splits = {30000, 31000, 30000};
      race.push_back(fake::encode_car(c));
    }
  }
  fake::Event pen;
  pen.type = 5;
  pen.msg = "DriveThrough_Cutting";
  pen.car = 2;
  pen.time_ms = 61000;
  race.push_back(fake::encode_event(pen));
  // Only the phase changes; session_time stays 60000 from the first realtime update.
  rt.phase = 6;
  race.push_back(fake::encode_realtime(rt));

  std::ofstream(dir / "race", std::ios::binary) << framed(race);
  // Here the event for car 2 precedes the entry list that names it.
  std::ofstream(dir / "penalty-before-entry", std::ios::binary)
      << framed({fake::encode_realtime(fake::Realtime{}), fake::encode_event(pen),
                 fake::encode_entry_list(1, {2}), fake::encode_entry(entry(2, 22))});
  fake::Car a, b;
  a.idx = b.idx = 1;
  a.spline = 0.98f;
  b.spline = 0.02f;
  a.kmh = b.kmh = 200;
  // A fraction that is not a number, then an ordinary one near the line.
  fake::Car nan_car = a, near_line = a;
  // Both copies keep a's idx and speed, so the three updates concern one car.
  nan_car.spline = std::numeric_limits<float>::quiet_NaN();
  near_line.spline = 0.001f;
  std::ofstream(dir / "nan-spline", std::ios::binary)
      << framed({fake::encode_realtime(fake::Realtime{}), fake::encode_car(a),
                 fake::encode_car(nan_car), fake::encode_car(near_line)});
  // The same car goes from 0.98 to 0.02, a fraction that falls although the car moved 0.04 forward
  // over the line.
  std::ofstream(dir / "wrap", std::ios::binary) << framed(
      {fake::encode_realtime(fake::Realtime{}), fake::encode_car(a), fake::encode_car(b)});
  return 0;
}
