#pragma once
// One description per record: every field with its column, JSON name, flags, default, index
// and reference. The storage layer builds schema, INSERT, UPDATE and row mapping from it;
// its JSON members form the record's json::Fields, from which json.hpp writes and reads it.
// Nothing else lists a record's columns.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errs/error.hpp"
#include "internal/json/fields.hpp"

namespace vyr::core::domain {

using Time = std::chrono::system_clock::time_point;

// Storage type of a field; Custom fields live in memory only (lists, linked records, maps).
enum class FieldType { Uint, Int, Bool, Text, Time, OptUint, OptTime, Custom };

// Which bookkeeping role a column plays on insert and update.
enum class ColumnRole { Plain, PrimaryKey, CreatedAt, UpdatedAt };

// Field flags.
enum : unsigned {
  NotNull = 1u << 0,
  Index = 1u << 1,   // idx_<table>_<column>
  Unique = 1u << 2,  // unique idx_<table>_<column>
  Never = 1u << 3,   // neither written to nor read from JSON
  Omit = 1u << 4,    // left out of JSON when empty, 0 or absent
  Secret = 1u << 5,  // sealed or hashed: never expanded into statement logs
  Sealed = 1u << 6,  // sealed with the master key: unreadable without it
};

using JSONValue = json::Value;

struct FieldDesc {
  std::string_view column;  // empty: no column
  std::string_view json;    // empty: never in JSON
  FieldType type = FieldType::Text;
  ColumnRole role = ColumnRole::Plain;
  unsigned flags = 0;
  // Column default as an unquoted value ("UNKNOWN", "30", "1"); null pointer: none.
  const char* defaultValue = nullptr;
  std::string_view uniqueWhere;  // condition of a partial unique index
  std::string_view references;   // referenced table (its id)
  std::string_view onDelete;     // "CASCADE" or empty
  void* (*at)(void* record) = nullptr;
  // Custom (in-memory) fields only.
  bool (*isEmpty)(const void* field) = nullptr;

  bool has(unsigned f) const { return (flags & f) != 0; }
  bool stored() const { return !column.empty(); }
};

// An index over several columns.
struct IndexDesc {
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
  std::string_view where;  // condition of a partial index; empty: every row
};

// A many-to-many join table: two id columns forming its primary key, each referencing its table.
struct JoinDesc {
  std::string_view table;
  std::string_view ownerColumn;
  std::string_view ownerTable;
  std::string_view otherColumn;
  std::string_view otherTable;
  // Links are read back in the order they were given (else by the linked rows' ids).
  bool keepsOrder = false;
};

enum class LinkOrder { ByID, AsGiven };

struct RecordDesc {
  std::string_view name;   // record name, for messages
  std::string_view table;  // empty: JSON-only value record
  std::vector<FieldDesc> fields;
  std::vector<IndexDesc> indexes;
  std::vector<JoinDesc> joins;
  // The JSON members in field order ("never" fields left out, "omit" ones skipped when empty).
  json::Fields json;

  const FieldDesc* field(std::string_view column) const {
    for (const auto& f : fields)
      if (f.column == column) return &f;
    return nullptr;
  }
};

// A type with `static const RecordDesc& Meta()`.
template <typename T>
concept Described = requires {
  { T::Meta() } -> std::same_as<const RecordDesc&>;
};

// A described record's JSON members, for json::Codec and json::Encode.
template <Described T>
const json::Fields& FieldsOf(const T*) {
  return T::Meta().json;
}

namespace detail {

template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Value = V;
};

template <typename V>
constexpr FieldType TypeOf() {
  if constexpr (std::is_same_v<V, std::uint64_t>) return FieldType::Uint;
  else if constexpr (std::is_same_v<V, std::int64_t>) return FieldType::Int;
  else if constexpr (std::is_same_v<V, bool>) return FieldType::Bool;
  else if constexpr (std::is_same_v<V, std::string>) return FieldType::Text;
  else if constexpr (std::is_same_v<V, Time>) return FieldType::Time;
  else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) return FieldType::OptUint;
  else if constexpr (std::is_same_v<V, std::optional<Time>>) return FieldType::OptTime;
  else return FieldType::Custom;
}

template <typename T, auto M>
void* At(void* rec) {
  return &(static_cast<T*>(rec)->*M);
}

template <typename V>
bool EmptyCustom(const void* field) {
  const V& v = *static_cast<const V*>(field);
  if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return v.empty();
}

}  // namespace detail

// Builds a record's description in field order:
//   Describe<User>("User", "users").base().col<&User::Username>("username", NotNull | Unique)...
template <typename T>
class Describe {
 public:
  Describe(std::string_view name, std::string_view table) {
    desc_.name = name;
    desc_.table = table;
    desc_.json.type = name;
  }

  // `id`, `created_at` and (unless told otherwise) `updated_at`.
  Describe& base(bool updatedAt = true) {
    add<&T::ID>("id", "id", 0).role(ColumnRole::PrimaryKey);
    add<&T::CreatedAt>("created_at", "created_at", 0).role(ColumnRole::CreatedAt);
    if constexpr (requires { &T::UpdatedAt; }) {
      if (updatedAt) add<&T::UpdatedAt>("updated_at", "updated_at", 0).role(ColumnRole::UpdatedAt);
    }
    return *this;
  }
  // A stored field whose JSON name equals its column.
  template <auto M>
  Describe& col(std::string_view column, unsigned flags = 0) {
    return add<M>(column, flags & Never ? std::string_view() : column, flags);
  }
  // A stored field with its own JSON name.
  template <auto M>
  Describe& col(std::string_view column, std::string_view json, unsigned flags) {
    return add<M>(column, flags & Never ? std::string_view() : json, flags);
  }
  // An in-memory field (no column) under a JSON name.
  template <auto M>
  Describe& mem(std::string_view json, unsigned flags = 0) {
    return add<M>(std::string_view(), flags & Never ? std::string_view() : json, flags);
  }
  // Modifiers of the field added last.
  Describe& def(const char* value) {
    return last([&](FieldDesc& f) { f.defaultValue = value; });
  }
  Describe& ref(std::string_view table, std::string_view onDelete = {}) {
    return last([&](FieldDesc& f) {
      f.references = table;
      f.onDelete = onDelete;
    });
  }
  Describe& uniqueWhere(std::string_view cond) {
    return last([&](FieldDesc& f) { f.uniqueWhere = cond; });
  }
  Describe& also(unsigned flags) {
    if ((flags & Omit) && !desc_.fields.back().json.empty()) desc_.json.list.back().flags |= json::OmitEmpty;
    return last([&](FieldDesc& f) { f.flags |= flags; });
  }
  Describe& role(ColumnRole r) {
    return last([&](FieldDesc& f) { f.role = r; });
  }

  Describe& index(std::string_view name, std::vector<std::string_view> columns, bool unique,
                  std::string_view where = {}) {
    desc_.indexes.push_back({name, std::move(columns), unique, where});
    return *this;
  }
  Describe& join(std::string_view table, std::string_view ownerColumn, std::string_view otherColumn,
                 std::string_view otherTable, LinkOrder order = LinkOrder::ByID) {
    desc_.joins.push_back({table, ownerColumn, desc_.table, otherColumn, otherTable, order == LinkOrder::AsGiven});
    return *this;
  }

  RecordDesc done() { return std::move(desc_); }

 private:
  template <auto M>
  Describe& add(std::string_view column, std::string_view jsonName, unsigned flags) {
    using V = typename detail::MemberTraits<decltype(M)>::Value;
    FieldDesc f;
    f.column = column;
    f.json = jsonName;
    f.type = detail::TypeOf<V>();
    f.flags = flags;
    f.at = &detail::At<T, M>;
    if constexpr (detail::TypeOf<V>() == FieldType::Custom) f.isEmpty = &detail::EmptyCustom<V>;
    if (!jsonName.empty())
      desc_.json.list.push_back(json::FieldFor<V>(jsonName, flags & Omit ? json::OmitEmpty : 0u,
                                                  json::detail::OffsetOf<T, M>()));
    desc_.fields.push_back(f);
    return *this;
  }
  template <typename F>
  Describe& last(F&& fn) {
    fn(desc_.fields.back());
    return *this;
  }

  RecordDesc desc_;
};

// True when the field holds its zero value (0, false, empty text, unset time, absent, empty list).
bool IsZero(const FieldDesc& f, const void* rec);

// Typed access to a field of a record.
template <typename V, typename R>
V& FieldOf(const FieldDesc& f, R& rec) {
  return *static_cast<V*>(f.at(const_cast<void*>(static_cast<const void*>(&rec))));
}

}  // namespace vyr::core::domain
