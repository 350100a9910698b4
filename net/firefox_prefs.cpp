#include "net/firefox_prefs.h"

// Being written.
