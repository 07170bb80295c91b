/*
 * Turns message keys and typed parameters into text in a language, and into and out of compact
 * JSON. Encoding walks a message recursively through ValueWriter; Decode parses the JSON, bounds
 * its nesting and rebuilds the same tree, so a stored message can be translated later. Translate
 * picks a catalogue entry by language and count, and Fill puts the parameters in, calling
 * Translate again for nested messages. The file keeps no state of its own; the overloads without a
 * catalogue argument read from Loaded().
 */
#include "internal/i18n/message.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/i18n/catalog.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/value_writer.hpp"
#include "internal/json/writer.hpp"

namespace vyr::i18n {

// The nested message is held behind a pointer to const, so copies of a Value share one message
// that cannot be changed through them.
Value::Value(Message m) : v_(std::make_shared<const Message>(std::move(m))) {}

const Message* Value::message() const {
  auto* p = std::get_if<std::shared_ptr<const Message>>(&v_);
  return p ? p->get() : nullptr;
}

std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::number() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  const Message* ma = a.message();
  const Message* mb = b.message();
  // Nested messages are compared by content, since the variant would compare their pointers. Other
  // values must hold the same alternative, so integer 3 and double 3.0 differ.
  if (ma || mb) return ma && mb && *ma == *mb;
  return a.v_ == b.v_;
}

namespace {

// The shortest text that reads back as the same double, laid out as the reference runtime's
// default float format: exponent form below 1e-4 and from 1e6 on ("1e+06", "1e+21"), plain
// digits otherwise, no fraction when whole ("3", "1.5").
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
  // characters.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so "+06" must lose its sign or exp would stay
  // 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // The digits are placed around the point: 1.5 gives "15" with point 1, hence "1.5"; 0.0001 gives
  // "1" with point -3, hence "0." plus three zeros and "1"; 100000 gives "1" with point 6, hence
  // five zeros appended.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string Value::String(std::string_view lang) const {
  struct Visitor {
    std::string_view lang;
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::shared_ptr<const Message>& m) const { return m->In(lang); }
    std::string operator()(const RawJSON& r) const { return r.json; }
  };
  return std::visit(Visitor{lang}, v_);
}

// Writes values and messages through the one JSON writer.
class ValueWriter {
 public:
  explicit ValueWriter(json::Writer& w) : w_(w) {}

  void message(const Message& m) {
    w_.beginObject();
    w_.member("key", m.Key);
    // Leaving out empty params loses nothing, because Decode gives a message without that member
    // an empty map.
    if (!m.Params.empty()) {
      w_.key("params");
      w_.beginObject();
      for (const auto& [name, value] : m.Params) {
        w_.key(name);
        this->value(value);
      }
      w_.endObject();
    }
    w_.endObject();
  }

  void value(const Value& v) {
    struct Visitor {
      ValueWriter& self;
      void operator()(std::monostate) const { self.w_.null(); }
      void operator()(const std::string& s) const { self.w_.value(std::string_view(s)); }
      void operator()(std::int64_t i) const { self.w_.value(i); }
      void operator()(std::uint64_t u) const { self.w_.value(u); }
      // JSON has no infinities or NaN; null keeps the stored form valid.
      void operator()(double d) const {
        if (std::isfinite(d)) self.w_.value(d);
        else self.w_.null();
      }
      void operator()(bool b) const { self.w_.value(b); }
      void operator()(const std::shared_ptr<const Message>& m) const { self.message(*m); }
      // Raw text is written as it stands. FromJSON produces it with the JSON writer; a RawJSON
      // built by hand must already be valid JSON, or the whole stored form will not parse again.
      void operator()(const Value::RawJSON& r) const { self.w_.raw(r.json); }
    };
    std::visit(Visitor{*this}, v.v_);
  }

 private:
  json::Writer& w_;
};

std::string Message::Encode() const {
  json::Writer w;
  ValueWriter(w).message(*this);
  return w.take();
}

std::string Message::In(std::string_view lang) const { return Translate(lang, Key, Params); }

namespace {

// Stored forms come back from columns that may also hold a node's own error text; a bound on
// nesting keeps a hostile answer from exhausting the stack.
constexpr int kMaxDepth = 32;

// True when containers nest more than `limit` levels deep below `v`.
bool Deeper(const json::Value& v, int limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& item : v) {
    if (Deeper(item, limit - 1)) return true;
  }
  return false;
}

// Declared ahead because ParamsFromJSON and FromJSON call each other for nested messages.
Value FromJSON(const json::Value& v);

ParamMap ParamsFromJSON(const json::Value& object) {
  ParamMap params;
  for (const auto& [name, item] : object.items()) params.insert_or_assign(name, FromJSON(item));
  return params;
}

// A JSON value read back from a stored form. Integers stay integers (a count of 1234567
// prints as digits again); an object with a text member `key` is a nested message.
Value FromJSON(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return Value(v.get_ref<const std::string&>());
    case json::Value::value_t::boolean: return Value(v.get<bool>());
    case json::Value::value_t::number_integer: return Value(v.get<std::int64_t>());
    // Value's constructor stores unsigned numbers up to INT64_MAX as signed, so a count of 3 read
    // as unsigned still equals the signed 3 it was encoded from.
    case json::Value::value_t::number_unsigned: return Value(v.get<std::uint64_t>());
    case json::Value::value_t::number_float: return Value(v.get<double>());
    case json::Value::value_t::object: {
      auto key = v.find("key");
      if (key != v.end() && key->is_string()) {
        Message m{key->get<std::string>(), {}};
        auto params = v.find("params");
        // Params of another type leave a nested message without parameters, whereas Decode refuses
        // the whole text when this happens at the top level.
        if (params != v.end() && params->is_object()) m.Params = ParamsFromJSON(*params);
        return Value(std::move(m));
      }
      break;
    }
    case json::Value::value_t::array: break;
    default: return Value();
  }
  // Lists and objects that are no message end up here and are rewritten compactly, so the kept
  // text can differ from the input in spacing, escapes and member order.
  json::Writer w;
  json::WriteValue(w, v);
  return Value(Value::RawJSON{w.take()});
}

}  // namespace

std::optional<Message> Decode(std::string_view text) {
  if (!text.starts_with(R"({"key")")) return std::nullopt;
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value& doc = *parsed;
  Message m;
  if (!json::Read(doc, "key", m.Key).ok() || m.Key.empty()) return std::nullopt;
  if (const json::Value* params = json::Find(doc, "params")) {
    // The depth check must come before ParamsFromJSON, which recurses once per nested message
    // without a limit of its own.
    if (!params->is_object() || Deeper(*params, kMaxDepth)) return std::nullopt;
    m.Params = ParamsFromJSON(*params);
  }
  return m;
}

std::string Text(std::string_view lang, std::string_view text) {
  if (auto m = Decode(text)) return m->In(lang);
  return std::string(text);
}

bool Known(std::string_view lang) { return Loaded().contains(lang); }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The default text form, with nested messages translated from the same catalogues.
std::string TextForm(const Catalogs& catalogs, std::string_view lang, const Value& v) {
  // Value::String would look nested messages up in the loaded catalogues; going through Translate
  // keeps them in the catalogues the caller passed.
  if (const Message* m = v.message()) return Translate(catalogs, lang, m->Key, m->Params);
  return v.String(lang);
}

// Replaces every {{ name }} whose parameter is present and not null; the replacement text is
// not scanned again.
std::string Fill(const Catalogs& catalogs, std::string_view text, std::string_view lang, const ParamMap& params) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      std::size_t j = i + 2;
      while (j < text.size() && IsBlank(text[j])) ++j;
      std::size_t nameStart = j;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      std::size_t nameEnd = j;
      while (j < text.size() && IsBlank(text[j])) ++j;
      // j may equal the text's size here, which compare allows and treats as no match. When the
      // form does not fit, one character is copied and the scan resumes at the next, so "{{{x}}}"
      // yields "{", the value of x and "}".
      if (nameEnd > nameStart && text.compare(j, 2, "}}") == 0) {
        auto it = params.find(text.substr(nameStart, nameEnd - nameStart));
        if (it != params.end() && !it->second.isNull()) {
          out += TextForm(catalogs, lang, it->second);
        } else {
          out.append(text.substr(i, j + 2 - i));
        }
        i = j + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string Translate(const Catalogs& catalogs, std::string_view lang, std::string_view key, const ParamMap& params) {
  std::optional<std::string> count;
  // Plural choice goes by text form, so 1, 1.0 and "1" all take "_one", while 1.5 or a null count
  // takes "_other".
  if (auto it = params.find("count"); it != params.end()) count = TextForm(catalogs, lang, it->second);

  // Each language tries its plural forms and then the plain key before English gets a turn. With
  // "items_other" but no "items_one" in German, a count of 1 therefore gives the German "_other"
  // text and not the English singular.
  for (std::string_view code : {lang, std::string_view("en")}) {
    auto cat = catalogs.find(code);
    if (cat == catalogs.end()) continue;
    const std::string* hit = nullptr;
    if (count) {
      std::string k(key);
      if (*count == "1") hit = Lookup(cat->second, k + "_one");
      if (!hit) hit = Lookup(cat->second, k + "_other");
    }
    if (!hit) hit = Lookup(cat->second, key);
    // Filling uses the requested language even when the text came from English, so a nested
    // message can still appear in that language.
    if (hit) return Fill(catalogs, *hit, lang, params);
  }
  return std::string(key);
}

std::string Translate(std::string_view lang, std::string_view key, const ParamMap& params) {
  return Translate(Loaded(), lang, key, params);
}

}  // namespace vyr::i18n
