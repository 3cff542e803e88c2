// The join QR code as a PNG picture: error correction M, the smallest version
// that holds the text, 10 × 10 pixels per module, a quiet border of 2 modules,
// black on white.
#pragma once

#include <optional>
#include <string>

namespace ombrix::services {

// The PNG bytes, or nothing when the text cannot be encoded (too long).
std::optional<std::string> qr_png(const std::string& text, int module_pixels = 10, int border_modules = 2);

}  // namespace ombrix::services
