/*
 * Turns a level, a message and attributes into one text line and hands it to a sink, which is
 * standard output unless another is given. Attributes are already text when a record is built, so
 * formatting only decides on quoting. One process-wide logger sits in a slot guarded by a mutex;
 * Setup replaces it and then raises a flag that Fatal reads to choose between a plain line on
 * standard error and a record. The plain line logger reuses the sink and clock defaults.
 */
#include "internal/logging/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "internal/text/quote.hpp"
#include "internal/text/timefmt.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::logging {
namespace {

// One write(2) per line keeps concurrent records whole, even across processes sharing stdout.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the bytes; the loop then sends the rest. An interrupted call is
    // repeated, any other error drops what is left.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

Sink stdoutSink() {
  return [](std::string_view line) {
    // The newline joins the copy first, so line and newline leave in the same write call.
    std::string buf(line);
    buf += '\n';
    writeAll(1, buf);
  };
}

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

std::mutex defaultMu;  // guards the default logger's slot
// Hands out a reference, so callers hold defaultMu while they use it.
std::shared_ptr<const Logger>& defaultSlot() {
  // Leaked on purpose: records may still be written while the process exits.
  static auto* slot = new std::shared_ptr<const Logger>(std::make_shared<Logger>(Level::Info));
  return *slot;
}
std::atomic<bool> setUp{false};

}  // namespace

Level ParseLevel(std::string_view s) {
  if (s == "debug") return Level::Debug;
  if (s == "warn") return Level::Warn;
  if (s == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string k, double v) : key(std::move(k)) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double and no terminating zero,
  // so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
}

Attr::Attr(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  value = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) value += ' ';
    value += list[i];
  }
  value += ']';
}

Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(FormatDuration(d)) {}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone needs no quotes: C:\x stays as it is.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f)) return true;
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = text::DecodeRune(s, i, size);
    if (r == 0xFFFD || text::IsSpace(r) || !text::IsPrint(r)) return true;
    i += size;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += text::Quote(value);
  } else {
    out += value;
  }
}

Logger::Logger(Level min) : Logger(min, nullptr, nullptr) {}

Logger::Logger(Level min, Sink sink, Clock clock)
    : min_(min), sink_(sink ? std::move(sink) : stdoutSink()), clock_(clock ? std::move(clock) : now) {}

std::string Logger::format(std::chrono::system_clock::time_point t, Level l, std::string_view msg, const Attr* attrs,
                           std::size_t n) const {
  std::string line = "time=";
  line += text::FormatLogTime(t);
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  AppendValue(line, msg);
  for (std::size_t i = 0; i < n; ++i) {
    line += ' ';
    // Keys follow the same quoting rule as values.
    AppendValue(line, attrs[i].key);
    line += '=';
    AppendValue(line, attrs[i].value);
  }
  return line;
}

void Logger::log(Level l, std::string_view msg, Attrs attrs) const {
  // Filtered records cost neither a clock call nor formatting.
  if (!enabled(l)) return;
  sink_(format(clock_(), l, msg, attrs.begin(), attrs.size()));
}

void Logger::log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!enabled(l)) return;
  sink_(format(clock_(), l, msg, attrs.data(), attrs.size()));
}

void Logger::always(Level l, std::string_view msg) const { sink_(format(clock_(), l, msg, nullptr, 0)); }

std::shared_ptr<const Logger> Default() {
  // The copy made under the lock keeps the old logger alive for its user after a SetDefault.
  std::lock_guard lock(defaultMu);
  return defaultSlot();
}

bool IsSetUp() { return setUp.load(); }

void SetDefault(std::shared_ptr<const Logger> l) {
  std::lock_guard lock(defaultMu);
  defaultSlot() = std::move(l);
}

std::shared_ptr<const Logger> Setup(std::string_view logLevel, bool debug) {
  Level level = debug ? Level::Debug : ParseLevel(logLevel);
  auto logger = std::make_shared<const Logger>(level);
  SetDefault(logger);
  // Raised after the slot is filled, so a thread that sees it gets the new logger from Default.
  setUp = true;
  if (debug) logger->debug("debug mode active (-debug flag)");
  return logger;
}

void Fatal(std::string_view text) {
  if (IsSetUp()) {
    Default()->always(Level::Info, text);
    return;
  }
  std::string line = text::FormatPlainLogTime(now());
  line += ' ';
  line += text;
  line += '\n';
  writeAll(2, line);
}

PlainLogger::PlainLogger(std::string prefix, Sink sink, Clock clock)
    : prefix_(std::move(prefix)),
      sink_(sink ? std::move(sink) : stdoutSink()),
      clock_(clock ? std::move(clock) : now) {}

void PlainLogger::print(std::string_view text) const {
  std::string line = prefix_;
  line += text::FormatPlainLogTime(clock_());
  line += ' ';
  line += text;
  // The standard output sink adds its own newline, so one trailing newline of the text is dropped.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  sink_(line);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so -(ns + 1) is taken first: for -2^63 it gives
  // 2^63 - 1, and the unsigned + 1 restores 2^63.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, std::uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest) {
      std::string f = std::to_string(rest);
      // Leading zeros are restored before trailing ones go: 1.005 s leaves a rest of 5000000,
      // padded to 005000000 and trimmed to 005.
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000, nanos = u % 1000000000;
  // 3723 s gives h = 1, m = 62 % 60 = 2, s = 3. Once there are hours, minutes are written even
  // when zero, as in 1h0m5s.
  std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(s * 1000000000 + nanos, 1000000000, 9) + "s";
  return out;
}

}  // namespace vyr::logging
