#pragma once
// ACC's broadcasting settings file, Documents\Assetto Corsa Competizione\Config\broadcasting.json:
// the UDP port ACC listens on and the two passwords a broadcasting client must present. ACC
// reads it only when it starts, and writes it as UTF-16LE.
//
// The server checks the file at start and when its game mode turns to ACC: it takes over the
// settings ACC already has, and writes its own only when the file names no port (after a
// backup copy beside it). The bridge only reads the file.
//
// File layout as read: a JSON object (other keys ignored)
//   updListenerPort     number  UDP port; absent, null, 0 or "" = broadcasting off
//   connectionPassword  text    password of every registration
//   commandPassword     text    password for commands; absent = ""
// in UTF-16LE (with or without the FF FE mark) or UTF-8 (with or without the EF BB BF mark).
// Layout as written: exactly those three keys in that order, indent 4, ASCII only (\u escapes),
// LF line breaks, none at the end, UTF-16LE without a byte-order mark.
//
// Thread-safety: the functions keep no state. ensure_broadcasting changes the configuration
// object it is given without locking; the caller serialises access to that object.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace overlay {

// The user's profile folder: USERPROFILE when set and not empty, else the home folder.
std::filesystem::path user_profile();

// Folders that may be the user's Documents folder, most likely first: the known-folder answer
// (when there is one), profile/Documents, then for each of OneDrive, OneDriveConsumer and
// OneDriveCommercial that is set and not empty: <value>/Documents and <value>/Документы.
std::vector<std::filesystem::path> documents_candidates();

// The path of ACC's broadcasting.json: under the first Documents candidate where the file
// exists, else under the first candidate.
std::filesystem::path broadcasting_file();

// Decodes the file's bytes (encoding detected as described above; invalid sequences become
// U+FFFD, leading U+FEFF removed) and parses them; nullopt unless the JSON is an object.
std::optional<nlohmann::ordered_json> parse_broadcasting(std::string_view bytes);

// The file's JSON object; nullopt when it cannot be read or holds no JSON object.
std::optional<nlohmann::ordered_json> read_broadcasting(const std::filesystem::path& path);

// The exact bytes the server writes into broadcasting.json.
std::string broadcasting_bytes(const nlohmann::ordered_json& port,
                               const nlohmann::ordered_json& password,
                               const nlohmann::ordered_json& command_password);

// The settings ACC listens with, as a file names them.
struct BroadcastingSettings {
  int port = 0;
  std::string password;
  std::string command_password;
};

// The file's settings when they are ones ACC can use: updListenerPort a whole JSON number in
// 1..65535 (9000.0 counts as 9000), connectionPassword and commandPassword texts (absent or
// null = ""). nullopt otherwise: no port (absent, null, 0, "") or an unusable value.
std::optional<BroadcastingSettings> broadcasting_settings(const nlohmann::ordered_json& bc);

enum class BroadcastingKind {
  missing,     // no file
  unreadable,  // cannot be read, not a JSON object, or a port that is not 1..65535
  enabled,     // the file already has the server's port and both passwords
  adopted,     // the file names a port; the server took over the file's settings
  written,     // the file had no port; backed up and rewritten with the server's settings
  failed,      // the file had no port, but the backup or the rewrite failed (see text)
};

// "missing", "unreadable", "enabled", "adopted", "written", "failed".
const char* kind_name(BroadcastingKind kind);

// True for the kinds whose text the server keeps as the hint shown with the ACC connection
// error (missing, unreadable, written, failed); the others are only logged.
bool makes_hint(BroadcastingKind kind);

struct BroadcastingResult {
  BroadcastingKind kind;
  std::string text;  // the log line / hint, in the user's language
};

// Brings ACC's file and the server configuration together. cfg is the server configuration
// object (keys acc_port, acc_password, command_password). Always sets cfg["_bc_file"] to the
// file's path; on `adopted` replaces acc_port (a whole number), acc_password and
// command_password with the file's values. On `written` ACC's file holds the server's
// settings and broadcasting.json.bak the previous bytes, no more open than the file was; on
// `failed` nothing was changed unless the text says otherwise. A file that is a link is read
// (enabled, adopted) but never copied nor written: without a port it is `failed`. Never throws
// for file or content problems.
BroadcastingResult ensure_broadcasting(nlohmann::ordered_json& cfg);

}  // namespace overlay
