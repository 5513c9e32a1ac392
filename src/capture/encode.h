#pragma once
// Tile records: the 8-byte header and a baseline JPEG of one rectangle of a
// captured image, encoded straight from the captured pixels.
#include <cstdint>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen.h"
#include "task/error.h"

namespace yarvo {

// 4:2:0 chroma: the usual trade for desktop streaming, about a third fewer
// bytes than 4:4:4 and faster, at the cost of colour fringes on small text.
constexpr int recordSubsampling = 2;  // TJSAMP_420

// Encodes one record of `px` (pixel coordinates inside `img`) into `out`,
// after `room` bytes left free in front (for a frame header written later).
Error encodeRecord(const CapturedImage& img, const Rect& px, int quality, std::vector<std::uint8_t>& out,
                   std::size_t room = 0);

// Encodes every rectangle, in order; several large rectangles are spread over
// a small pool of encoder threads, but the result is exactly the sequential
// one. On the first failure (in rectangle order) all records are dropped.
Result<std::vector<std::vector<std::uint8_t>>> encodeRecords(const CapturedImage& img, const std::vector<Rect>& rects,
                                                             int quality, std::size_t room = 0);

}  // namespace yarvo
