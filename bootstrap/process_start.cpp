// Where the process starts. The installer links none of the C run-time's start-up
// code: it parses an argument vector, sets up thread-local storage, runtime
// relocation and signal handling, none of which the installer uses, and it cost
// about 10 KB of every download. What the installer does need of it is here: the
// static objects are built before the entry routine runs and destroyed by exit,
// and the entry routine receives the command line without the program name.
#include <windows.h>

#include <cstddef>
#include <cstdlib>

#include "bootstrap/command_line.h"

extern "C" {

// The tables of static constructors and destructors that the linker lays out: a
// slot holding -1, the functions, then a null.
using StaticFunction = void (*)();
extern StaticFunction __CTOR_LIST__[];
extern StaticFunction __DTOR_LIST__[];
// From msvcrt.dll: a GUI program's run-time errors go to a message box, as in a
// program started by the run-time's own start-up code.
void __cdecl __set_app_type(int type);

// Without the start-up code nothing sets up the table the static library's atexit
// writes to; msvcrt.dll's own table is the one its exit runs.
int __cdecl atexit(void (__cdecl* function)()) {
  return _onexit(reinterpret_cast<_onexit_t>(function)) != nullptr ? 0 : -1;
}

}  // extern "C"

namespace {

// Walked here as the compiler's support library walks them, the constructors from the
// last to the first and the destructors, at exit, from the first to the last. That
// library's routine would bring a writable data section and unwind tables along, a
// kilobyte of the image, for these few lines.
void RunStaticDestructors() {
  for (StaticFunction* destructor = __DTOR_LIST__ + 1; *destructor != nullptr; ++destructor) {
    (*destructor)();
  }
}

void RunStaticConstructors() {
  size_t count = 0;
  while (__CTOR_LIST__[count + 1] != nullptr) {
    ++count;
  }
  for (size_t i = count; i > 0; --i) {
    __CTOR_LIST__[i]();
  }
  atexit(RunStaticDestructors);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t* command_line, int show);

// The name the linker gives a GUI image's entry point. Windows hands it a stack
// aligned to 4 bytes. The installer's own code is built to keep that alignment
// (the top-level CMakeLists.txt); the entry still aligns to 16 for code that
// assumes it.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void WinMainCRTStartup() {
  constexpr int kGuiApplication = 2;
  __set_app_type(kGuiApplication);
  RunStaticConstructors();
  std::exit(wWinMain(::GetModuleHandleW(nullptr), nullptr, SkipProgramName(::GetCommandLineW()),
                     SW_SHOWDEFAULT));
}
