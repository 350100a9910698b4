#include "bootstrap/run_sequence.h"

int RunBootstrap(HINSTANCE /*instance*/, const wchar_t* /*command_line*/) noexcept { return 0; }
