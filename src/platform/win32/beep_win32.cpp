#include <windows.h>

#include "platform/beep.h"

namespace yarvo {

void infoBeep() { ::MessageBeep(MB_ICONINFORMATION); }

}  // namespace yarvo
