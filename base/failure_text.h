#pragma once
// What the programs tell their user when something outside them fails: one table of failure
// kinds, each with a Russian text of ours, and the library's own words (curl, the system, the
// command-line parser) kept in brackets after it for whoever has to look further:
// "не удалось подключиться (Couldn't connect to server)". A program that speaks English too
// (the livery program, by its setting) switches the words with set_failure_language.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

enum class FailureKind {
  connection_refused,   // nobody listens at the address
  host_not_found,       // the name does not resolve
  timeout,              // no answer in time
  tls,                  // the secure connection failed (certificate, handshake)
  http_status,          // the peer answered with an error status
  network,              // any other failure of an exchange
  folder_not_writable,  // no right to write there
  not_readable,         // no right to read it
  not_a_folder,         // a file lies where a folder must be
  is_a_folder,          // a folder lies where a file must be
  not_a_file,           // a FIFO, a device or a socket lies where a file must be
  is_a_link,            // a link lies where a file of its own must be
  not_found,            // no such file or folder
  disk_full,            // no room left on the disk (or over the user's quota)
  port_taken,           // another program listens on the port
  port_not_allowed,     // no right to listen on the port (below 1024 without privileges)
  address_not_here,     // the address to listen on belongs to no interface of this machine
  file_busy,            // another program holds the file's lock and does not let go
  bad_option_value,     // a command-line option with a value it cannot take
  unknown_option,       // a command-line option the program does not know
  out_of_memory,        // the memory ran out
  internal,             // a fault of the program's own (a library refused a value it was given)
  system,               // any other failure of the system
};

// The language of the words: "en" for English, anything else for Russian (the start).
// Process-wide; safe to call and read from any thread.
void set_failure_language(std::string_view lang);

// The text of a kind in the current language, lower case, to follow a colon: "порт уже занят".
const char* failure_words(FailureKind kind);

// The text with the detail in brackets after it; the text alone when the detail is empty.
std::string failure_text(FailureKind kind, std::string_view detail = {});

// The kind of a system error: EACCES and its kin are folder_not_writable (not_readable when
// `reading`), ENOTDIR not_a_folder, ENOSPC disk_full, EADDRINUSE port_taken and so on; system
// for the rest.
FailureKind failure_kind(std::error_code ec, bool reading = false);

// failure_text of a system error, with `where` (a path, an address) and the system's own
// message as the detail: "на месте папки — файл (/home/x/data: Not a directory)".
std::string failure_text(std::error_code ec, std::string_view where, bool reading = false);

// The kind of a failure to bind a listening socket: EACCES and EPERM are port_not_allowed (the
// port needs rights the program has not), EADDRNOTAVAIL address_not_here; the rest as
// failure_kind. Elsewhere these errors mean other things (a file's rights; no local port left
// for a connection), so only a bind tells them this way.
FailureKind bind_failure_kind(std::error_code ec);
// failure_text of a failed bind, with the address and port as `where`.
std::string bind_failure_text(std::error_code ec, std::string_view where);

// failure_text of an exception that a library threw, so that its English never stands alone
// before a user: a filesystem_error by its code with its path, a system_error by its code,
// bad_alloc as out_of_memory, any other as internal; the library's own text is the detail.
std::string failure_text(const std::exception& e);

}  // namespace base
