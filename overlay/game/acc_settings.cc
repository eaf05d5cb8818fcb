/*
 * Finds ACC's broadcasting.json, decodes it and reconciles it with the server's configuration
 * object. ensure_broadcasting drives the rest: broadcasting_file picks the path,
 * parse_broadcasting turns the raw bytes into a JSON object, and the port found there decides
 * between leaving, adopting and writing. The raw bytes stay in memory throughout, because the
 * backup and the restore after a failed write both need them exactly as read. Nothing is written
 * until a backup has succeeded, and a port that is present but unusable stops the work rather than
 * being overwritten.
 */
#include "overlay/game/acc_settings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/failure_text.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/platform/documents.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view BOM_UTF8 = "\xEF\xBB\xBF";

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// A port value that means "broadcasting is off": absent, null, 0 (false == 0) or "".
bool no_port(const ojson* port) {
  // The null pointer test comes first because the later ones dereference port. The value true is
  // not "off": it falls to valid_port, which refuses it.
  if (port == nullptr || port->is_null()) return true;
  if (port->is_boolean()) return !port->get<bool>();
  if (port->is_number()) return port->get<double>() == 0.0;
  if (port->is_string()) return port->get_ref<const std::string&>().empty();
  // Arrays and objects count as a named port, so a file holding one is reported unreadable and not
  // rewritten.
  return false;
}

// A port ACC can listen on: a whole JSON number in 1..65535 (9000.0 counts as 9000).
std::optional<int> valid_port(const ojson& port) {
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first;
  // the next branch is left with signed ones, such as -1.
  if (port.is_number_unsigned()) {
    uint64_t v = port.get<uint64_t>();
    if (v >= 1 && v <= 65535) return static_cast<int>(v);
  } else if (port.is_number_integer()) {
    int64_t v = port.get<int64_t>();
    if (v >= 1 && v <= 65535) return static_cast<int>(v);
  } else if (port.is_number_float()) {
    double v = port.get<double>();
    // 9000.5 fails because its floor is 9000. The range is tested before the cast, since
    // converting a double that does not fit an int is undefined.
    if (std::isfinite(v) && v == std::floor(v) && v >= 1 && v <= 65535) return static_cast<int>(v);
  }
  return std::nullopt;
}

// A password from ACC's file: absent or null is "", a text is kept, anything else is bad.
std::optional<std::string> file_password(const ojson& bc, const char* key) {
  const ojson& v = base::field_or_null(bc, key);
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // nullopt differs from an empty password: a number such as 1234 here makes broadcasting_settings
  // reject the whole file.
  return std::nullopt;
}

std::optional<int> port_of_config(const ojson& cfg) {
  auto v = base::py::to_int(base::field_or_null(cfg, "acc_port"));
  // The range is checked before narrowing to int, so a large value cannot wrap into a valid port.
  if (v && *v >= 1 && *v <= 65535) return static_cast<int>(*v);
  return std::nullopt;
}

// "Write it by hand" tail of the failure texts.
std::string by_hand(const ojson& cfg) {
  return " — включите Broadcasting вручную (порт " +
         base::py::str_or_dump(base::field_or_null(cfg, "acc_port")) + ")";
}

}  // namespace

fs::path user_profile() {
  if (const char* v = env_value("USERPROFILE")) return v;
  return base::platform::home_folder();
}

std::vector<fs::path> documents_candidates() {
  std::vector<fs::path> out;
  if (auto docs = base::platform::known_documents()) out.push_back(*docs);
  // Added unconditionally, so the list is never empty; broadcasting_file relies on that when it
  // calls front().
  out.push_back(user_profile() / "Documents");
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    if (const char* v = env_value(name)) {
      out.push_back(fs::path(v) / "Documents");
      out.push_back(fs::path(v) / "Документы");
    }
  }
  return out;
}

fs::path broadcasting_file() {
  const fs::path tail = fs::path("Assetto Corsa Competizione") / "Config" / "broadcasting.json";
  std::vector<fs::path> candidates = documents_candidates();
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // With the error_code overload, a folder that cannot be examined counts as not holding the
    // file and the search moves on instead of throwing.
    if (fs::exists(c / tail, ec)) return c / tail;
  }
  return candidates.front() / tail;
}

std::optional<ojson> parse_broadcasting(std::string_view bytes) {
  std::string text;
  // JSON text opening with { is 7B 00 in UTF-16LE, so a zero second byte reveals that encoding
  // even without a mark. The size test guards both index reads.
  if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                             static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                            bytes[1] == '\0')) {
    text = base::utf16le_to_utf8(bytes);
  } else {
    if (bytes.starts_with(BOM_UTF8)) bytes.remove_prefix(BOM_UTF8.size());
    text = base::utf8_replace_invalid(bytes);
  }
  // The FF FE mark is not cut before decoding, so it can turn up here as EF BB BF. body only views
  // text, which must outlive the parse.
  std::string_view body = text;
  while (body.starts_with(BOM_UTF8)) body.remove_prefix(BOM_UTF8.size());

  auto doc = base::parse_json_limited(body, base::MAX_JSON_DEPTH, base::JsonDepth::items);
  // A bare array or number is valid JSON but gives nullopt, so callers can look up keys without
  // checking the type again.
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<ojson> read_broadcasting(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  return parse_broadcasting(*bytes);
}

std::optional<BroadcastingSettings> broadcasting_settings(const ojson& bc) {
  auto port = valid_port(base::field_or_null(bc, "updListenerPort"));
  auto password = file_password(bc, "connectionPassword");
  auto command = file_password(bc, "commandPassword");
  // All or nothing: one bad value discards the other two, so a caller never adopts a mix of
  // settings.
  if (!port || !password || !command) return std::nullopt;
  return BroadcastingSettings{*port, std::move(*password), std::move(*command)};
}

std::string broadcasting_bytes(const ojson& port, const ojson& password,
                               const ojson& command_password) {
  ojson doc = ojson::object();
  // ordered_json keeps insertion order, so these three assignments fix the order of keys in the
  // file; a plain json would sort commandPassword first.
  doc["updListenerPort"] = port;
  doc["connectionPassword"] = password;
  doc["commandPassword"] = command_password;
  // ASCII only, so every non-ASCII character is a \u escape; ACC reads UTF-16LE.
  return base::utf8_to_utf16le(
      doc.dump(4, ' ', /*ensure_ascii=*/true, ojson::error_handler_t::replace));
}

const char* kind_name(BroadcastingKind kind) {
  switch (kind) {
    case BroadcastingKind::missing:
      return "missing";
    case BroadcastingKind::unreadable:
      return "unreadable";
    case BroadcastingKind::enabled:
      return "enabled";
    case BroadcastingKind::adopted:
      return "adopted";
    case BroadcastingKind::written:
      return "written";
    case BroadcastingKind::failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets the
  // compiler warn when a new kind is not handled.
  return "failed";
}

bool makes_hint(BroadcastingKind kind) {
  return kind != BroadcastingKind::enabled && kind != BroadcastingKind::adopted;
}

BroadcastingResult ensure_broadcasting(ojson& cfg) {
  const fs::path path = broadcasting_file();
  const std::string where = path.string();
  // Set before references into cfg are taken below: adding a key to an ordered_json can move its
  // elements and leave such references dangling.
  cfg["_bc_file"] = where;

  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return {BroadcastingKind::missing,
            "Не нашёл " + where + " — включите Broadcasting вручную (порт " +
                base::py::str_or_dump(base::field_or_null(cfg, "acc_port")) + ")"};
  }
  const BroadcastingResult unreadable{BroadcastingKind::unreadable,
                                      where + " не читается — проверьте вручную"};

  // The bytes read here are also what the backup keeps. The file is opened without following
  // a link first: one that lies in ACC's folder itself is copied and rewritten, while one a
  // link leads to is only read (its settings adopted), never copied beside it nor written.
  auto file = base::RegularFile::open(path, base::Links::refuse);
  bool through_link = false;
  if (!file.ok()) {
    file = base::RegularFile::open(path);
    through_link = file.ok();
  }
  if (!file.ok()) return unreadable;
  auto bytes = file->read_all();
  if (!bytes.ok()) return unreadable;
  auto parsed = parse_broadcasting(*bytes);
  if (!parsed) return unreadable;
  const ojson& bc = *parsed;

  // A pointer keeps an absent key apart from a null one. The contains test is required, because
  // operator[] on a const object must not be given a missing key.
  const ojson* port = bc.contains("updListenerPort") ? &bc["updListenerPort"] : nullptr;
  const ojson& acc_port = base::field_or_null(cfg, "acc_port");
  const ojson& acc_password = base::field_or_null(cfg, "acc_password");
  const ojson& command_password =
      cfg.contains("command_password") ? cfg["command_password"] : ojson("");

  // Numbers compare by value across JSON types, so 9000.0 in the file equals 9000 in cfg.
  const bool same_port = port != nullptr && *port == acc_port;
  const bool same_password =
      bc.contains("connectionPassword") && bc["connectionPassword"] == acc_password;
  const ojson file_command = bc.contains("commandPassword") ? bc["commandPassword"] : ojson("");
  if (same_port && same_password && file_command == command_password)
    return {BroadcastingKind::enabled,
            "Broadcasting ACC включён: порт " + base::py::str_or_dump(acc_port)};

  // Reached when at least one setting differs. A port of 70000 or "9000" is not "off", so it
  // enters this branch, fails broadcasting_settings and leaves both the file and the three
  // settings in cfg unchanged.
  if (!no_port(port)) {
    // Take over what ACC already listens with, but only values ACC can actually use.
    auto adopted = broadcasting_settings(bc);
    if (!adopted) return unreadable;
    // Stored as an int, so 9000.0 becomes 9000. acc_port and acc_password refer into cfg, which
    // these assignments change, so the text below takes the port from adopted.
    cfg["acc_port"] = adopted->port;
    cfg["acc_password"] = adopted->password;
    cfg["command_password"] = adopted->command_password;
    return {BroadcastingKind::adopted, "Broadcasting ACC уже настроен: порт " +
                                           std::to_string(adopted->port) +
                                           " — использую его настройки"};
  }

  // No port: write the server's own settings, after keeping the old bytes beside the file.
  auto own_port = port_of_config(cfg);
  // Checked before the backup, so an unusable port in cfg leaves neither a .bak file nor a changed
  // original.
  if (!own_port) {
    return {BroadcastingKind::failed, "Порт Broadcasting в настройках сервера не годится (" +
                                          base::py::str_or_dump(acc_port) + "), " + where +
                                          " не менял" + by_hand(cfg)};
  }
  fs::path backup = path;
  backup += ".bak";
  // The copy is no more open than the file (it holds the passwords).
  const base::Status kept =
      through_link
          ? base::Status(base::err(base::failure_text(base::FailureKind::is_a_link, where)))
          : base::write_file_atomic(backup, *bytes, file->mode() & base::DEFAULT_FILE_MODE);
  // A file reached through a link arrives here as a failed backup without any copy being tried,
  // which keeps it from the write below.
  if (!kept.ok()) {
    return {BroadcastingKind::failed, "Не смог сохранить копию " + backup.string() + " (" +
                                          kept.error() + "), " + where + " не менял" +
                                          by_hand(cfg)};
  }
  const std::string fresh = broadcasting_bytes(
      *own_port, acc_password.is_null() ? ojson("") : acc_password, command_password);
  // In place: ACC's own file, which it may hold open; never through a link put there since.
  if (auto st = base::write_file_in_place(path, fresh, base::Links::refuse); !st.ok()) {
    // A failed write in place may have left the file partly overwritten, so the original bytes are
    // put back. If that fails too, the text points to the backup, which exists by now.
    const bool restored = base::write_file_in_place(path, *bytes, base::Links::refuse).ok();
    return {BroadcastingKind::failed,
            "Не смог записать " + where + " (" + st.error() + "), " +
                (restored ? "файл оставлен как был" : "прежнее содержимое — в " + backup.string()) +
                by_hand(cfg)};
  }
  return {BroadcastingKind::written, "Включил Broadcasting в ACC (порт " +
                                         std::to_string(*own_port) +
                                         "). ПЕРЕЗАПУСТИТЕ ACC, если она запущена."};
}

}  // namespace overlay
