#include "main/features.h"

namespace yarvo {

peerFeatures programFeatures() { return {}; }

}  // namespace yarvo
