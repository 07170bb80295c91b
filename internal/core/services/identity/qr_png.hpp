#pragma once
// QR codes as PNG images, for the key URI of two-factor set-up.

#include <string>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::core::services::identity {

// A square grey-scale PNG of `size` pixels holding `text` as a QR code (error correction M),
// centred with a white quiet zone.
errs::Result<std::string> QRCodePNG(std::string_view text, unsigned size);

// "data:image/png;base64," and the standard base64 of the PNG.
std::string PNGDataURL(std::string_view png);

}  // namespace vyr::core::services::identity
