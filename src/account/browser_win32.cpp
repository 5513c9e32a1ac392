// Opening the start URL in the user's own browser (not Edge's app mode: the
// user signs in with the browser that knows their accounts). The shell's
// handler for web links is that browser; openLink refuses anything else.
#include "account/account.h"
#include "platform/shell.h"

namespace yarvo {

Error openStartURL(const std::string& url) { return openLink(url); }

}  // namespace yarvo
