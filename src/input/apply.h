#pragma once
// Turning one remote input event into local input through an InputSink.
// Callers decide whether control is allowed and handle "disp" themselves;
// everything that is not input is dropped here without a word.
#include <cstdint>
#include <string_view>

#include "platform/geometry.h"
#include "platform/input.h"

namespace yarvo {

// t, x, y, b, d, code are the event's fields; bounds is the captured
// display as last published by the capture side. x and y are fractions of
// that display.
void applyInput(InputSink& sink, std::string_view t, double x, double y, int b, int d, std::string_view code,
                const Rect& bounds);

// Presses (up = false) or releases one key by virtual-key code, with the
// system's scan code and the extended flag the key table prescribes.
void sendKey(InputSink& sink, std::uint16_t vk, bool up);

}  // namespace yarvo
