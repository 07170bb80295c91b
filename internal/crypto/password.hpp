#pragma once
// Password hashes of user accounts: Argon2id, 64 MiB, 1 iteration, parallelism 4, 16-byte
// salt, 32-byte key, as "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" (unpadded base64).
// The four lanes may be computed on fewer threads: the hash is the same, only slower.

#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::crypto {

// Threads value that computes every lane on a thread of its own.
inline constexpr unsigned kThreadPerLane = 0;

// Costs 64 MiB and about 0.1 s on a thread per lane (about 0.25 s on one thread).
errs::Result<std::string> HashPassword(std::string_view password, const RandomSource& random = SecureRandom(),
                                       unsigned threads = kThreadPerLane);

// True only for a well-formed Argon2id hash text that `password` matches. The parameters are
// read from the text, so hashes made with other costs still verify.
bool VerifyPassword(std::string_view encoded, std::string_view password);

// Tells a wrong password (false) from a hash text that cannot be read (an error:
// "invalid hash format" or the library's decoding failure). `threads` (at most one per lane)
// only changes how long the check takes.
errs::Result<bool> CheckPassword(std::string_view encoded, std::string_view password,
                                 unsigned threads = kThreadPerLane);

}  // namespace vyr::crypto
