#include "net/prefs_line_reader.h"

// Being written.
