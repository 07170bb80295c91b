#pragma once
// A record's JSON described once: its members in order, each with its name and omission rule.
// Writing and reading both go through the one description, so a member added to it is written
// and read alike. Reading follows reader.hpp (case-insensitive names, null leaves a member,
// unknown members ignored) and goes on past a member of the wrong type, so that everything else
// is filled; the first fault is reported in the one wording of reader.hpp
// ("json: cannot unmarshal string into field port of type int64").

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

namespace vyr::json {

// Member flags.
enum : unsigned {
  OmitEmpty = 1u << 0,      // left out when false, 0, empty or absent
  NullWhenEmpty = 1u << 1,  // an empty list is written as null
};

struct Field {
  std::string_view name;
  unsigned flags = 0;
  std::size_t offset = 0;  // of the member inside the record
  void (*write)(Writer&, const void* member) = nullptr;
  // `v` is never null; `name` names the member in errors.
  errs::Error (*read)(const Value& v, std::string_view name, void* member) = nullptr;
  bool (*empty)(const void* member) = nullptr;
};

struct Fields {
  std::string_view type;  // record name in errors
  std::vector<Field> list;
};

// Type-erased forms over a description.
void WriteFields(Writer& w, const Fields& fields, const void* rec);
// The members alone, into an object the caller has opened (a view adds members of its own).
void WriteFieldMembers(Writer& w, const Fields& fields, const void* rec);
// `v` must be an object ("json: cannot unmarshal array into value of type Bind" else).
errs::Error ReadFields(const Value& v, const Fields& fields, void* rec);

// A type is described when `FieldsOf(const T*)` is found for it (by argument-dependent lookup).
template <typename T>
concept HasFields = requires(const T* p) {
  { FieldsOf(p) } -> std::same_as<const Fields&>;
};

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with fractional seconds; the zero time as "0001-01-01T00:00:00Z".
std::string TimeText(Time t);
errs::Error ReadTime(const Value& v, std::string_view name, Time& out);

// The value codec of one member type: write, read, emptiness and the type's name in errors.
template <typename V>
struct Codec;

namespace detail {

// "field <name> of type <type>", or "value of type <type>" without a name.
std::string Target(std::string_view name, std::string_view type);
errs::Error Mismatch(const Value& v, std::string_view name, std::string_view type);
errs::Error ReadText(const Value& v, std::string_view name, std::string& out);
errs::Error ReadBool(const Value& v, std::string_view name, bool& out);

template <typename V>
struct Integer {
  static std::string type() {
    if constexpr (std::is_same_v<V, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<V, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<V, int>) return "int";
    else return "uint";
  }
  static void write(Writer& w, const V& v) { w.value(v); }
  static bool empty(const V& v) { return v == 0; }
  static errs::Error read(const Value& v, std::string_view name, V& out) {
    if constexpr (std::is_signed_v<V>) {
      VYR_ASSIGN_OR_RETURN(auto r, ToInt(v, Target(name, type()), std::numeric_limits<V>::min(),
                                         std::numeric_limits<V>::max()));
      out = static_cast<V>(r);
    } else {
      VYR_ASSIGN_OR_RETURN(auto r, ToUint(v, Target(name, type()), std::numeric_limits<V>::max()));
      out = static_cast<V>(r);
    }
    return {};
  }
};

template <typename T, auto M>
std::size_t OffsetOf() {
  static const T probe{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*M)) - reinterpret_cast<const char*>(&probe));
}

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Value = V;
};

}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string type() { return "string"; }
  static void write(Writer& w, const std::string& v) { w.value(v); }
  static bool empty(const std::string& v) { return v.empty(); }
  static errs::Error read(const Value& v, std::string_view name, std::string& out) {
    return detail::ReadText(v, name, out);
  }
};
template <>
struct Codec<bool> {
  static std::string type() { return "bool"; }
  static void write(Writer& w, bool v) { w.value(v); }
  static bool empty(bool v) { return !v; }
  static errs::Error read(const Value& v, std::string_view name, bool& out) { return detail::ReadBool(v, name, out); }
};
template <>
struct Codec<std::int64_t> : detail::Integer<std::int64_t> {};
template <>
struct Codec<std::uint64_t> : detail::Integer<std::uint64_t> {};
template <>
struct Codec<int> : detail::Integer<int> {};
template <>
struct Codec<unsigned> : detail::Integer<unsigned> {};
template <>
struct Codec<Time> {
  static std::string type() { return "time"; }
  static void write(Writer& w, Time v) { w.value(TimeText(v)); }
  static bool empty(Time v) { return v == Time{}; }
  static errs::Error read(const Value& v, std::string_view name, Time& out) { return ReadTime(v, name, out); }
};

template <HasFields R>
struct Codec<R> {
  static std::string type() { return std::string(FieldsOf(static_cast<const R*>(nullptr)).type); }
  static void write(Writer& w, const R& v) { WriteFields(w, FieldsOf(&v), &v); }
  static bool empty(const R&) { return false; }
  static errs::Error read(const Value& v, std::string_view name, R& out) {
    if (!v.is_object()) return detail::Mismatch(v, name, type());
    return ReadFields(v, FieldsOf(&out), &out);
  }
};

// Absent is written as null; a value read goes into the one held, if any.
template <typename E>
struct Codec<std::optional<E>> {
  static std::string type() { return Codec<E>::type(); }
  static void write(Writer& w, const std::optional<E>& v) {
    if (v) Codec<E>::write(w, *v);
    else w.null();
  }
  static bool empty(const std::optional<E>& v) { return !v.has_value(); }
  static errs::Error read(const Value& v, std::string_view name, std::optional<E>& out) {
    if (!out) out.emplace();
    return Codec<E>::read(v, name, *out);
  }
};

// A null element reads as the element's zero value; on a fault the elements read so far stay.
template <typename E>
struct Codec<std::vector<E>> {
  static std::string type() { return "[]" + Codec<E>::type(); }
  static void write(Writer& w, const std::vector<E>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<E>::write(w, e);
    w.endArray();
  }
  static bool empty(const std::vector<E>& v) { return v.empty(); }
  static errs::Error read(const Value& v, std::string_view name, std::vector<E>& out) {
    if (!v.is_array()) return detail::Mismatch(v, name, type());
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      out.emplace_back();
      if (item.is_null()) continue;
      if (auto err = Codec<E>::read(item, name, out.back()); !err.ok()) return err;
    }
    return {};
  }
};

// Maps are written in ascending order of their keys' text.
template <typename E>
struct Codec<std::map<std::string, E>> {
  static std::string type() { return "map[string]" + Codec<E>::type(); }
  static void write(Writer& w, const std::map<std::string, E>& m) {
    w.beginObject();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<E>::write(w, e);
    }
    w.endObject();
  }
  static bool empty(const std::map<std::string, E>& m) { return m.empty(); }
  static errs::Error read(const Value& v, std::string_view name, std::map<std::string, E>& out) {
    if (!v.is_object()) return detail::Mismatch(v, name, type());
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) {
        out[it.key()];
        continue;
      }
      if (auto err = Codec<E>::read(it.value(), name, out[it.key()]); !err.ok()) return err;
    }
    return {};
  }
};

// Integer keys are written as decimal text, sorted as text.
template <typename E>
struct Codec<std::map<std::int64_t, E>> {
  static std::string type() { return "map[int64]" + Codec<E>::type(); }
  static void write(Writer& w, const std::map<std::int64_t, E>& m) {
    std::vector<std::pair<std::string, const E*>> sorted;
    sorted.reserve(m.size());
    for (const auto& [k, e] : m) sorted.emplace_back(std::to_string(k), &e);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.beginObject();
    for (const auto& [k, e] : sorted) {
      w.key(k);
      Codec<E>::write(w, *e);
    }
    w.endObject();
  }
  static bool empty(const std::map<std::int64_t, E>& m) { return m.empty(); }
  static errs::Error read(const Value& v, std::string_view name, std::map<std::int64_t, E>& out) {
    if (!v.is_object()) return detail::Mismatch(v, name, type());
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::int64_t k = 0;
      auto r = std::from_chars(key.data(), key.data() + key.size(), k);
      if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size())
        return errs::New("json: cannot unmarshal number " + key + " into " + detail::Target(name, "int64"));
      if (it.value().is_null()) {
        out[k];
        continue;
      }
      if (auto err = Codec<E>::read(it.value(), name, out[k]); !err.ok()) return err;
    }
    return {};
  }
};

namespace detail {
template <typename V>
void WriteAs(Writer& w, const void* p) {
  Codec<V>::write(w, *static_cast<const V*>(p));
}
template <typename V>
errs::Error ReadAs(const Value& v, std::string_view name, void* p) {
  return Codec<V>::read(v, name, *static_cast<V*>(p));
}
template <typename V>
bool EmptyAs(const void* p) {
  return Codec<V>::empty(*static_cast<const V*>(p));
}
}  // namespace detail

// The field of member type V at `offset`.
template <typename V>
Field FieldFor(std::string_view name, unsigned flags, std::size_t offset) {
  return Field{name, flags, offset, &detail::WriteAs<V>, &detail::ReadAs<V>, &detail::EmptyAs<V>};
}

// Builds a description in member order:
//   json::Describe<Server>("Server").field<&Server::Name>("name").field<&Server::Port>("port")...
template <typename T>
class Describe {
 public:
  explicit Describe(std::string_view type) { fields_.type = type; }

  template <auto M>
  Describe& field(std::string_view name, unsigned flags = 0) {
    using V = typename detail::MemberOf<decltype(M)>::Value;
    fields_.list.push_back(FieldFor<V>(name, flags, detail::OffsetOf<T, M>()));
    return *this;
  }
  // Every member of another record (a member or a base of T), flattened in its own order.
  template <auto M>
  Describe& embed(const Fields& inner) {
    const std::size_t base = detail::OffsetOf<T, M>();
    for (Field f : inner.list) {
      f.offset += base;
      fields_.list.push_back(f);
    }
    return *this;
  }

  // Every member of a base of T, flattened in its own order.
  template <typename B>
  Describe& embedBase(const Fields& inner) {
    static const T probe{};
    const std::size_t base = static_cast<std::size_t>(reinterpret_cast<const char*>(static_cast<const B*>(&probe)) -
                                                      reinterpret_cast<const char*>(&probe));
    for (Field f : inner.list) {
      f.offset += base;
      fields_.list.push_back(f);
    }
    return *this;
  }

  Fields done() { return std::move(fields_); }

 private:
  Fields fields_;
};

// Compact JSON text of a described record.
template <HasFields T>
std::string Encode(const T& rec) {
  Writer w;
  WriteFields(w, FieldsOf(&rec), &rec);
  return w.take();
}

// Reads a parsed object into a described record.
template <HasFields T>
errs::Error Decode(const Value& v, T& rec) {
  return ReadFields(v, FieldsOf(&rec), &rec);
}

}  // namespace vyr::json
