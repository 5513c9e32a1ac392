#pragma once
// What phone mode uses of the program, taken from App and the host. It sits
// beside the entry because phone mode must not know App, and App, below
// phone mode, cannot name phoneDeps.
#include <memory>

#include "app/app.h"
#include "host/host.h"
#include "phone/phone.h"

namespace yarvo {

// The account token is read when the relay link dials, after the account
// has loaded it.
phoneDeps phoneDepsOf(App& app, std::shared_ptr<host> h);

}  // namespace yarvo
