// yarvo-oldpeer: the program as a peer from before every feature of
// peerFeatures, for the browser test of a session with an older host.
#include "main/features.h"

namespace yarvo {

peerFeatures programFeatures() { return peerFeatures::oldest(); }

}  // namespace yarvo
