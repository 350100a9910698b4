#include "ping/identifiers.h"

#include <objbase.h>

// Alone in its object file on purpose: a test installer image links a failing
// CreateUserGuid of its own in place of this one.
HRESULT CreateUserGuid(GUID* guid) noexcept {
  return ::CoCreateGuid(guid);
}
