// The two forms of the typed snapshot: a JSON record and compact bytes, both walked from the
// same key lists (the visit() functions in state_snapshot.h).
#include <type_traits>

#include "base/json_writer.h"
#include "overlay/race/state_snapshot.h"

namespace overlay {

namespace {

// These traits match exact types only. json_of() and write_of() strip one layer at a time with
// them, so an optional list of optionals needs no trait of its own.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_row_key : std::false_type {};
template <typename T>
struct is_row_key<RowKey<T>> : std::true_type {};
// NamedValues<T> is itself a vector of pairs, so it matches is_list as well. Both walkers must
// test is_named first, or cameras would be taken for an array of pairs instead of an object.
template <typename T>
struct is_named : std::false_type {};
template <typename T>
struct is_named<NamedValues<T>> : std::true_type {};
template <typename T>
struct is_list : std::false_type {};
template <typename T>
struct is_list<std::vector<T>> : std::true_type {};
template <typename T, size_t N>
struct is_list<std::array<T, N>> : std::true_type {};

// Exact matches again: a plain int or float field is not a scalar here and falls through to the
// visit() branch, where it does not compile. Fields need int64_t or double.
template <typename T>
constexpr bool is_scalar_v = std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>;

// Declared ahead because the visitor and json_of() call each other, one level of nesting per
// round.
template <typename T>
Record json_of(const T& v);

struct JsonVisitor {
  Record& obj;

  template <typename T>
  void operator()(const char* key, const T& v) {
    if constexpr (is_row_key<T>::value) {
      // A row key that is not present leaves no trace in the object, while an empty optional is
      // written as null: without a value laps_down gives no "lapsDown", but pos gives "pos": null.
      if (v.present) obj[key] = json_of(v.value);
    } else {
      obj[key] = json_of(v);
    }
  }
  void empty_list(const char* key) { obj[key] = Record::array(); }
  // The keys of an object given whole, in its order.
  void items(const Record& o) {
    // Assignment replaces a key already set, whereas WriteVisitor hands each key to the writer as
    // it comes. The two forms agree only while no key repeats within an object.
    for (const auto& [k, value] : o.items()) obj[k] = value;
  }
  // Builds a nested object: fill receives a visitor over a fresh record, which is moved under the
  // key once filled.
  template <typename F>
  void object(const char* key, F&& fill) {
    Record o = Record::object();
    JsonVisitor inner{o};
    fill(inner);
    obj[key] = std::move(o);
  }
};

template <typename T>
Record json_of(const T& v) {
  if constexpr (std::is_same_v<T, Record>) {
    return v;
  } else if constexpr (is_scalar_v<T>) {
    return Record(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? json_of(*v) : Record(nullptr);
  } else if constexpr (is_named<T>::value) {
    Record out = Record::object();
    for (const auto& [name, value] : v) out[name] = json_of(value);
    return out;
  } else if constexpr (is_list<T>::value) {
    Record out = Record::array();
    // Empty elements keep their place: sector times of 31000, none, none become [31000, null,
    // null].
    for (const auto& item : v) out.push_back(json_of(item));
    return out;
  } else {
    Record out = Record::object();
    JsonVisitor visitor{out};
    v.visit(visitor);
    return out;
  }
}

template <typename T>
void write_of(base::JsonWriter& w, const T& v);

// The key names of the visit() lists are plain ASCII literals: written without escaping.
struct WriteVisitor {
  base::JsonWriter& w;

  // Taking the key as an array reference admits literals but rejects a run-time const char*, which
  // plain_key() must not get.
  template <size_t N, typename T>
  void operator()(const char (&key)[N], const T& v) {
    if constexpr (is_row_key<T>::value) {
      // This has to return before the key goes out, since a key already written cannot be taken
      // back.
      if (!v.present) return;
      w.plain_key(key);
      write_of(w, v.value);
    } else {
      w.plain_key(key);
      write_of(w, v);
    }
  }
  void items(const Record& o) {
    for (const auto& [k, value] : o.items()) {
      // These keys come from data, not from literals, so they go through key() rather than
      // plain_key().
      w.key(k);
      w.value(value);
    }
  }
  template <size_t N>
  void empty_list(const char (&key)[N]) {
    w.plain_key(key);
    w.begin_array();
    w.end_array();
  }
  template <size_t N, typename F>
  void object(const char (&key)[N], F&& fill) {
    w.plain_key(key);
    w.begin_object();
    // The same visitor serves the nested object, because output is one running stream; begin and
    // end calls mark the level.
    fill(*this);
    w.end_object();
  }
};

template <typename T>
void write_of(base::JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, Record>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, RaceEvent>) {
    // An event object given from outside holds its number and time: written whole, in one go.
    if (const Record* given = std::get_if<Record>(&v.body)) {
      w.value(*given);
    } else {
      w.begin_object();
      WriteVisitor visitor{w};
      v.visit(visitor);
      w.end_object();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_of(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_named<T>::value) {
    w.begin_object();
    for (const auto& [name, value] : v) {
      w.key(name);
      write_of(w, value);
    }
    w.end_object();
  } else if constexpr (is_list<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_of(w, item);
    w.end_array();
  } else {
    w.begin_object();
    WriteVisitor visitor{w};
    v.visit(visitor);
    w.end_object();
  }
}

// A typical full-grid snapshot is 26 to 40 kB.
constexpr size_t BYTES_HINT = 64 * 1024;

}  // namespace

// Returns a reference to one shared object, so Snapshot::visit() can choose between it and *ui
// without copying the settings.
const Record& empty_object_record() {
  static const Record empty = Record::object();
  return empty;
}

Record Snapshot::to_json() const { return json_of(*this); }
Record to_json(const PitVisit& p) { return json_of(p); }
Record to_json(const TopSpeed& t) { return json_of(t); }
Record to_json(const Transition& t) { return json_of(t); }
Record to_json(const RaceEvent& e) { return json_of(e); }
Record to_json(const Incident& i) { return json_of(i); }
Record ResultsTable::to_json() const { return json_of(*this); }
Record to_json(const ResultsRow& row) { return json_of(row); }

// Leaves finish() to the owner of the writer.
void Snapshot::write(base::JsonWriter& w) const { write_of(w, *this); }

std::string Snapshot::bytes() const {
  std::string out;
  base::JsonWriter w(out, BYTES_HINT);
  write(w);
  w.finish();
  return out;
}

}  // namespace overlay
