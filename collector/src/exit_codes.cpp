/*
 * Turns a 32-bit installer exit code into a printable form and a sentence of meaning for the
 * report. Codes with the high bit set are handled apart from the rest in both functions.
 */
#include "exit_codes.h"

#include <cstdio>

namespace collector {

std::string ExitCodeText(std::uint32_t code) {
  char text[32];
  // Zero is returned bare, without the hex form the other small codes get.
  if (code == 0) return "0";
  if (code & 0x80000000u) {
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  } else {
    // A code without the high bit prints in decimal and hex. For example, 5 gives "5 (0x5)".
    std::snprintf(text, sizeof text, "%u (0x%X)", static_cast<unsigned>(code),
                  static_cast<unsigned>(code));
  }
  return text;
}

std::string ExitCodeMeaning(std::uint32_t code) {
  switch (code) {
    case 0:
      return "success (also when the updater's trampoline step took over)";
    case 8:
      return "the installer ran out of memory";
    case 13:
      return "damaged data: a damaged payload or settings resource, or a command line "
             "that would not fit (a tag too long)";
    case 87:
      return "an unknown switch";
    case 112:
      return "the disk holding %TEMP% is full";
    case 126:
      return "a system DLL the installer binds at run time could not be loaded";
    case 161:
      return "a path too long for %TEMP%, or a payload path that is absolute or leaves "
             "the work folder";
    case 1223:
      return "the user declined the setup program's elevation";
    case 1460:
      return "the setup program or the trampoline step did not end in time";
    // This high-bit code is matched exactly here, before the generic high-bit fallback below can
    // catch it.
    case 0x80420062u:
      return "the Windows version is not XP, Vista or 7";
    default:
      break;
  }
  // Any remaining code with the high bit set falls here. Every other unknown code falls to the
  // Win32 sentence, so the result is never empty.
  if (code & 0x80000000u) {
    return "the setup program's or the trampoline step's own failure, passed through";
  }
  return "another Win32 error: what Windows said when the work folder could not be made, "
         "a program could not be started, or the installer's own file could not be read";
}

}  // namespace collector
