#pragma once

#include <windows.h>

#include "common/logged_on_user.h"
#include "net/network_context.h"

namespace velmo {

// Prepares the process-wide network context once: the account network work runs
// as, the shared session, and the proxy detectors in their fixed order. S_OK after
// setting up, S_FALSE when it already was, or the error of a failed set-up (which
// the next call tries again).
[[nodiscard]] HRESULT SetUpNetwork() noexcept;

}  // namespace velmo
