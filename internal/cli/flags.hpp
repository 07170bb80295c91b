#pragma once
// Command-line options with the familiar single-program rules: one or two leading dashes, a
// value after "=" or as the next argument, switches taking only "=value", parsing stopping at
// the first non-option or "--", and a usage listing sorted by option name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/errs/error.hpp"

namespace vyr::cli {

// Returned by Parse for -h / -help when no such option is defined.
const errs::Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each returns a pointer to the value, owned by the set, holding the default until parsed.
  std::string* String(const std::string& name, const std::string& def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, std::string usage);

  // Parses `args` (without the program name). On failure the complaint (unless it is ErrHelp)
  // and the usage are written to `err`, and the error is returned.
  errs::Error Parse(const std::vector<std::string>& args);

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // The usage text: `heading` (default "Usage of <name>:") and one entry per option.
  std::string Usage() const;
  std::string Defaults() const;
  void SetHeading(std::string heading) { heading_ = std::move(heading); }
  // Where complaints and usage go (standard error by default).
  void SetOutput(std::function<void(const std::string&)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    enum class Kind { String, Bool, Int } kind;
    std::string usage;
    std::string defText;
    std::shared_ptr<void> value;
  };
  errs::Error parseOne(const std::vector<std::string>& args, std::size_t& i, bool& stop);
  errs::Error fail(errs::Error e);

  std::string name_;
  std::string heading_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void(const std::string&)> out_;
};

// The accepted boolean words: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(const std::string& s, bool& out);

}  // namespace vyr::cli
