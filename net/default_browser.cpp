#include "net/default_browser.h"

// Being written.
