/*
 * Checks how a failure becomes a line for the user: the words of its kind, then the detail in
 * brackets when there is one. Tables lead to that line from a kind, from a system error code and
 * from a caught exception. Some expected texts are written out in full, others are built from
 * failure_words, so that those rows test the choice of kind and not the wording. The chosen
 * language outlasts the call that sets it, and the Russian texts here need it to be Russian when
 * their test starts.
 */
#include "base/failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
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
  // The sentences are written out whole, so a change to the words, the brackets or the space
  // between them shows here; the tables for system errors below would follow a changed wording
  // unnoticed.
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
      {FailureKind::is_a_link, "/data/ui.json", "на месте файла — ссылка (/data/ui.json)"},
      {FailureKind::disk_full, "/data/ui.json: No space left on device",
       "на диске нет места (/data/ui.json: No space left on device)"},
      {FailureKind::port_taken, "127.0.0.1:8765: Address already in use",
       "порт уже занят другой программой (127.0.0.1:8765: Address already in use)"},
      {FailureKind::port_not_allowed, "127.0.0.1:80: Permission denied",
       "нет прав занять этот порт (127.0.0.1:80: Permission denied)"},
      {FailureKind::address_not_here, "192.0.2.1:8765: Cannot assign requested address",
       "такого адреса нет у этого компьютера (192.0.2.1:8765: Cannot assign requested address)"},
      {FailureKind::file_busy, "/data/ui.json", "файл занят другой программой (/data/ui.json)"},
      {FailureKind::bad_option_value, "--game: foo not in {auto,acc,lmu}",
       "недопустимое значение параметра (--game: foo not in {auto,acc,lmu})"},
      {FailureKind::unknown_option, "--frob", "неизвестный параметр (--frob)"},
      {FailureKind::out_of_memory, "std::bad_alloc", "не хватило памяти (std::bad_alloc)"},
      {FailureKind::internal, "bad value", "внутренняя ошибка программы (bad value)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(c.kind, c.detail), c.text);
    // Without a detail the words stand alone: timeout gives "нет ответа вовремя" and nothing after
    // it.
    EXPECT_EQ(failure_text(c.kind), failure_words(c.kind)) << "no empty brackets";
  }
}

TEST(FailureText, SystemErrorsFindTheirKind) {
  struct Case {
    int err;
    FailureKind kind;
    // Separates errors that mean different things in each direction: EACCES is folder_not_writable
    // when this is false and not_readable when it is true. Rows that leave it out test the writing
    // side.
    bool reading = false;
  };
  // Several codes may share a kind: ENOSPC and EDQUOT both end as disk_full, EACCES and EROFS as
  // folder_not_writable when writing. EIO stands for the codes without a kind of their own, which
  // fall to system.
  const Case cases[] = {
      {EACCES, FailureKind::folder_not_writable}, {EROFS, FailureKind::folder_not_writable},
      {EACCES, FailureKind::not_readable, true},  {ENOTDIR, FailureKind::not_a_folder},
      {EISDIR, FailureKind::is_a_folder},         {ENOENT, FailureKind::not_found},
      {ENOSPC, FailureKind::disk_full},           {EDQUOT, FailureKind::disk_full},
      {EADDRINUSE, FailureKind::port_taken},      {ECONNREFUSED, FailureKind::connection_refused},
      {ETIMEDOUT, FailureKind::timeout},          {EIO, FailureKind::system},
  };
  for (const Case& c : cases) {
    // The system category reads the number as an errno value and supplies the message, so the
    // expected text below takes the platform's wording instead of fixing it.
    const std::error_code ec(c.err, std::system_category());
    EXPECT_EQ(failure_kind(ec, c.reading), c.kind) << c.err;
    // For ENOSPC this is "на диске нет места (/x: ", then the system's message and the closing
    // bracket.
    EXPECT_EQ(failure_text(ec, "/x", c.reading),
              std::string(failure_words(c.kind)) + " (/x: " + ec.message() + ")");
  }
  // An errc value makes a code of the generic category, not the system one, so the kind must be
  // found for both; comparing with system codes by category and number alone would miss this one.
  EXPECT_EQ(failure_kind(std::make_error_code(std::errc::not_a_directory)),
            FailureKind::not_a_folder);
}

// A failed bind tells a port without the right to it and an address of no interface here from
// a folder's rights and the rest; its other failures are those of any system error.
TEST(FailureText, BindFailuresFindTheirKind) {
  struct Case {
    int err;
    FailureKind kind;
  };
  // EACCES and EPERM both mean that the port is refused. EADDRINUSE keeps the kind it has in the
  // table above, and EINVAL shows the fall to system.
  const Case cases[] = {
      {EACCES, FailureKind::port_not_allowed},
      {EPERM, FailureKind::port_not_allowed},
      {EADDRNOTAVAIL, FailureKind::address_not_here},
      {EADDRINUSE, FailureKind::port_taken},
      {EINVAL, FailureKind::system},
  };
  for (const Case& c : cases) {
    const std::error_code ec(c.err, std::system_category());
    EXPECT_EQ(bind_failure_kind(ec), c.kind) << c.err;
    // The address takes the place that the path has in failure_text: where it failed, a colon,
    // then the system's message.
    EXPECT_EQ(bind_failure_text(ec, "127.0.0.1:80"),
              std::string(failure_words(c.kind)) + " (127.0.0.1:80: " + ec.message() + ")");
  }
  // Elsewhere the same errors keep their usual kinds.
  EXPECT_EQ(failure_kind(std::error_code(EACCES, std::system_category())),
            FailureKind::folder_not_writable);
  EXPECT_EQ(failure_kind(std::error_code(EADDRNOTAVAIL, std::system_category())),
            FailureKind::system);
}

// The livery program speaks English too: set_failure_language switches every kind's words.
TEST(FailureText, EnglishWordsForEveryKindWhenTheProgramSaysSo) {
  struct Case {
    FailureKind kind;
    const char* words;
  };
  // Kinds are listed by hand, so one added to FailureKind is covered in English only once it has a
  // row here.
  const Case cases[] = {
      {FailureKind::connection_refused, "could not connect"},
      {FailureKind::host_not_found, "address not found"},
      {FailureKind::timeout, "no answer in time"},
      {FailureKind::tls, "could not set up a secure connection"},
      {FailureKind::http_status, "the server answered with an error"},
      {FailureKind::network, "connection failure"},
      {FailureKind::folder_not_writable, "no right to write"},
      {FailureKind::not_readable, "no right to read"},
      {FailureKind::not_a_folder, "a file where a folder must be"},
      {FailureKind::is_a_folder, "a folder where a file must be"},
      {FailureKind::not_a_file, "not a regular file where a file must be"},
      {FailureKind::is_a_link, "a link where a file must be"},
      {FailureKind::not_found, "no such file or folder"},
      {FailureKind::disk_full, "no space left on the disk"},
      {FailureKind::port_taken, "the port is taken by another program"},
      {FailureKind::port_not_allowed, "no right to use this port"},
      {FailureKind::address_not_here, "no such address on this machine"},
      {FailureKind::file_busy, "the file is in use by another program"},
      {FailureKind::bad_option_value, "invalid value of an option"},
      {FailureKind::unknown_option, "unknown option"},
      {FailureKind::out_of_memory, "out of memory"},
      {FailureKind::internal, "internal error of the program"},
      {FailureKind::system, "system error"},
  };
  // From here each text is English until the language is set again. The loop uses EXPECT, which
  // goes on after a mismatch, so the switch back is still reached; an ASSERT could return early
  // and leave English to the tests that follow.
  set_failure_language("en");
  // The brackets do not depend on the language: timeout with the detail "d" gives "no answer in
  // time (d)".
  for (const Case& c : cases) EXPECT_EQ(failure_text(c.kind, "d"), std::string(c.words) + " (d)");
  set_failure_language("ru");
  EXPECT_EQ(failure_text(FailureKind::system), "системная ошибка");
  set_failure_language("de");  // anything but "en" is Russian
  EXPECT_EQ(failure_text(FailureKind::folder_not_writable), "нет прав на запись");
}

// A library's exception is told in our words, its own text kept as the detail only.
TEST(FailureText, ExceptionsOfLibrariesGetTheirKind) {
  const std::error_code denied(EACCES, std::system_category());
  std::exception_ptr json_failure;
  // A JSON string asked for an int makes the library throw its own type_error, so the detail
  // expected below is the library's real text, number included, and follows its wording.
  try {
    (void)nlohmann::json("x").get<int>();
  } catch (const nlohmann::json::exception&) {
    // Holds on to the exception with its real type after the handler ends, so that the table can
    // throw it again.
    json_failure = std::current_exception();
  }
  struct Case {
    // A pointer lets one table hold exceptions of different classes; a std::exception stored by
    // value would lose the derived part, and with it the error code and paths.
    std::exception_ptr thrown;
    std::string text;
  };
  // For a filesystem_error the detail is its paths and the system's message: "cannot open" and
  // "cannot copy" are dropped, and two paths are joined as "/a, /b". A plain system_error has no
  // path, so its "write" stays in front of the message.
  const Case cases[] = {
      {std::make_exception_ptr(
           std::filesystem::filesystem_error("cannot open", "/d/.lock", denied)),
       "нет прав на запись (/d/.lock: Permission denied)"},
      {std::make_exception_ptr(
           std::filesystem::filesystem_error("cannot copy", "/a", "/b", denied)),
       "нет прав на запись (/a, /b: Permission denied)"},
      {std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
       "на диске нет места (write: No space left on device)"},
      {std::make_exception_ptr(std::bad_alloc()), "не хватило памяти (std::bad_alloc)"},
      {json_failure,
       "внутренняя ошибка программы ([json.exception.type_error.302] type must be number, but is "
       "string)"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      // The handler sees only std::exception, as a general catch would, so failure_text must find
      // out the derived type by itself.
      EXPECT_EQ(failure_text(e), c.text);
    }
  }
}

}  // namespace
}  // namespace base
