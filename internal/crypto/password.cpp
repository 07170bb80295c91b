#include "internal/crypto/password.hpp"

#include <argon2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/text/base64.hpp"

namespace vyr::crypto {
namespace {

constexpr uint32_t kIterations = 1;
constexpr uint32_t kMemoryKiB = 64 * 1024;
constexpr uint32_t kParallelism = 4;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;
constexpr std::string_view kPrefix = "$argon2id$v=";

// The stored form's fields. The library decodes and encodes this form only inside calls that
// compute a lane per thread, so the form is read and written here, by the library's rules.
struct EncodedHash {
  uint32_t version = ARGON2_VERSION_NUMBER;
  uint32_t memoryKiB = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  std::string salt;
  std::string key;

  std::string Format() const {
    return std::string(kPrefix) + std::to_string(version) + "$m=" + std::to_string(memoryKiB) +
           ",t=" + std::to_string(passes) + ",p=" + std::to_string(lanes) + "$" +
           text::EncodeBase64(salt, text::Base64::RawStd) + "$" + text::EncodeBase64(key, text::Base64::RawStd);
  }
};

// A decimal of 32 bits with no sign and no leading zero, as the library reads it.
bool TakeDecimal(std::string_view& in, uint32_t& out) {
  std::size_t n = 0;
  uint64_t value = 0;
  while (n < in.size() && in[n] >= '0' && in[n] <= '9') {
    value = value * 10 + static_cast<uint64_t>(in[n] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return false;
    ++n;
  }
  if (n == 0 || (in[0] == '0' && n > 1)) return false;
  out = static_cast<uint32_t>(value);
  in.remove_prefix(n);
  return true;
}

bool TakeLiteral(std::string_view& in, std::string_view literal) {
  if (!in.starts_with(literal)) return false;
  in.remove_prefix(literal.size());
  return true;
}

// Unpadded standard base64 in its one canonical spelling (the library refuses stray low bits).
bool TakeBase64(std::string_view& in, std::string& out, bool last) {
  const std::size_t end = last ? in.size() : in.find('$');
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view field = in.substr(0, end);
  auto bytes = text::DecodeBase64(field, text::Base64::RawStd);
  if (!bytes || text::EncodeBase64(*bytes, text::Base64::RawStd) != field) return false;
  out = std::move(*bytes);
  in.remove_prefix(end);
  return true;
}

std::optional<EncodedHash> Parse(std::string_view in) {
  EncodedHash h;
  if (!TakeLiteral(in, kPrefix) || !TakeDecimal(in, h.version) || !TakeLiteral(in, "$m=") ||
      !TakeDecimal(in, h.memoryKiB) || !TakeLiteral(in, ",t=") || !TakeDecimal(in, h.passes) ||
      !TakeLiteral(in, ",p=") || !TakeDecimal(in, h.lanes) || !TakeLiteral(in, "$") || !TakeBase64(in, h.salt, false) ||
      !TakeLiteral(in, "$") || !TakeBase64(in, h.key, true)) {
    return std::nullopt;
  }
  if (h.version != ARGON2_VERSION_10 && h.version != ARGON2_VERSION_13) return std::nullopt;
  return h;
}

uint32_t ThreadsFor(unsigned threads, uint32_t lanes) {
  return threads == kThreadPerLane ? lanes : std::clamp<uint32_t>(threads, 1, lanes);
}

// A context over the given buffers; the library reads `password` and `salt` and writes `out`.
argon2_context Context(const EncodedHash& h, std::string_view password, std::string& out, unsigned threads) {
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(out.data());
  c.outlen = static_cast<uint32_t>(out.size());
  // The library clears neither input (no ARGON2_FLAG_CLEAR_* flags).
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(h.salt.data()));
  c.saltlen = static_cast<uint32_t>(h.salt.size());
  c.t_cost = h.passes;
  c.m_cost = h.memoryKiB;
  c.lanes = h.lanes;
  c.threads = ThreadsFor(threads, h.lanes);
  c.version = h.version;
  c.flags = ARGON2_DEFAULT_FLAGS;
  return c;
}

}  // namespace

errs::Result<std::string> HashPassword(std::string_view password, const RandomSource& random, unsigned threads) {
  EncodedHash h;
  VYR_ASSIGN_OR_RETURN(h.salt, random.Bytes(kSaltSize));
  h.memoryKiB = kMemoryKiB;
  h.passes = kIterations;
  h.lanes = kParallelism;
  h.key.assign(kHashSize, '\0');
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    return errs::New(std::string("hash password: ") + argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  argon2_context c = Context(h, password, h.key, threads);
  const int rc = argon2_ctx(&c, Argon2_id);
  if (rc != ARGON2_OK) return errs::New(std::string("hash password: ") + argon2_error_message(rc));
  return h.Format();
}

errs::Result<bool> CheckPassword(std::string_view encoded, std::string_view password, unsigned threads) {
  // The version field is part of the stored form; the library alone would accept it missing.
  if (encoded.substr(0, kPrefix.size()) != kPrefix || encoded.find('\0') != std::string_view::npos) {
    return errs::New("invalid hash format");
  }
  auto h = Parse(encoded);
  if (!h) return errs::New(argon2_error_message(ARGON2_DECODING_FAIL));
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return errs::New(argon2_error_message(ARGON2_PWD_TOO_LONG));
  std::string computed(h->key.size(), '\0');
  argon2_context c = Context(*h, password, computed, threads);
  // Computes into `computed` and compares it with the stored key in constant time.
  const int rc = argon2_verify_ctx(&c, h->key.data(), Argon2_id);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return errs::New(argon2_error_message(rc));
}

bool VerifyPassword(std::string_view encoded, std::string_view password) {
  auto ok = CheckPassword(encoded, password);
  return ok.ok() && *ok;
}

}  // namespace vyr::crypto
