// The coordination service's node: the one tsNet runs in the program.
#include "log/log.h"
#include "network/tsnet.h"
#include "overlay/coord/node.h"

namespace yarvo {

std::shared_ptr<tsNode> newCoordTSNode(Executor ex, const tsConfig& c, const std::string& stateDir,
                                       const std::string& hostName) {
  coordNodeConfig nc;
  nc.ex = std::move(ex);
  nc.stateDir = stateDir;
  nc.hostName = hostName;
  nc.controlURL = c.controlURL;
  nc.authKey = c.authKey;
  nc.pcName = c.pcName;
  nc.os = c.os;
  nc.freshKey = c.freshKey;
  nc.timing = c.node;
  nc.udpAllowed = c.udpAllowed;
  // Its registration and path lines are for the user; its diagnostics go nowhere.
  nc.log = [](const std::string& line) { logLine(line); };
  return wrapNode(newCoordNode(std::move(nc)));
}

}  // namespace yarvo
