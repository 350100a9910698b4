#include "net/pattern_matcher.h"

// Being written.
