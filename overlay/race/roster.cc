// The site roster: pilots matched to the game's drivers by car number and name keys.
#include "overlay/race/roster.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cmath>

#include "base/json_read.h"

namespace overlay {

namespace {

// A site id or car number as a map key: whole numbers (also whole fractions) as their digits,
// texts as they are, so that 7, 7.0 and "7" name the same car.
std::string key_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return v.dump();
}

std::string name_part(const Record& obj, const char* key) { return base::text(obj, key); }

}  // namespace

std::string norm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = nfkd->normalize(src, status);
  if (U_FAILURE(status)) return "";
  std::string out;
  out.reserve(static_cast<size_t>(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    char16_t c = decomposed.charAt(i);
    if (c >= 128) continue;  // accents, other scripts, surrogate halves
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) out.push_back(a);
  }
  return out;
}

Record Roster::pilot(const std::string& id) const {
  auto it = kv_pilots_.find(id);
  return it == kv_pilots_.end() ? Record(nullptr) : it->second;
}

void Roster::set(const Record& roster, const std::string& error) {
  if (!roster.is_object()) {
    status_.ok = false;
    status_.error = error;
    return;
  }
  static const Record EMPTY = Record::array();
  const Record* pilots = base::field(roster, "pilots");
  if (!pilots || !pilots->is_array()) pilots = &EMPTY;
  kv_pilots_.clear();
  kv_by_name_.clear();
  kv_by_last_.clear();
  for (const auto& p : *pilots) {
    if (!p.is_object() || !p.contains("id")) continue;
    kv_pilots_[key_text(p["id"])] = p;
  }
  for (const auto& p : *pilots) {
    if (!p.is_object() || !p.contains("id")) continue;
    const std::string first = name_part(p, "first");
    const std::string last = name_part(p, "last");
    for (const std::string& k :
         {norm(first + last), norm(last + first), norm(name_part(p, "name"))}) {
      if (!k.empty()) kv_by_name_.try_emplace(k, p);
    }
    kv_by_last_[norm(last)].push_back(p);
  }
  kv_entries_.clear();
  const Record* entries = base::field(roster, "entries");
  if (entries && entries->is_array()) {
    for (const auto& e : *entries) {
      if (e.is_object() && e.contains("number")) kv_entries_[key_text(e["number"])] = e;
    }
  }
  status_ = RosterStatus{true, static_cast<int64_t>(kv_pilots_.size()),
                         base::value_or_null(roster, "event"), ""};
}

void Roster::set_error(const std::string& error) { status_.error = error; }

Record Roster::match(const Record& number, const Driver& driver) const {
  const std::string& first = driver.first;
  const std::string& last = driver.last;
  const std::string full_key = norm(first + last);
  const std::string last_key = norm(last);

  auto entry = kv_entries_.find(key_text(number));
  if (entry != kv_entries_.end()) {
    std::vector<const Record*> crew;
    const Record* ids = base::field(entry->second, "drivers");
    if (ids && ids->is_array()) {
      for (const auto& id : *ids) {
        auto p = kv_pilots_.find(key_text(id));
        if (p != kv_pilots_.end()) crew.push_back(&p->second);
      }
    }
    // A full-name match first: two crew members may share a last name.
    for (const Record* p : crew) {
      if (norm(name_part(*p, "first") + name_part(*p, "last")) == full_key) return *p;
    }
    for (const Record* p : crew) {
      if (norm(name_part(*p, "last")) == last_key) return *p;
    }
    if (crew.size() == 1) return *crew.front();
  }
  for (const std::string& k : {full_key, norm(last + first)}) {
    auto it = kv_by_name_.find(k);
    if (!k.empty() && it != kv_by_name_.end()) return it->second;
  }
  // A last name without a Latin key (say, Cyrillic only) must not match the one roster pilot
  // whose last name has no key either.
  if (!last_key.empty()) {
    auto it = kv_by_last_.find(last_key);
    if (it != kv_by_last_.end() && it->second.size() == 1) return it->second.front();
  }
  return nullptr;
}

}  // namespace overlay
