#pragma once
// ACC's livery files and folders: which files make up a livery, which folder names the
// program may ever touch, ACC's JSON files read and written back in the encoding, byte-order
// mark, key order and layout they were found in, and the car files of Customs/Cars and
// Config/menuSettings.json.
//
// A livery is one folder of Customs/Liveries; its name is the customSkinName that car files of
// Customs/Cars refer to. ACC writes its JSON files as UTF-16LE, with or without a byte-order
// mark; files saved by other editors are UTF-8.
//
// Stateless: plain functions and value records, safe from any thread. Every write into ACC's
// folders happens under the caller's work lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace livery {

using ojson = nlohmann::ordered_json;

// The only files of a livery folder that the program installs, replaces, uploads or lists.
inline constexpr std::array<std::string_view, 6> WHITELIST = {
    "decals.png", "sponsors.png", "decals.json", "sponsors.json", "decals_1.dds", "sponsors_1.dds"};
// Artwork: a folder holding at least one of these is a livery.
inline constexpr std::array<std::string_view, 4> ART = {"decals.png", "sponsors.png",
                                                        "decals_1.dds", "sponsors_1.dds"};
// Textures ACC generates itself: never uploaded, never unpacked, deleted with their png.
inline constexpr std::array<std::string_view, 2> SHOWROOM_DDS = {"decals_0.dds", "sponsors_0.dds"};
// The two artwork layers: <base>.png with <base>_0.dds and <base>_1.dds.
inline constexpr std::array<std::string_view, 2> BASES = {"decals", "sponsors"};
// The only member names allowed in a livery archive.
inline constexpr std::array<std::string_view, 7> ZIP_ALLOWED = {
    "decals.png",   "sponsors.png",   "decals.json", "sponsors.json",
    "decals_1.dds", "sponsors_1.dds", "car.json"};
inline constexpr int64_t MAX_ZIP = 62914560;        // largest upload archive (60 MiB)
inline constexpr int64_t MAX_MEMBER = 125829120;    // largest unpacked member (120 MiB)
inline constexpr int64_t MAX_UNPACKED = 262144000;  // largest declared unpacked sum (250 MiB)

// The folder rule: "KV_", one ASCII letter or digit, then up to 58 of letters, digits, space,
// "_", "." and "-", ending in a letter, digit, "_" or "-" (or "KV_" and exactly one letter or
// digit), and no "..". So 4 to 63 characters, case-sensitive prefix, never ending in a space
// or dot, never a path separator or colon. It is also what makes a folder name from the site
// safe to join to Customs/Liveries.
bool is_kv(std::string_view name);

// True when at least one ART name exists in the folder as a regular file (ACC itself makes
// folders with only the two small json files for liveries it meets online: stubs, not
// liveries).
bool is_installed(const std::filesystem::path& folder);

// The encoding of one of ACC's JSON files.
struct JsonEncoding {
  enum class Codec { utf16le, utf16be, utf8 };
  Codec codec = Codec::utf8;
  bool bom = false;

  const char* name() const;  // "utf-16-le", "utf-16-be", "utf-8"
  std::string bom_bytes() const;
  bool operator==(const JsonEncoding&) const = default;
};

// The encoding by the byte-order mark, else by the zero bytes among the first 128 bytes.
JsonEncoding detect_encoding(std::string_view raw);

struct Decoded {
  std::string text;  // UTF-8, without the byte-order mark
  JsonEncoding enc;
};
// Strict: an invalid sequence (or an odd byte count in UTF-16) is an error.
base::Result<Decoded> decode(std::string_view raw);
// The byte-order mark when enc has one, then text (valid UTF-8) in enc's codec.
std::string encode(std::string_view text, const JsonEncoding& enc);

struct JsonFile {
  ojson value;
  std::string text;
  JsonEncoding enc;
};
base::Result<JsonFile> read_json(const std::filesystem::path& path);

// The key as obj holds it: the key itself, else the first key (in order) equal to it in lower
// case; nullopt when none (or obj is not an object).
std::optional<std::string> key_ci(const ojson& obj, std::string_view key);
// A copy of the value under key_ci(obj, key), or of fallback. A copy, so that a reference
// bound to the result never outlives a temporary fallback.
ojson get_ci(const ojson& obj, std::string_view key, const ojson& fallback = nullptr);

// Sets one top-level text value of a JSON object text. When the key holds a text value that
// occurs exactly once in the text, only that literal changes and every other byte stays;
// otherwise the whole object is written anew in ACC's layout (tabs, LF or CR LF as the input
// had, new key last). Fails on text that is not a JSON object.
base::Result<std::string> set_string_value(std::string_view text, std::string_view key,
                                           std::string_view value);

// The whole-object form of set_string_value: keys in order, one tab per level, ": " between
// key and value, non-ASCII characters as they are, no line break at the end.
std::string dump_acc_json(const ojson& value, bool crlf);

// Rewrites customSkinName of a car file in place, keeping its codec, mark, line ends and
// permission bits; a link in the car file's place is refused, not followed.
base::Status rewrite_skin_name(const std::filesystem::path& path, std::string_view new_name);

// ACC's car models: carModelType -> name.
extern const std::map<int, std::string>& CARS;

// Whole-number conversion of a JSON value: integers, fractions cut toward zero, booleans,
// texts holding a decimal integer; nullopt for anything else.
std::optional<int64_t> to_whole(const ojson& v);

// The model's name, "Car #<n>" for a number outside CARS, "" when not a number.
std::string car_name(const ojson& model);

// One parsed file of Customs/Cars.
struct CarFile {
  std::filesystem::path path;
  ojson data;
  JsonEncoding enc;
  std::string skin;  // customSkinName trimmed; "" when absent or not text
  std::optional<int64_t> number;
  std::optional<int64_t> model;
  std::string team;
  std::string display_name;

  std::string car_name() const;
};

// nullopt for unreadable files, bad bytes or JSON, and JSON that is not a car (an object with
// carModelType in any case).
std::optional<CarFile> read_car(const std::filesystem::path& path);
// Every *.json car file of the folder, by name ignoring case; empty when the folder is missing.
std::vector<CarFile> list_cars(const std::filesystem::path& cars_dir);

struct MenuSettings {
  std::optional<int64_t> tex_dds;  // texDDS: 0 means ACC makes no DDS textures for liveries
  std::optional<int64_t> tex_cap;  // texCap
  ojson to_json() const;           // {"texDDS", "texCap"}
};
MenuSettings menu_settings(const std::filesystem::path& path);

// Unicode full case folding, for comparing folder and skin names.
std::string casefold(std::string_view text);
// Unicode lower case.
std::string lower(std::string_view text);

}  // namespace livery
