/*
 * Turns the compiled-in schema text into linked Schema nodes and walks JSON bodies against them to
 * predict the API's answer. The first call parses the text and has Registry build the named
 * schemas; later calls share that result through published() and only read it. CheckModel picks
 * the root schema, and Checker descends with the body, writing status, message and unknown paths
 * into one ModelCheck. Outside strict mode the walk also renames members in the caller's body, so
 * DropUnknown needs that same body after the check, when the reported paths match its spelling.
 */
#include "tests/fakes/dataplane/models.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vyr::fakes::dataplane {

// published_models.json as compiled in (generated from the file by the build).
extern const char kPublishedModelsText[];

namespace {

using nlohmann::json;

enum class Type { Any, String, Integer, Boolean, Object, Array };

// One schema of the published models, its references resolved and its allOf parts merged.
struct Schema {
  Type type = Type::Any;
  bool nullable = false;
  std::vector<std::string> texts;           // enum of a text
  std::vector<std::int64_t> integers;       // enum of an integer
  std::shared_ptr<const RE2> pattern = {};  // Go's regexp and RE2 share their syntax
  // An unset bound limits nothing; a set one is inclusive.
  std::optional<std::int64_t> min = {}, max = {};
  // The pointers lead into the Registry's store, which owns the nodes, so a Schema is usable only
  // as long as its Registry lives.
  std::map<std::string, const Schema*> properties;
  std::map<std::string, std::string> folded;  // lower-case name -> the model's name
  std::vector<std::string> required;
  const Schema* additional = nullptr;  // the value schema of a map (additionalProperties)
  const Schema* items = nullptr;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class Registry {
 public:
  // Building the named schemas up front makes a broken reference or pattern throw here and leaves
  // later named() calls with a plain lookup.
  explicit Registry(const json& doc) : schemas_(doc.at("schemas")) {
    for (const auto& [name, node] : schemas_.items()) named(name);
  }

  const Schema* named(const std::string& name) {
    if (auto it = byName_.find(name); it != byName_.end()) return it->second;
    const auto node = schemas_.find(name);
    if (node == schemas_.end()) throw std::runtime_error("published models: no schema " + name);
    Schema& s = store_.emplace_back();
    // Registered before it is filled, so that a model nesting itself finds this node instead of
    // recursing without end.
    byName_[name] = &s;
    fill(s, *node);
    return &s;
  }

 private:
  const Schema* compile(const json& node) {
    // A reference shares the named node and its sibling keywords are not read; an inline schema
    // gets a node of its own.
    if (auto ref = node.find("$ref"); ref != node.end()) return named(refName(ref->get<std::string>()));
    Schema& s = store_.emplace_back();
    fill(s, node);
    return &s;
  }

  static std::string refName(const std::string& ref) { return ref.substr(ref.rfind('/') + 1); }

  void fill(Schema& s, const json& node) {
    if (auto all = node.find("allOf"); all != node.end()) {
      // The decoder reads the body into every part; a member of any part is the model's.
      s.type = Type::Object;
      // Runs before the node's own keywords, so that these override what the parts brought. merge
      // copies members, so a part has to be completely filled by now.
      for (const auto& part : *all) merge(s, *compile(part));
    }
    const std::string type = node.value("type", "");
    if (type == "string") s.type = Type::String;
    if (type == "integer") s.type = Type::Integer;
    if (type == "boolean") s.type = Type::Boolean;
    if (type == "object" || node.contains("properties")) s.type = Type::Object;
    if (type == "array") s.type = Type::Array;
    s.nullable = node.value("nullable", false);
    if (auto e = node.find("enum"); e != node.end()) {
      for (const auto& v : *e) {
        if (v.is_string()) s.texts.push_back(v.get<std::string>());
        if (v.is_number_integer()) s.integers.push_back(v.get<std::int64_t>());
      }
    }
    if (auto p = node.find("pattern"); p != node.end()) {
      RE2::Options o;
      o.set_log_errors(false);
      auto re = std::make_shared<RE2>(p->get<std::string>(), o);
      if (!re->ok()) throw std::runtime_error("published models: pattern " + p->get<std::string>());
      s.pattern = std::move(re);
    }
    if (auto m = node.find("minimum"); m != node.end()) s.min = m->get<std::int64_t>();
    if (auto m = node.find("maximum"); m != node.end()) s.max = m->get<std::int64_t>();
    if (auto props = node.find("properties"); props != node.end()) {
      for (const auto& [name, prop] : props->items()) {
        // Assignment lets the node's own member replace one of the same name merged from a part.
        s.properties[name] = compile(prop);
        s.folded[lower(name)] = name;
      }
    }
    if (auto req = node.find("required"); req != node.end()) {
      for (const auto& r : *req) s.required.push_back(r.get<std::string>());
    }
    // A boolean here leaves additional null, so members outside the model are reported as unknown.
    if (auto add = node.find("additionalProperties"); add != node.end() && add->is_object()) {
      s.additional = compile(*add);
    }
    if (auto items = node.find("items"); items != node.end()) s.items = compile(*items);
  }

  static void merge(Schema& into, const Schema& part) {
    for (const auto& [name, prop] : part.properties) {
      // emplace keeps an existing entry: the first part to define a member wins, whereas the last
      // part with a map schema sets additional.
      into.properties.emplace(name, prop);
      into.folded.emplace(lower(name), name);
    }
    into.required.insert(into.required.end(), part.required.begin(), part.required.end());
    if (part.additional != nullptr) into.additional = part.additional;
  }

  const json& schemas_;
  // A deque, because its emplace_back leaves earlier elements in place; a vector could move them
  // and break the pointers held by other schemas and byName_.
  std::deque<Schema> store_;
  std::map<std::string, const Schema*> byName_;
};

struct Published {
  // Declared before registry, which keeps a reference into it: members are destroyed in reverse
  // order, so the document outlives its reader.
  json doc;
  std::unique_ptr<Registry> registry;
};

const Published& published() {
  // Initialised once even when several threads call; if parsing or building throws, the next call
  // tries again.
  static const Published p = [] {
    Published out;
    out.doc = json::parse(kPublishedModelsText);
    out.registry = std::make_unique<Registry>(out.doc);
    return out;
  }();
  return p;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Integer: return "int64";
    case Type::Boolean: return "bool";
    case Type::Object: return "object";
    case Type::Array: return "array";
    case Type::Any: break;
  }
  return "value";
}

const char* jsonKind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

bool hasType(const json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    // The parser stores 1.5, 1e3 and integers beyond 64 bits as floating point, so they fail
    // is_number_integer. 9223372036854775808 still fits an unsigned 64-bit number and needs the
    // second test.
    case Type::Integer:
      // Go reads an int64 from an integer literal only: no fraction, no exponent, no overflow.
      return v.is_number_integer() &&
             !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max());
    case Type::Boolean: return v.is_boolean();
    case Type::Object: return v.is_object();
    case Type::Array: return v.is_array();
    case Type::Any: break;
  }
  return true;
}

// Objects and arrays do not count as zero, so "balance":{} is still walked and refused for its
// missing algorithm.
bool isZero(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  return false;
}

std::string enumText(const Schema& s) {
  std::string list;
  for (const auto& t : s.texts) list += (list.empty() ? "" : " ") + t;
  for (auto n : s.integers) list += (list.empty() ? "" : " ") + std::to_string(n);
  return "[" + list + "]";
}

class Checker {
 public:
  Checker(const CheckOptions& options, ModelCheck& out) : options_(options), out_(out) {}

  // `path` is the dotted place named in messages, empty at the root. `item` marks array elements
  // and map values, which are checked even when zero. A fault does not end the walk over the
  // siblings, since a later decoding fault may still replace an earlier 422.
  void value(const Schema& s, json& v, const std::string& path, bool required, bool item) {
    if (v.is_null()) {
      // The decoder leaves the member unset; newer releases refuse null where the schema does.
      if (options_.strict && !s.nullable && !required) refuse(422, path + " in body is not nullable");
      return;
    }
    if (!hasType(v, s.type)) {
      parseFault("parsing body body from \"\" failed, because json: cannot unmarshal " + std::string(jsonKind(v)) +
                 " into Go struct field " + path + " of type " + typeName(s.type));
      return;
    }
    // A member that is neither required nor nullable decodes to a plain value, whose zero value
    // the released validators take for "not set" and leave unchecked.
    if (!options_.strict && !required && !item && !s.nullable && isZero(v)) return;
    switch (s.type) {
      case Type::String: text(s, v.get_ref<const std::string&>(), path); break;
      case Type::Integer: integer(s, v.get<std::int64_t>(), path); break;
      case Type::Object: object(s, v, path.empty() ? "" : path + "."); break;
      case Type::Array:
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (s.items != nullptr) value(*s.items, v[i], join(path, std::to_string(i)), false, true);
        }
        break;
      case Type::Boolean:
      case Type::Any: break;
    }
  }

 private:
  static std::string join(const std::string& path, const std::string& part) {
    return path.empty() ? part : path + "." + part;
  }

  // The pattern is tried only when no enum has refused the value, so one value gives one refusal.
  // PartialMatch accepts a match anywhere in the text, so only anchors in the pattern itself make
  // it cover the whole value.
  void text(const Schema& s, const std::string& v, const std::string& path) {
    if (!s.texts.empty() && std::find(s.texts.begin(), s.texts.end(), v) == s.texts.end()) {
      refuse(422, path + " in body should be one of " + enumText(s));
    } else if (s.pattern && !RE2::PartialMatch(v, *s.pattern)) {
      refuse(422, path + " in body should match '" + s.pattern->pattern() + "'");
    }
  }

  void integer(const Schema& s, std::int64_t n, const std::string& path) {
    if (!s.integers.empty() && std::find(s.integers.begin(), s.integers.end(), n) == s.integers.end()) {
      refuse(422, path + " in body should be one of " + enumText(s));
    } else if (s.min && n < *s.min) {
      refuse(422, path + " in body should be greater than or equal to " + std::to_string(*s.min));
    } else if (s.max && n > *s.max) {
      refuse(422, path + " in body should be less than or equal to " + std::to_string(*s.max));
    }
  }

  void object(const Schema& s, json& obj, const std::string& at) {
    // Renames wait for the end of the loop, as erasing the current member would invalidate the
    // iterator in use.
    std::vector<std::pair<std::string, std::string>> renames;
    for (auto& [name, member] : obj.items()) {
      if (auto it = s.properties.find(name); it != s.properties.end()) {
        value(*it->second, member, at + name, isRequired(s, name), false);
        continue;
      }
      if (s.additional != nullptr) {
        // A map of models by name (a backend's servers) or of free values (metadata).
        if (s.additional->type != Type::Object || !s.additional->properties.empty() || options_.strict) {
          value(*s.additional, member, at + name, false, true);
        }
        continue;
      }
      auto folded = s.folded.find(lower(name));
      if (folded == s.folded.end()) {
        out_.unknown.push_back(at + name);
        continue;
      }
      // Go's decoder matches member names case-insensitively; the schema does not.
      if (options_.strict) {
        refuse(422, at + name + " in body is not a member of the model, which spells it " + at + folded->second);
        continue;
      }
      // The path takes the model's spelling, so unknown members reported below it match the body
      // as it reads after the renames.
      value(*s.properties.at(folded->second), member, at + folded->second, isRequired(s, folded->second), false);
      // Not queued when the exact name is present too, so that a rename cannot overwrite it.
      if (!obj.contains(folded->second)) renames.emplace_back(name, folded->second);
    }
    for (const auto& [from, to] : renames) {
      json v = std::move(obj[from]);
      obj.erase(from);
      obj[to] = std::move(v);
    }
    // Has to follow the renames: outside strict mode {"Name":"vyr_a"} then satisfies the rule for
    // name.
    for (const auto& r : s.required) {
      auto it = obj.find(r);
      if (it == obj.end() || it->is_null()) refuse(422, at + r + " in body is required");
    }
  }

  static bool isRequired(const Schema& s, const std::string& name) {
    return std::find(s.required.begin(), s.required.end(), name) != s.required.end();
  }

  // Replaces a 422 found earlier, since decoding comes before validation. With
  // {"mode":"https","retries":"3"} the walk first records 422 for mode, then ends at 400 for
  // retries. Of several decoding faults the first one's text is kept.
  void parseFault(std::string message) {
    if (parse_.empty()) parse_ = std::move(message);
    out_.status = 400;
    out_.message = parse_;
  }

  void refuse(int status, std::string message) {
    if (out_.status != 0) return;  // a decoding fault comes first, then the first rule broken
    out_.status = status;
    out_.message = std::move(message);
  }

  const CheckOptions& options_;
  ModelCheck& out_;
  std::string parse_;
};

}  // namespace

const json& PublishedModels() { return published().doc; }

std::string BodySchema(std::string_view operation) {
  const json& bodies = PublishedModels().at("bodies");
  auto it = bodies.find(std::string(operation));
  return it == bodies.end() ? std::string() : it->get<std::string>();
}

// Throws std::runtime_error when no schema has the given name.
ModelCheck CheckModel(std::string_view schema, json& body, const CheckOptions& options) {
  ModelCheck out;
  const Schema& s = *published().registry->named(std::string(schema));
  if (!hasType(body, s.type)) {
    out.status = 400;
    out.message = std::string("parsing body body from \"\" failed, because json: cannot unmarshal ") + jsonKind(body) +
                  " into Go value of type " + typeName(s.type);
    return out;
  }
  // Passing the root as required keeps it out of the zero-value shortcut. Members listed as
  // ignored below are checked here as well.
  Checker(options, out).value(s, body, "", true, false);
  // Without full_section the API writes the section alone and leaves its children as they are.
  const json& children = PublishedModels().at("full_section_members");
  if (auto list = children.find(std::string(schema)); list != children.end() && !options.fullSection) {
    for (const auto& member : *list) {
      const std::string name = member.get<std::string>();
      if (body.contains(name)) out.ignored.push_back(name);
    }
  }
  return out;
}

void DropUnknown(json& body, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    json* at = &body;
    std::size_t start = 0;
    // Each dot ends one step towards the parent of the member to remove. For "compression.algo"
    // the loop enters compression and leaves start at 12, where "algo" begins; a path without a
    // dot stays at the body itself.
    for (std::size_t dot = path.find('.'); dot != std::string::npos && at != nullptr; dot = path.find('.', start)) {
      const std::string part = path.substr(start, dot - start);
      start = dot + 1;
      if (at->is_object() && at->contains(part)) {
        at = &(*at)[part];
      } else if (at->is_array() && !part.empty() && part.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(part) < at->size()) {
        at = &(*at)[std::stoul(part)];
      } else {
        at = nullptr;
      }
    }
    // A path whose steps do not all exist changes nothing. Only object members are erased, so
    // array indexes in later paths stay right.
    if (at != nullptr && at->is_object()) at->erase(path.substr(start));
  }
}

}  // namespace vyr::fakes::dataplane
