#pragma once
// Every text the livery program builds for its user, in Russian and English, looked up by a
// short key. The keys double as the error codes that the engine and the script bridge return,
// so the interface can act on the code and show the text.
//
// Thread-safety: the language is shared data, set from the script bridge's call threads and
// read by every thread that builds a message; it is an atomic, so t() is safe from any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace livery {

struct Message {
  const char* key;
  const char* ru;
  const char* en;
};

// The message table, in its own order.
extern const std::vector<Message> MESSAGES;

// Placeholder values: name -> text.
using TextArgs = std::vector<std::pair<std::string, std::string>>;

// The language of the messages: "en", or "ru" for anything else ("ru" at start). The words of
// the failure table (base/failure_text.h) follow it.
void set_lang(std::string_view lang);
std::string lang();

// The message of key in the current language with its placeholders filled; the key itself
// when the table has no such row; the text unfilled when a placeholder has no value or a
// brace does not close.
std::string t(std::string_view key, const TextArgs& args = {});

// What a caught exception tells the user: the program's own texts (it throws them as a plain
// runtime_error) as they are, a library's in the failure table's words with its text as the
// detail, so that no library English stands alone on a page.
std::string said_of(const std::exception& e);

// A byte count for people: "1023 B", "2 KB", "1.0 MB" (absent counts as 0).
std::string human_size(std::optional<int64_t> n);

}  // namespace livery
