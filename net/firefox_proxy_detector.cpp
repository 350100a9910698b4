#include "net/firefox_proxy_detector.h"

// Being written.
