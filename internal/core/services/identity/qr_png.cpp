/*
 * Draws a text as a QR code into a square greyscale image and encodes it as PNG in memory. The
 * symbol is scaled by a whole number of pixels per module and centred, and the white margin
 * shrinks before the call gives up for lack of space.
 */
#include "internal/core/services/identity/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/text/base64.hpp"

namespace vyr::core::services::identity {
namespace {

// Readers want four modules of white around the symbol; fewer still decode when space is short.
constexpr unsigned kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

errs::Result<std::string> QRCodePNG(std::string_view text, unsigned size) {
  const std::string input(text);
  std::unique_ptr<QRcode, QRFree> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) return errs::New(std::string("encode qr code: ") + std::strerror(errno));
  const unsigned modules = static_cast<unsigned>(qr->width);
  unsigned quiet = kQuietZone;
  while (quiet > 0 && modules + 2 * quiet > size) --quiet;
  const unsigned total = modules + 2 * quiet;
  if (total > size) return errs::Newf("encode qr code: {} modules do not fit into {} pixels", modules, size);
  const unsigned scale = size / total;
  // For 33 modules in 256 pixels: total 41, scale 6, symbol 198 pixels wide, offset 29. The
  // rounding remainder thus widens the margin evenly.
  const unsigned offset = (size - scale * modules) / 2;

  // Starts all white, so only dark modules need painting.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, 0xFF);
  for (unsigned y = 0; y < modules; ++y) {
    for (unsigned x = 0; x < modules; ++x) {
      // The lowest bit tells dark from light; the other bits describe the module's role.
      if ((qr->data[y * modules + x] & 1) == 0) continue;
      for (unsigned dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<std::size_t>(offset + y * scale + dy) * size + offset + x * scale];
        std::memset(row, 0x00, scale);
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // With no buffer, this call only reports the size needed; the second one writes the data.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return errs::New("encode png: " + why);
  }
  std::string png(length, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return errs::New("encode png: " + why);
  }
  png_image_free(&image);
  // `length` now holds the bytes actually written.
  png.resize(length);
  return png;
}

std::string PNGDataURL(std::string_view png) { return "data:image/png;base64," + text::EncodeBase64(png); }

}  // namespace vyr::core::services::identity
