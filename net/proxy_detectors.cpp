#include "net/proxy_detectors.h"

// Being written.
