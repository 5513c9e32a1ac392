#pragma once
// The copies of lwIP linked into this program, handed out one per stack.
#include "lwip_ops.h"

namespace yarvo {

struct lwipCopy {
  const ylOps* ops = nullptr;
  int index = -1;
  bool initialised = false;  // lwip_init runs once per copy: it cannot be undone
};

// Takes a copy nobody uses; nullptr when every copy is taken. Thread-safe.
lwipCopy* takeLwipCopy();
// Hands a copy back once its stack has reset it and its thread has ended.
void giveBackLwipCopy(lwipCopy* c);

}  // namespace yarvo
