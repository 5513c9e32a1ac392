#pragma once
// A text as a QR code (error correction level M) in a 220 x 220 grey PNG,
// whole pixels a module so a page can show it unsmoothed.
#include <string>
#include <string_view>

namespace yarvo {

// The PNG's bytes; empty when no QR code holds the text at that size.
std::string qrPNG(std::string_view text);
// The same as a data: URL for an <img>; empty when qrPNG is.
std::string qrDataURL(std::string_view text);

}  // namespace yarvo
