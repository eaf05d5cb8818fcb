#pragma once
// ACC's broadcasting protocol (version 4 of the game's broadcasting SDK): the wire format
// only; the client that keeps a registration with the game is AccClient (acc_client.h).
//
// overlay::acc holds the wire format: the packet Reader, the string writer s_, one encoder per
// outbound message, one decoder per inbound message into the game records (overlay/records.h),
// and the lookup tables of the protocol and of ACC's car models. All of it is pure and safe
// from any thread.
//
// Wire layout (little-endian, no padding; every datagram is one message that starts with a
// u8 message type):
//   string = u16 byte count n, then n bytes of UTF-8 (no terminator)
//   lap    = i32 ms, u16 car, u16 driver, u8 n, n x i32 split ms,
//            u8 invalid, u8 valid for best, u8 out-lap, u8 in-lap
//   outbound:
//     1  REGISTER            u8 version (4), string name, string password, i32 interval ms,
//                            string command password
//     9  UNREGISTER          i32 connection id
//     10 REQUEST_ENTRY_LIST  i32 connection id
//     11 REQUEST_TRACK_DATA  i32 connection id
//     49 CHANGE_HUD_PAGE     i32 connection id, string page
//     50 CHANGE_FOCUS        i32 connection id, u8 car flag [u16 car], u8 camera flag
//                            [string camera set, string camera]
//     51 INSTANT_REPLAY      i32 connection id, f32 start ms, f32 duration ms, i32 car,
//                            string camera set, string camera
//   inbound:
//     1  REGISTRATION_RESULT i32 connection id, u8 accepted, u8 write access, string error
//     2  REALTIME_UPDATE     u16 event, u16 session, u8 type, u8 phase, f32 session time,
//                            f32 session end time, i32 focused, string camera set,
//                            string camera, string hud, u8 replay [f32 replay time,
//                            f32 replay remaining], f32 time of day, u8 ambient, u8 track,
//                            u8 clouds, u8 rain, u8 wetness, lap best
//     3  REALTIME_CAR_UPDATE u16 idx, u16 driver idx, u8 driver count, u8 gear + 2, f32 x,
//                            f32 y, f32 yaw, u8 location, u16 km/h, u16 pos, u16 cup pos,
//                            u16 track pos, f32 spline, u16 laps, i32 delta, lap best,
//                            lap last, lap current
//     4  ENTRY_LIST          i32 connection id, u16 n, n x u16 car index
//     5  TRACK_DATA          i32 connection id, string name, i32 id, i32 metres, u8 sets,
//                            per set: string name, u8 n, n x string camera; u8 n, n x string
//                            HUD page
//     6  ENTRY_LIST_CAR      u16 idx, u8 model, string team, i32 number, u8 cup,
//                            u8 driver idx, u16 nationality, u8 n, per driver: string first,
//                            string last, string short, u8 category, u16 nationality
//     7  BROADCASTING_EVENT  u8 type, string message, i32 time ms, i32 car index

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "overlay/game/records.h"

namespace overlay::acc {

inline constexpr uint8_t PROTOCOL_VERSION = 4;
// ACC's marker for a missing lap or split time; records carry null instead.
inline constexpr int32_t NO_TIME = 2147483647;

// Outbound message types.
inline constexpr uint8_t REGISTER = 1;
inline constexpr uint8_t UNREGISTER = 9;
inline constexpr uint8_t REQUEST_ENTRY_LIST = 10;
inline constexpr uint8_t REQUEST_TRACK_DATA = 11;
inline constexpr uint8_t CHANGE_HUD_PAGE = 49;
inline constexpr uint8_t CHANGE_FOCUS = 50;
inline constexpr uint8_t INSTANT_REPLAY = 51;

// Inbound message types.
inline constexpr uint8_t REGISTRATION_RESULT = 1;
inline constexpr uint8_t REALTIME_UPDATE = 2;
inline constexpr uint8_t REALTIME_CAR_UPDATE = 3;
inline constexpr uint8_t ENTRY_LIST = 4;
inline constexpr uint8_t TRACK_DATA = 5;
inline constexpr uint8_t ENTRY_LIST_CAR = 6;
inline constexpr uint8_t BROADCASTING_EVENT = 7;

// Lookup tables, id to label.
extern const std::map<int, std::string> SESSION_TYPES;
extern const std::map<int, std::string> PHASES;
extern const std::map<int, std::string> LOCATIONS;
extern const std::map<int, std::string> EVENT_TYPES;
extern const std::map<int, std::string> CUP_CATEGORIES;
extern const std::map<int, std::string> DRIVER_CATEGORIES;
extern const std::map<int, std::string>& CARS;      // car model id to model name, 54 rows
extern const std::map<int, std::string> CUP_CLASS;  // model id to class, before the ranges
extern const std::vector<std::string> BRANDS;       // searched in this order

// Class of a car model: CUP_CLASS, else "GT4" for 50..61, "GT2" for 80..86, else "GT3".
std::string car_class(int model);
// Brand of a car model: the first BRANDS entry inside its CARS name, else the name up to its
// first space; "" for an id that is not in CARS.
std::string car_brand(int model);

// Reads the fields of one datagram from position 0. A numeric read that runs past the end
// fails: it returns 0 and marks the reader failed for good (ok() turns false), so a decoder
// reads on and checks ok() once at the end. A string whose declared length runs past the end
// yields the bytes that are there and moves the position past the end, so only a later
// numeric read fails.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  int32_t i32();
  float f32();
  // A string, decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
  std::string s();
  // A lap structure; NO_TIME becomes nullopt.
  LapRecord lap();

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }

 private:
  // The next n bytes, or nullptr (and failed) when they run past the end.
  const unsigned char* take(std::size_t n);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The string encoding: u16 byte count and the bytes. Fails for text that is not UTF-8 or
// longer than 65535 bytes.
base::Result<std::string> s_(std::string_view text);

// Encoders of the outbound messages. Each fails, producing nothing, when a text is not UTF-8
// or too long, or a number does not fit its field.
base::Result<std::string> encode_register(std::string_view name, std::string_view password,
                                          int64_t interval_ms, std::string_view command_password);
base::Result<std::string> encode_unregister(int32_t conn_id);
base::Result<std::string> encode_request_entry_list(int32_t conn_id);
base::Result<std::string> encode_request_track_data(int32_t conn_id);
base::Result<std::string> encode_change_hud_page(int32_t conn_id, std::string_view page);
// The car part only with a car index (0..65535); the camera part only when both names are
// non-empty.
base::Result<std::string> encode_change_focus(int32_t conn_id, std::optional<int64_t> car,
                                              std::string_view cam_set, std::string_view cam);
// start and duration are session milliseconds, sent as the nearest binary32; car -1 keeps
// the current focus.
base::Result<std::string> encode_instant_replay(int32_t conn_id, double start_ms,
                                                double duration_ms, int64_t car,
                                                std::string_view cam_set, std::string_view cam);

struct RegistrationResult {
  int32_t conn_id = -1;
  bool accepted = false;
  bool writable = false;  // false: the registration is read-only
  std::string error;
};

// Decoders of the inbound messages. Each takes the whole datagram, type byte included, and
// fails for a datagram of another type or one that ends before its last numeric field.
base::Result<RegistrationResult> decode_registration_result(std::string_view datagram);
base::Result<RealtimeUpdate> decode_realtime_update(std::string_view datagram);
base::Result<RealtimeCarUpdate> decode_realtime_car_update(std::string_view datagram);
base::Result<std::vector<int>> decode_entry_list(std::string_view datagram);
base::Result<TrackData> decode_track_data(std::string_view datagram);
base::Result<EntryListCar> decode_entry_list_car(std::string_view datagram);
base::Result<BroadcastingEvent> decode_broadcasting_event(std::string_view datagram);

}  // namespace overlay::acc
