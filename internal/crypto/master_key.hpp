#pragma once
// Finding the master key: VYR_SECRET_KEY, else the file named by VYR_SECRET_KEY_FILE, else
// secret.key in the data directory, which is created on a fresh installation only.

#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::crypto {

inline constexpr std::string_view kKeyFileName = "secret.key";

struct LoadedKey {
  std::string key;       // 32 bytes
  bool created = false;  // a new secret.key was written
};

// The sentinel inside every "no master key available" failure.
const errs::Error& ErrNoMasterKey();

// `mayCreate`: the database holds no data yet, so a missing default key file may be created.
// Otherwise its absence is an error: a new key would make every sealed secret unreadable.
errs::Result<LoadedKey> LoadKey(const std::string& dataDir, bool mayCreate,
                                const RandomSource& random = SecureRandom());

// A key text (padded standard base64 of 32 bytes; surrounding white space ignored) → bytes.
errs::Result<std::string> DecodeKey(std::string_view text);
// The text form of a key as the key file holds it, without the line break.
std::string EncodeKey(std::string_view key);

}  // namespace vyr::crypto
