#pragma once
// Capabilities: the words a hello and its answer list (`caps`) for the
// features that change what both sides do, so that each is used only when
// both list it. A peer that sends no caps is an older one and gets exactly
// what it always got. A new word is one row of kCapWords beside its
// peerFeatures field.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"

namespace yarvo {

struct capWord {
  std::string_view word;
  bool peerFeatures::*on;
};

inline constexpr capWord kCapWords[] = {
    {"pong", &peerFeatures::pong},
};

// The words this side lists: none at all for a side without any of them,
// as a peer from before caps.
inline std::vector<std::string> capsOf(const peerFeatures& f) {
  std::vector<std::string> out;
  for (const auto& c : kCapWords)
    if (f.*c.on) out.emplace_back(c.word);
  return out;
}

// What a session with a peer that listed `theirs` uses: ours, less every
// caps feature the peer did not list. Features without a word are ours as
// they are (an older peer simply ignores their kinds).
inline peerFeatures agreed(peerFeatures mine, const std::vector<std::string>& theirs) {
  for (const auto& c : kCapWords)
    if (std::find(theirs.begin(), theirs.end(), c.word) == theirs.end()) mine.*c.on = false;
  return mine;
}

}  // namespace yarvo
