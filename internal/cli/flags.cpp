#include "internal/cli/flags.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/text/quote.hpp"

namespace vyr::cli {

const errs::Error& ErrHelp() {
  static const errs::Error e = errs::New("flag: help requested");
  return e;
}

bool ParseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return out = true, true;
  for (auto* n : no)
    if (s == n) return out = false, true;
  return false;
}

namespace {
bool parseInt(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}
}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  out_ = [](const std::string& s) { std::fputs(s.c_str(), stderr); };
}

std::string* FlagSet::String(const std::string& name, const std::string& def, std::string usage) {
  auto v = std::make_shared<std::string>(def);
  flags_[name] = Flag{Flag::Kind::String, std::move(usage), def, v};
  return v.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_shared<bool>(def);
  flags_[name] = Flag{Flag::Kind::Bool, std::move(usage), def ? "true" : "false", v};
  return v.get();
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t def, std::string usage) {
  auto v = std::make_shared<std::int64_t>(def);
  flags_[name] = Flag{Flag::Kind::Int, std::move(usage), std::to_string(def), v};
  return v.get();
}

errs::Error FlagSet::fail(errs::Error e) {
  if (!errs::Is(e, ErrHelp())) out_(e.text() + "\n");
  out_(Usage());
  return e;
}

errs::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    bool stop = false;
    if (auto e = parseOne(args, i, stop); !e.ok()) return fail(e);
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

errs::Error FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i, bool& stop) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return {};
  }
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      stop = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return errs::New("bad flag syntax: " + s);
  ++i;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return ErrHelp();
    return errs::New("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.kind == Flag::Kind::Bool) {
    bool b = true;
    if (hasValue && !ParseBool(value, b)) {
      return errs::New("invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
    }
    *static_cast<bool*>(f.value.get()) = b;
    return {};
  }
  if (!hasValue) {
    if (i >= args.size()) return errs::New("flag needs an argument: -" + name);
    value = args[i++];
  }
  if (f.kind == Flag::Kind::String) {
    *static_cast<std::string*>(f.value.get()) = value;
    return {};
  }
  std::int64_t n = 0;
  if (!parseInt(value, n)) {
    return errs::New("invalid value " + text::Quote(value) + " for flag -" + name + ": parse error");
  }
  *static_cast<std::int64_t*>(f.value.get()) = n;
  return {};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Flag::Kind::String) line += " string";
    if (f.kind == Flag::Kind::Int) line += " int";
    // Short single-letter boolean options fit on the same line, like the usual layout.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    bool zero = (f.kind == Flag::Kind::String && f.defText.empty()) ||
                (f.kind == Flag::Kind::Bool && f.defText == "false") || (f.kind == Flag::Kind::Int && f.defText == "0");
    if (!zero) {
      line += " (default " + (f.kind == Flag::Kind::String ? text::Quote(f.defText) : f.defText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string heading = heading_.empty() ? "Usage of " + name_ + ":" : heading_;
  return heading + "\n" + Defaults();
}

}  // namespace vyr::cli
