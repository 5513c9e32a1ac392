#pragma once
// Serving one relayed phone connection (a yamux stream of the relay
// session) with phone mode's handler.
#include <memory>

#include "stream/stream.h"
#include "phone/relay_link.h"

namespace yarvo {

class phoneMode;

awaitable<void> serveRelayed(std::weak_ptr<phoneMode> w, StreamPtr st, relayTiming rt);

}  // namespace yarvo
