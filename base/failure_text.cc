/*
 * Turns error codes and exceptions into one line of text for the user, in Russian or English. An
 * error code is first sorted into a FailureKind, the kind picks its words from the table of the
 * current language, and the path, address or library message follows in brackets. Failed binds go
 * through their own sorting first, because the same errno means something else there. The language
 * flag is the only state, shared by the whole process.
 */
#include "base/failure_text.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>

namespace base {

namespace {

// Atomic because one thread may switch the language while others build texts; each lookup reads it
// once.
std::atomic<bool> english{false};

const char* english_words(FailureKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without words. The kind `system` leaves the switch for the return below, which also covers a
  // value outside the enum.
  switch (kind) {
    case FailureKind::connection_refused:
      return "could not connect";
    case FailureKind::host_not_found:
      return "address not found";
    case FailureKind::timeout:
      return "no answer in time";
    case FailureKind::tls:
      return "could not set up a secure connection";
    case FailureKind::http_status:
      return "the server answered with an error";
    case FailureKind::network:
      return "connection failure";
    case FailureKind::folder_not_writable:
      return "no right to write";
    case FailureKind::not_readable:
      return "no right to read";
    case FailureKind::not_a_folder:
      return "a file where a folder must be";
    case FailureKind::is_a_folder:
      return "a folder where a file must be";
    case FailureKind::not_a_file:
      return "not a regular file where a file must be";
    case FailureKind::is_a_link:
      return "a link where a file must be";
    case FailureKind::not_found:
      return "no such file or folder";
    case FailureKind::disk_full:
      return "no space left on the disk";
    case FailureKind::port_taken:
      return "the port is taken by another program";
    case FailureKind::port_not_allowed:
      return "no right to use this port";
    case FailureKind::address_not_here:
      return "no such address on this machine";
    case FailureKind::file_busy:
      return "the file is in use by another program";
    case FailureKind::bad_option_value:
      return "invalid value of an option";
    case FailureKind::unknown_option:
      return "unknown option";
    case FailureKind::out_of_memory:
      return "out of memory";
    case FailureKind::internal:
      return "internal error of the program";
    case FailureKind::system:
      break;
  }
  return "system error";
}

}  // namespace

// The match is exact: "EN" or "en-US" selects Russian.
void set_failure_language(std::string_view lang) { english.store(lang == "en"); }

// Both tables return string literals, so a pointer handed out earlier stays valid after the
// language changes. A new kind needs its words here and in english_words.
const char* failure_words(FailureKind kind) {
  if (english.load()) return english_words(kind);
  switch (kind) {
    case FailureKind::connection_refused:
      return "не удалось подключиться";
    case FailureKind::host_not_found:
      return "адрес не найден";
    case FailureKind::timeout:
      return "нет ответа вовремя";
    case FailureKind::tls:
      return "не удалось установить защищённое соединение";
    case FailureKind::http_status:
      return "сервер ответил ошибкой";
    case FailureKind::network:
      return "сбой связи";
    case FailureKind::folder_not_writable:
      return "нет прав на запись";
    case FailureKind::not_readable:
      return "нет прав на чтение";
    case FailureKind::not_a_folder:
      return "на месте папки — файл";
    case FailureKind::is_a_folder:
      return "на месте файла — папка";
    case FailureKind::not_a_file:
      return "на месте файла — не обычный файл";
    case FailureKind::is_a_link:
      return "на месте файла — ссылка";
    case FailureKind::not_found:
      return "нет такого файла или папки";
    case FailureKind::disk_full:
      return "на диске нет места";
    case FailureKind::port_taken:
      return "порт уже занят другой программой";
    case FailureKind::port_not_allowed:
      return "нет прав занять этот порт";
    case FailureKind::address_not_here:
      return "такого адреса нет у этого компьютера";
    case FailureKind::file_busy:
      return "файл занят другой программой";
    case FailureKind::bad_option_value:
      return "недопустимое значение параметра";
    case FailureKind::unknown_option:
      return "неизвестный параметр";
    case FailureKind::out_of_memory:
      return "не хватило памяти";
    case FailureKind::internal:
      return "внутренняя ошибка программы";
    case FailureKind::system:
      break;
  }
  return "системная ошибка";
}

// The other overloads end here, so the bracket format is set in this one place.
std::string failure_text(FailureKind kind, std::string_view detail) {
  std::string text = failure_words(kind);
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

FailureKind failure_kind(std::error_code ec, bool reading) {
  // Only these two categories are read as errno values; in another category the same number could
  // mean something unrelated, so it is not looked up.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return FailureKind::system;
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case EROFS:
      // The code alone cannot tell a refused read from a refused write, so the caller's flag
      // decides.
      return reading ? FailureKind::not_readable : FailureKind::folder_not_writable;
    case ENOTDIR:
    // EEXIST is taken to mean that something other than a folder holds the folder's name.
    case EEXIST:
      return FailureKind::not_a_folder;
    case EISDIR:
      return FailureKind::is_a_folder;
    case ENOENT:
      return FailureKind::not_found;
    case ENOSPC:
    case EDQUOT:
      return FailureKind::disk_full;
    case EADDRINUSE:
      return FailureKind::port_taken;
    case ECONNREFUSED:
      return FailureKind::connection_refused;
    case ETIMEDOUT:
      return FailureKind::timeout;
    default:
      return FailureKind::system;
  }
}

// With EACCES, the path /x/a and `reading` set, the English text is "no right to read (/x/a:
// Permission denied)". An empty `where` drops the colon too and leaves just the system's message
// in the brackets.
std::string failure_text(std::error_code ec, std::string_view where, bool reading) {
  std::string detail(where);
  if (!detail.empty()) detail += ": ";
  detail += ec.message();
  return failure_text(failure_kind(ec, reading), detail);
}

FailureKind bind_failure_kind(std::error_code ec) {
  // The same category test as in failure_kind, needed here because these cases are decided before
  // that function is called.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EACCES:
      case EPERM:
        return FailureKind::port_not_allowed;
      case EADDRNOTAVAIL:
        return FailureKind::address_not_here;
      // Everything else falls through to the general table, so EADDRINUSE still becomes
      // port_taken.
      default:
        break;
    }
  }
  return failure_kind(ec);
}

std::string bind_failure_text(std::error_code ec, std::string_view where) {
  std::string detail(where);
  if (!detail.empty()) detail += ": ";
  detail += ec.message();
  return failure_text(bind_failure_kind(ec), detail);
}

// The order of the casts matters: filesystem_error derives from system_error, so testing the base
// first would catch it there and lose the separate handling of its paths.
std::string failure_text(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string where = fe->path1().string();
    // Operations on two paths, such as a rename, carry a second one; both are then named as "a,
    // b".
    if (!fe->path2().empty()) where += (where.empty() ? "" : ", ") + fe->path2().string();
    return failure_text(fe->code(), where);
  }
  // what() of a system_error already includes the code's message, so it goes in as the detail
  // directly; the error_code overload would append that message a second time.
  if (const auto* se = dynamic_cast<const std::system_error*>(&e))
    return failure_text(failure_kind(se->code()), se->what());
  // Types derived from bad_alloc, such as bad_array_new_length, match here as well.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    return failure_text(FailureKind::out_of_memory, e.what());
  return failure_text(FailureKind::internal, e.what());
}

}  // namespace base
