#pragma once
// A translatable message: a dotted catalogue key plus named parameters. Messages travel as
// plain values, are kept in text columns in their compact JSON form ({"key":…,"params":{…}})
// and are translated only when shown or sent, into "de" or "en" with English as fallback.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vyr::i18n {

struct Message;

// One parameter value: null, text, integer, double, bool or a nested message. A stored form
// may also hold other JSON (a list, an object that is no message); it is kept as its compact
// JSON text so that nothing is lost when the message is stored again.
class Value {
 public:
  struct RawJSON {
    std::string json;
    bool operator==(const RawJSON&) const = default;
  };

  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, as all below
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) Value(T v) {
    // Unsigned values that fit are held as signed so that equal numbers compare equal.
    // The equal branches differ in what they compile for: the cast below only for unsigned T.
    if constexpr (std::is_signed_v<T>) {  // NOLINT(bugprone-branch-clone)
      v_ = static_cast<std::int64_t>(v);
    } else if (static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(Message m);
  Value(RawJSON raw) : v_(std::move(raw)) {}
  // Characters and pointers would silently become bools.
  template <typename C>
  requires(std::same_as<C, char> || std::same_as<C, wchar_t> || std::same_as<C, char8_t> || std::same_as<C, char16_t> ||
           std::same_as<C, char32_t>) Value(C)
  = delete;
  template <typename T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T*)
  = delete;

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The value when it is an integer that fits into 64 signed bits.
  std::optional<std::int64_t> integer() const;
  // The value when it is a number of any kind.
  std::optional<double> number() const;
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Message* message() const;
  const RawJSON* raw() const { return std::get_if<RawJSON>(&v_); }

  // The default text form: integers as digits, doubles in their shortest form without a
  // fraction when whole ("1.5", "3", "1e+21"), true/false, "<nil>" for null, a nested
  // message translated into `lang`, other JSON as its text.
  std::string String(std::string_view lang = "en") const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueWriter;
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, std::shared_ptr<const Message>,
               RawJSON>
      v_;
};

using ParamMap = std::map<std::string, Value, std::less<>>;

struct Message {
  std::string Key;
  ParamMap Params;

  // The stored form: compact JSON, `key` first, `params` sorted by name and left out when
  // empty, nested messages in the same shape, HTML-safe escapes.
  std::string Encode() const;
  // The translation into `lang` ("de", "en"); never fails (see Translate).
  std::string In(std::string_view lang) const;
  // The English translation.
  std::string String() const { return In("en"); }

  friend bool operator==(const Message& a, const Message& b) = default;
};

namespace detail {
inline void AddPairs(ParamMap&) {}
template <typename Name>
void AddPairs(ParamMap&, Name&&) {}  // a trailing lone name is ignored
template <typename Name, typename V, typename... Rest>
void AddPairs(ParamMap& params, Name&& name, V&& value, Rest&&... rest) {
  params.insert_or_assign(Value(std::forward<Name>(name)).String(), Value(std::forward<V>(value)));
  AddPairs(params, std::forward<Rest>(rest)...);
}
}  // namespace detail

// M("errors.pool.in_use", "count", 3): the message with names and values alternating; a name
// is turned into its text form, a later pair replaces an earlier one of the same name.
template <typename... Args>
Message M(std::string key, Args&&... pairs) {
  Message m{std::move(key), {}};
  detail::AddPairs(m.Params, std::forward<Args>(pairs)...);
  return m;
}

// Translation of (language, key, parameters): the requested language, then "en"; plural
// keys by `count` ("_one" when its text form is "1", else "_other", else the key itself);
// placeholders {{ name }} filled; the key itself when both catalogues miss.
std::string Translate(std::string_view lang, std::string_view key, const ParamMap& params);

// The message in a stored form. Only text that begins with the six characters {"key" and
// parses as JSON with a non-empty key counts; plain texts never do.
std::optional<Message> Decode(std::string_view text);

// The translation of a stored form, or the text unchanged when it is none (columns that hold
// either form, such as last_error and event messages).
std::string Text(std::string_view lang, std::string_view text);

// True when an embedded catalogue exists for the language code ("de", "en").
bool Known(std::string_view lang);

}  // namespace vyr::i18n
