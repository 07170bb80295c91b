#pragma once
// Decoding of padded standard base64 from outside (key texts, sealed columns) with an error
// that names the offending byte: "illegal base64 data at input byte 40".

#include <string>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::crypto {

// Line breaks inside the text are skipped, as base64 readers commonly do.
errs::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace vyr::crypto
