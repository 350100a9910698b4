#include "net/network_setup.h"

// Being written.
