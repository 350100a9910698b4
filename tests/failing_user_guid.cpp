#include "ping/identifiers.h"

// Linked into a test image in place of the installer's own GUID source: Wine's
// CoCreateGuid cannot be made to fail, and a run must show what happens when it does.
HRESULT CreateUserGuid(GUID* guid) noexcept {
  *guid = GUID();
  return HRESULT_FROM_WIN32(RPC_S_UUID_NO_ADDRESS);
}
