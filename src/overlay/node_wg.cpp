#include "overlay/node_wg.h"

#include "overlay/wg_link.h"

namespace yarvo {

// One WireGuard link serves the product, the tests and the benchmarks alike.
std::shared_ptr<nodeLink> newWgLink(wgLinkConfig c) {
  return std::make_shared<overlay::wgLink>(std::move(c.ex), c.listen, c.timings);
}

}  // namespace yarvo
