#include "overlay/coord/node.h"

#include "overlay/coord/link.h"

namespace yarvo {

std::shared_ptr<node> newCoordNode(coordNodeConfig c) {
  nodeConfig nc;
  nc.stateDir = c.stateDir;
  nc.hostName = c.hostName;
  nc.stack = c.timing.stack;
  // The addresses come with the registration; until then the stack has none.
  auto link = std::make_shared<overlay::coordLink>(std::move(c));
  return std::make_shared<node>(std::move(nc), std::move(link));
}

}  // namespace yarvo
