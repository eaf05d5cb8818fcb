#include "overlay/game/acclog.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/py.h"
#include "base/utf8.h"

namespace overlay {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Splits text at every line boundary Python's str.splitlines knows (LF, CR LF, lone CR, VT, FF,
// FS, GS, RS, NEL, LS, PS); a boundary at the very end makes no empty last line.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    size_t sep = 0;
    unsigned char c = at(i);
    if (c == '\r') {
      sep = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      sep = 1;
    } else if (c == 0xC2 && i + 1 < n && at(i + 1) == 0x85) {
      sep = 2;
    } else if (c == 0xE2 && i + 2 < n && at(i + 1) == 0x80 &&
               (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      sep = 3;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    out.emplace_back(s.substr(start, i - start));
    i += sep;
    start = i;
  }
  if (start < n) out.emplace_back(s.substr(start));
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_number_char(char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }

// Matches at s[i]: one or more blanks, then a number (a run of '-', digits and '.').
bool blanks_number(std::string_view s, size_t& i, std::string_view& number) {
  size_t k = i;
  while (k < s.size() && is_blank(s[k])) ++k;
  if (k == i) return false;
  size_t from = k;
  while (k < s.size() && is_number_char(s[k])) ++k;
  if (k == from) return false;
  number = s.substr(from, k - from);
  i = k;
  return true;
}

bool literal(std::string_view s, size_t& i, std::string_view word) {
  size_t k = i;
  while (k < s.size() && is_blank(s[k])) ++k;
  if (k == i || s.substr(k, word.size()) != word) return false;
  i = k + word.size();
  return true;
}

// ACC's request line: "current time <n> sessiontimeRequested <n> durationRequested <n>",
// anywhere in the line; the first place where the whole pattern fits.
std::optional<std::array<std::string_view, 3>> request_numbers(std::string_view line) {
  constexpr std::string_view head = "current time";
  for (size_t at = line.find(head); at != std::string_view::npos; at = line.find(head, at + 1)) {
    std::array<std::string_view, 3> n;
    size_t i = at + head.size();
    if (blanks_number(line, i, n[0]) && literal(line, i, "sessiontimeRequested") &&
        blanks_number(line, i, n[1]) && literal(line, i, "durationRequested") &&
        blanks_number(line, i, n[2]))
      return n;
  }
  return std::nullopt;
}

}  // namespace

AccLog::AccLog(std::optional<fs::path> path) : path_(path ? *path : log_path()) {}

fs::path AccLog::log_path() {
  fs::path base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && *v != '\0') base = v;
  return base / "AC2" / "Saved" / "Logs" / "AC2.log";
}

namespace {

// The first n bytes of the file at path; nullopt when it cannot be read.
std::optional<std::string> read_head(const fs::path& path, size_t n) {
  auto file = base::RegularFile::open(path);
  if (!file) return std::nullopt;
  auto head = file->read_at(0, n);
  if (!head) return std::nullopt;
  return std::move(*head);
}

}  // namespace

void AccLog::mark() {
  std::error_code ec;
  const uint64_t size = fs::file_size(path_, ec);
  const auto id = base::platform::file_identity(path_);
  std::optional<std::string> head;
  if (!ec) head = read_head(path_, static_cast<size_t>(std::min<uint64_t>(size, HEAD_BYTES)));
  base::MutexLock lock(mu_);
  pos_ = ec || !head ? 0 : size;
  id_ = id;
  head_ = head.value_or("").substr(0, static_cast<size_t>(pos_));
}

bool AccLog::replaced_(const std::optional<base::platform::FileIdentity>& id,
                       const std::string& head) const {
  if (id_ && id && *id_ != *id) return true;
  return head.compare(0, head_.size(), head_) != 0;
}

std::vector<std::string> AccLog::new_lines() {
  base::MutexLock lock(mu_);
  // The game's log is opened as a regular file only: a FIFO in its place reads as no log.
  auto file = base::RegularFile::open(path_);
  if (!file) return {};
  const uint64_t size = file->size();
  const auto id = base::platform::file_identity(path_);
  const size_t head_n = static_cast<size_t>(std::min<uint64_t>(size, HEAD_BYTES));
  auto head_read = file->read_at(0, head_n);
  if (!head_read || head_read->size() != head_n) return {};
  const std::string head = std::move(*head_read);
  // Shorter, another file under the name, or other first bytes: the new file from its start.
  if (size < pos_ || replaced_(id, head)) pos_ = 0;
  if (id) id_ = id;
  head_ = head.substr(0, static_cast<size_t>(std::min<uint64_t>(pos_, head.size())));
  if (size == pos_) return {};

  const size_t chunk_n = static_cast<size_t>(size - pos_);
  auto chunk_read = file->read_at(pos_, chunk_n);
  if (!chunk_read || chunk_read->size() != chunk_n) return {};
  std::string chunk = std::move(*chunk_read);

  size_t last_lf = chunk.rfind('\n');
  if (last_lf == std::string::npos) return {};  // unfinished line: read it whole later
  pos_ += last_lf + 1;
  head_ = head.substr(0, static_cast<size_t>(std::min<uint64_t>(pos_, head.size())));
  chunk.resize(last_lf);
  return split_lines(base::utf8_replace_invalid(chunk));
}

ojson AccLog::classify(const std::vector<std::string>& lines) {
  constexpr std::string_view refused = "Instant replay refused:";
  ojson out = ojson::object();
  for (const std::string& line : lines) {
    if (auto n = request_numbers(line)) {
      auto current = base::py::parse_float((*n)[0]);
      auto requested = base::py::parse_float((*n)[1]);
      auto duration = base::py::parse_float((*n)[2]);
      if (current && requested && duration) {
        out["current"] = *current;
        out["requested"] = *requested;
        out["duration"] = *duration;
      }
    }
    if (size_t at = line.find(refused); at != std::string::npos) {
      out["result"] = "refused";
      out["reason"] = base::py::strip(std::string_view(line).substr(at + refused.size()));
    } else if (line.find("already playing one") != std::string::npos) {
      out["result"] = "busy";
    } else if (line.find("no replay manager around") != std::string::npos ||
               line.find("No replay manager around") != std::string::npos) {
      out["result"] = "disabled";
    } else if (line.find("Broadcasting: Playing instant replay") != std::string::npos) {
      out["result"] = "started";
    }
  }
  return out;
}

}  // namespace overlay
