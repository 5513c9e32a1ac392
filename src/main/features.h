#pragma once
// The message features this executable's host and viewer speak. The program
// links the full set (features_full.cpp); a test-only build of the same
// program links an older peer's set in its place, so nothing at run time
// can make the shipped program speak as an older one.
#include "proto/messages.h"

namespace yarvo {

peerFeatures programFeatures();

}  // namespace yarvo
