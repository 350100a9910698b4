// A stand-in for a DLL that a web page dropped into a Downloads folder, copied there
// under a system DLL's name. When any process loads it, it appends one line,
// "<its own path>\t<the loading process's image path>\r\n" (UTF-16), to the file
// named by TARVIK_PLANT_LOG, and then refuses to be loaded: DllMain answers FALSE,
// so the load that found it fails and no code ever calls into it. It exports
// nothing; a caller that would have bound functions of the real DLL gets a failed
// load instead of a stand-in without them, which keeps a wrong load from turning
// into a crash that could hide it. Under Wine a DLL whose importer wants functions
// it lacks still has its DllMain called (Wine binds the missing ones to stubs), so
// even a static import of it is recorded.
//
// Built without the C run-time (its DLL start-up code would import msvcrt.dll and
// run before the record is written); kernel32 only.
#include <windows.h>

namespace {

constexpr DWORD kCapacity = 1024;

// Appends text to line at *length, stopping short of the capacity.
void Append(wchar_t* line, DWORD* length, const wchar_t* text, DWORD text_length) {
  for (DWORD i = 0; i < text_length && *length < kCapacity; ++i) {
    line[(*length)++] = text[i];
  }
}

void Record(HINSTANCE instance) {
  wchar_t log_path[MAX_PATH + 1];
  const DWORD log_length = ::GetEnvironmentVariableW(L"TARVIK_PLANT_LOG", log_path, MAX_PATH);
  if (log_length == 0 || log_length >= MAX_PATH) {
    return;
  }
  wchar_t own[MAX_PATH + 1];
  wchar_t image[MAX_PATH + 1];
  const DWORD own_length = ::GetModuleFileNameW(instance, own, MAX_PATH);
  const DWORD image_length = ::GetModuleFileNameW(nullptr, image, MAX_PATH);
  wchar_t line[kCapacity];
  DWORD length = 0;
  Append(line, &length, own, own_length);
  Append(line, &length, L"\t", 1);
  Append(line, &length, image, image_length);
  Append(line, &length, L"\r\n", 2);
  // Appending in one write keeps lines of processes that load it at once whole.
  const HANDLE file =
      ::CreateFileW(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD written = 0;
  ::WriteFile(file, line, length * static_cast<DWORD>(sizeof(wchar_t)), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI PlantedDllMain(HINSTANCE instance, DWORD reason, void* /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) {
    return TRUE;
  }
  Record(instance);
  return FALSE;
}
