#pragma once
// The structured text logger: one line per record on standard output,
//   time=2026-12-16T02:44:48.123+01:00 level=INFO msg="VYR started" version="0.2.0 (Build 38)"
// A value is quoted (escaped like %q) when it is empty or holds a blank, "=", a double quote
// or a rune that is not printable. Records are written whole, one write per line, so lines
// of concurrent threads never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/error.hpp"

namespace vyr::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error"; anything else counts as info.
Level ParseLevel(std::string_view s);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// One key=value attribute; the value is held as its text.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const errs::Error& e) : key(std::move(k)), value(e.text()) {}
  // A list is written as "[a b c]".
  Attr(std::string k, const std::vector<std::string>& list);
  // Durations are written the usual compact way ("1.5s", "250ms", "2m0s").
  Attr(std::string k, std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes to standard output at the given minimum level.
  explicit Logger(Level min = Level::Info);
  Logger(Level min, Sink sink, Clock clock = nullptr);

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, Attrs attrs = {}) const;
  void log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void debug(std::string_view msg, Attrs attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { log(Level::Error, msg, attrs); }
  // Writes the record whatever the minimum level (a fatal failure is always told).
  void always(Level l, std::string_view msg) const;

  Level level() const { return min_; }
  // The text of one record, without the trailing newline.
  std::string format(std::chrono::system_clock::time_point t, Level l, std::string_view msg, const Attr* attrs,
                     std::size_t n) const;

 private:
  Level min_;
  Sink sink_;
  Clock clock_;
};

// Appends key=value with the quoting rule.
void AppendValue(std::string& out, std::string_view value);
bool NeedsQuoting(std::string_view value);

// The process-wide logger (standard output, info) until Setup replaces it.
std::shared_ptr<const Logger> Default();
bool IsSetUp();
// Builds the logger of `log_level` (debug switch forcing debug), makes it the default and
// returns it; with the switch it logs DEBUG "debug mode active (-debug flag)".
std::shared_ptr<const Logger> Setup(std::string_view logLevel, bool debug);
// Replaces the default (tests).
void SetDefault(std::shared_ptr<const Logger> l);

// A fatal failure's one line: before Setup a plain line "2006/01/02 15:04:05 text" on standard
// error, afterwards an INFO record of the default logger, written at every log level.
void Fatal(std::string_view text);

// The plain line logger ("2006/01/02 15:04:05 text") writing to standard output, used by the
// database layer for its own warnings and slow statements.
class PlainLogger {
 public:
  explicit PlainLogger(std::string prefix = "", Sink sink = nullptr, Clock clock = nullptr);
  void print(std::string_view text) const;

 private:
  std::string prefix_;
  Sink sink_;
  Clock clock_;
};

// Compact duration text ("1h2m3s", "1.5s", "250ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vyr::logging
