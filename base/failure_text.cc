#include "base/failure_text.h"

#include <cerrno>

namespace base {

const char* failure_words(FailureKind kind) {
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
    case FailureKind::not_found:
      return "нет такого файла или папки";
    case FailureKind::disk_full:
      return "на диске нет места";
    case FailureKind::port_taken:
      return "порт уже занят другой программой";
    case FailureKind::bad_option_value:
      return "недопустимое значение параметра";
    case FailureKind::unknown_option:
      return "неизвестный параметр";
    case FailureKind::system:
      break;
  }
  return "системная ошибка";
}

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
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return FailureKind::system;
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case EROFS:
      return reading ? FailureKind::not_readable : FailureKind::folder_not_writable;
    case ENOTDIR:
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

std::string failure_text(std::error_code ec, std::string_view where, bool reading) {
  std::string detail(where);
  if (!detail.empty()) detail += ": ";
  detail += ec.message();
  return failure_text(failure_kind(ec, reading), detail);
}

}  // namespace base
