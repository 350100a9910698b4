#pragma once

#include <windows.h>

#include "common/logged_on_user.h"
#include "net/default_browser.h"
#include "net/network_context.h"

namespace velmo {

// Prepares the process-wide network context once: the account network work runs
// as, the shared session, and the proxy detectors in their fixed order. S_OK after
// setting up, S_FALSE when it already was, or the error of a failed set-up (which
// the next call tries again). Safe to call from several threads at once.
[[nodiscard]] HRESULT SetUpNetwork() noexcept;

// Reads the interactive user's default browser; the set-up calls it while
// impersonating that user.
using DefaultBrowserReader = HRESULT (*)(BrowserType* type) noexcept;

// The same on a given context, with the identity questions asked of the given
// platform and the default browser read by the given reader (tests pass fakes:
// LocalSystem, a logged-on user's token and another user's hive cannot be had
// otherwise).
[[nodiscard]] HRESULT SetUpNetwork(NetworkContext* context, IdentityPlatform& identity,
                                   DefaultBrowserReader read_default_browser =
                                       &GetDefaultBrowserType) noexcept;

}  // namespace velmo
