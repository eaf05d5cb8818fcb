#include "base/failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace base {
namespace {

TEST(FailureText, EveryKindSaysItInRussianAndKeepsTheDetail) {
  struct Case {
    FailureKind kind;
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {FailureKind::connection_refused, "Couldn't connect to server",
       "не удалось подключиться (Couldn't connect to server)"},
      {FailureKind::host_not_found, "Couldn't resolve host name",
       "адрес не найден (Couldn't resolve host name)"},
      {FailureKind::timeout, "Timeout was reached", "нет ответа вовремя (Timeout was reached)"},
      {FailureKind::tls, "SSL peer certificate or SSH remote key was not OK",
       "не удалось установить защищённое соединение (SSL peer certificate or SSH remote key was "
       "not OK)"},
      {FailureKind::http_status, "HTTP 503", "сервер ответил ошибкой (HTTP 503)"},
      {FailureKind::folder_not_writable, "/data/app.log: Permission denied",
       "нет прав на запись (/data/app.log: Permission denied)"},
      {FailureKind::not_readable, "/data/ui.json: Permission denied",
       "нет прав на чтение (/data/ui.json: Permission denied)"},
      {FailureKind::not_a_folder, "/data: Not a directory",
       "на месте папки — файл (/data: Not a directory)"},
      {FailureKind::is_a_folder, "/data/ui.json: Is a directory",
       "на месте файла — папка (/data/ui.json: Is a directory)"},
      {FailureKind::not_a_file, "/data/ui.json",
       "на месте файла — не обычный файл (/data/ui.json)"},
      {FailureKind::disk_full, "/data/ui.json: No space left on device",
       "на диске нет места (/data/ui.json: No space left on device)"},
      {FailureKind::port_taken, "127.0.0.1:8765: Address already in use",
       "порт уже занят другой программой (127.0.0.1:8765: Address already in use)"},
      {FailureKind::bad_option_value, "--game: foo not in {auto,acc,lmu}",
       "недопустимое значение параметра (--game: foo not in {auto,acc,lmu})"},
      {FailureKind::unknown_option, "--frob", "неизвестный параметр (--frob)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(c.kind, c.detail), c.text);
    EXPECT_EQ(failure_text(c.kind), failure_words(c.kind)) << "no empty brackets";
  }
}

TEST(FailureText, SystemErrorsFindTheirKind) {
  struct Case {
    int err;
    FailureKind kind;
    bool reading = false;
  };
  const Case cases[] = {
      {EACCES, FailureKind::folder_not_writable}, {EROFS, FailureKind::folder_not_writable},
      {EACCES, FailureKind::not_readable, true},  {ENOTDIR, FailureKind::not_a_folder},
      {EISDIR, FailureKind::is_a_folder},         {ENOENT, FailureKind::not_found},
      {ENOSPC, FailureKind::disk_full},           {EDQUOT, FailureKind::disk_full},
      {EADDRINUSE, FailureKind::port_taken},      {ECONNREFUSED, FailureKind::connection_refused},
      {ETIMEDOUT, FailureKind::timeout},          {EIO, FailureKind::system},
  };
  for (const Case& c : cases) {
    const std::error_code ec(c.err, std::system_category());
    EXPECT_EQ(failure_kind(ec, c.reading), c.kind) << c.err;
    EXPECT_EQ(failure_text(ec, "/x", c.reading),
              std::string(failure_words(c.kind)) + " (/x: " + ec.message() + ")");
  }
  EXPECT_EQ(failure_kind(std::make_error_code(std::errc::not_a_directory)),
            FailureKind::not_a_folder);
}

}  // namespace
}  // namespace base
