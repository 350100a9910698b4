#include "net/firefox_profile.h"

// Being written.
