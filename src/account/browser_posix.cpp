// Opening the start URL in the user's own browser (not an app window: the
// user signs in with the browser that knows their accounts). The desktop's
// link opener already does exactly that, with our sockets kept from it.
#include "account/account.h"
#include "platform/shell.h"

namespace yarvo {

Error openStartURL(const std::string& url) { return openLink(url); }

}  // namespace yarvo
