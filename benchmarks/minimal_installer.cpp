// The floor of the installer comparison (benchmarks/compare_installers.py): the least
// a program does for the installer's job. It writes the payload records that the build
// placed in its RCDATA resources (1001 upward, the installer's own record format) into
// %TEMP%\tvn<tick count in hexadecimal>, then runs the setup program and the updater's
// trampoline step with the command lines a silent ("-hidden") installer run gives
// them, waiting for each. No window, no pings, no tag, no clean-up after a failure, and
// no C or C++ run-time library: the image brings its own entry point and imports from
// kernel32 alone, so the process loads nothing the job does not need.
//
// Built a second time with TARVIK_MINIMAL_ANCHOR, the floor also carries the
// installer's manifest and creates, foregrounds and at the end destroys the installer's
// own anchor window (bootstrap/anchor_window.cpp): the two pieces the installer must
// have that the floor lacks. The difference between the two floors is what they cost.
//
// Exit code: 0, a Win32 error number, or the first non-zero exit code of a program.
#include <windows.h>

#include "common/scoped_handle.h"
#ifdef TARVIK_MINIMAL_ANCHOR
#include "bootstrap/anchor_window.h"
#endif

namespace {

constexpr WORD kFirstRecordId = 1001;
constexpr BYTE kMagic[4] = {'t', 'R', 'E', 'S'};
constexpr DWORD kHeaderSize = 24;
constexpr DWORD kDataSizeOffset = 18;
constexpr DWORD kPathLengthOffset = 22;
constexpr DWORD kMaxPathLength = MAX_PATH - 1;
// A quoted program path, the switches and a quoted work folder.
constexpr size_t kCommandCapacity = 3 * MAX_PATH;

// Text appended into a fixed buffer. Whatever does not fit marks the buffer, so a
// caller checks once, after building.
template <size_t kCapacity>
class TextBuffer {
 public:
  TextBuffer() noexcept { text_[0] = L'\0'; }

  TextBuffer& Add(const wchar_t* text) noexcept {
    for (; *text != L'\0'; ++text) {
      Put(*text);
    }
    return *this;
  }

  TextBuffer& AddHex(DWORD value) noexcept {
    wchar_t digits[8];
    int count = 0;
    do {
      digits[count++] = L"0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count > 0) {
      Put(digits[--count]);
    }
    return *this;
  }

  // Printable ASCII record paths only, so each byte is the UTF-16 unit of its value.
  TextBuffer& AddAscii(const BYTE* text, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i) {
      Put(static_cast<wchar_t>(text[i]));
    }
    return *this;
  }

  [[nodiscard]] bool fits() const noexcept { return !overflow_; }
  [[nodiscard]] size_t length() const noexcept { return length_; }
  [[nodiscard]] const wchar_t* c_str() const noexcept { return text_; }
  // CreateProcessW may write to the command line it is given.
  [[nodiscard]] wchar_t* data() noexcept { return text_; }

 private:
  void Put(wchar_t c) noexcept {
    if (length_ + 1 >= kCapacity) {
      overflow_ = true;
      return;
    }
    text_[length_++] = c;
    text_[length_] = L'\0';
  }

  wchar_t text_[kCapacity];
  size_t length_ = 0;
  bool overflow_ = false;
};

using Path = TextBuffer<MAX_PATH>;

DWORD ReadU32(const BYTE* bytes) noexcept {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
         static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

WORD ReadU16(const BYTE* bytes) noexcept {
  return static_cast<WORD>(bytes[0] | bytes[1] << 8);
}

// Even the floor must not let a damaged image write outside the work folder: a
// record path is printable ASCII, relative, without a drive or stream and without a
// ".." element.
bool IsPlainRelativePath(const BYTE* path, size_t length) noexcept {
  if (length == 0 || path[0] == '\\' || path[0] == '/') {
    return false;
  }
  size_t element_start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && (path[i] < 0x20 || path[i] > 0x7E || path[i] == ':')) {
      return false;
    }
    if (i == length || path[i] == '\\' || path[i] == '/') {
      if (i - element_start == 2 && path[element_start] == '.' && path[element_start + 1] == '.') {
        return false;
      }
      element_start = i + 1;
    }
  }
  return true;
}

[[nodiscard]] DWORD MakeFolder(const wchar_t* path) noexcept {
  if (::CreateDirectoryW(path, nullptr)) {
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : error;
}

class PayloadWriter {
 public:
  explicit PayloadWriter(const Path& work_folder) noexcept : work_folder_(work_folder) {}

  // Writes every record, 1001 upward until the first id that is missing.
  [[nodiscard]] DWORD WriteAll() noexcept {
    WORD id = kFirstRecordId;
    for (;; ++id) {
      const HRSRC info = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
      if (info == nullptr) {
        break;
      }
      const DWORD written = WriteRecord(info);
      if (written != ERROR_SUCCESS) {
        return written;
      }
    }
    return id == kFirstRecordId ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_SUCCESS;
  }

 private:
  [[nodiscard]] DWORD WriteRecord(HRSRC info) noexcept {
    const HGLOBAL loaded = ::LoadResource(nullptr, info);
    const auto* record = static_cast<const BYTE*>(::LockResource(loaded));
    const DWORD size = ::SizeofResource(nullptr, info);
    if (record == nullptr || size < kHeaderSize || record[0] != kMagic[0] ||
        record[1] != kMagic[1] || record[2] != kMagic[2] || record[3] != kMagic[3]) {
      return ERROR_INVALID_DATA;
    }
    const DWORD data_size = ReadU32(record + kDataSizeOffset);
    const WORD path_length = ReadU16(record + kPathLengthOffset);
    const BYTE* path = record + kHeaderSize;
    if (path_length > kMaxPathLength ||
        ULONGLONG{kHeaderSize} + path_length + data_size > ULONGLONG{size} ||
        !IsPlainRelativePath(path, path_length)) {
      return ERROR_INVALID_DATA;
    }
    // ".\name" is a file of the work folder itself.
    const size_t skip = path_length > 2 && path[0] == '.' && path[1] == '\\' ? 2 : 0;

    Path target;
    target.Add(work_folder_.c_str()).Add(L"\\");
    const size_t base = target.length();
    target.AddAscii(path + skip, path_length - skip);
    if (!target.fits()) {
      return ERROR_FILENAME_EXCED_RANGE;
    }
    const DWORD folders = MakeFolders(&target, base, path + skip);
    if (folders != ERROR_SUCCESS) {
      return folders;
    }

    const ScopedFileHandle file(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      return ::GetLastError();
    }
    DWORD written = 0;
    if (!::WriteFile(file.get(), path + path_length, data_size, &written, nullptr)) {
      return ::GetLastError();
    }
    return written == data_size ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
  }

  // Makes the folders of target (whose part from base on is the record path
  // relative) that lie below the work folder. Records come sorted by path, so most
  // share the previous record's folder, which is then not asked for again.
  [[nodiscard]] DWORD MakeFolders(Path* target, size_t base, const BYTE* relative) noexcept {
    wchar_t* text = target->data();
    size_t folder_end = 0;
    for (size_t i = base; i < target->length(); ++i) {
      if (text[i] == L'\\' || text[i] == L'/') {
        folder_end = i - base;
      }
    }
    if (folder_end == 0 || SameFolderAsLast(relative, folder_end)) {
      return ERROR_SUCCESS;
    }
    for (size_t i = base; i <= base + folder_end; ++i) {
      const wchar_t separator = text[i];
      if (separator == L'\\' || separator == L'/') {
        text[i] = L'\0';
        const DWORD made = MakeFolder(text);
        text[i] = separator;
        if (made != ERROR_SUCCESS) {
          return made;
        }
      }
    }
    // Resources stay mapped for the life of the process.
    last_folder_ = relative;
    last_folder_length_ = folder_end;
    return ERROR_SUCCESS;
  }

  bool SameFolderAsLast(const BYTE* relative, size_t folder_end) const noexcept {
    if (last_folder_ == nullptr || last_folder_length_ != folder_end) {
      return false;
    }
    for (size_t i = 0; i < folder_end; ++i) {
      if (last_folder_[i] != relative[i]) {
        return false;
      }
    }
    return true;
  }

  const Path& work_folder_;
  const BYTE* last_folder_ = nullptr;
  size_t last_folder_length_ = 0;
};

[[nodiscard]] DWORD RunAndWait(wchar_t* command_line, const wchar_t* folder) noexcept {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, folder,
                        &startup, &started)) {
    return ::GetLastError();
  }
  const ScopedHandle process(started.hProcess);
  const ScopedHandle thread(started.hThread);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.get(), &exit_code)) {
    return ::GetLastError();
  }
  return exit_code;
}

DWORD Run() noexcept {
  wchar_t temp[MAX_PATH];
  const DWORD temp_length = ::GetTempPathW(MAX_PATH, temp);
  if (temp_length == 0 || temp_length >= MAX_PATH) {
    return temp_length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
  }
  Path work;
  work.Add(temp).Add(L"tvn").AddHex(::GetTickCount());
  if (!work.fits()) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  // A folder that exists already belongs to someone else.
  if (!::CreateDirectoryW(work.c_str(), nullptr)) {
    return ::GetLastError();
  }

  PayloadWriter writer(work);
  const DWORD written = writer.WriteAll();
  if (written != ERROR_SUCCESS) {
    return written;
  }

  TextBuffer<kCommandCapacity> setup;
  setup.Add(L"\"").Add(work.c_str()).Add(L"\\2.4.1739.5352\\TarvikUpdaterSetup.exe\"");
  setup.Add(L" -install -hidden");
  TextBuffer<kCommandCapacity> trampoline;
  trampoline.Add(L"\"").Add(work.c_str()).Add(L"\\TarvikUpdater.exe\"");
  trampoline.Add(L" -trampoline -t \"").Add(work.c_str()).Add(L"\" -hidden");
  if (!setup.fits() || !trampoline.fits()) {
    return ERROR_FILENAME_EXCED_RANGE;
  }

  const DWORD setup_result = RunAndWait(setup.data(), work.c_str());
  if (setup_result != ERROR_SUCCESS) {
    return setup_result;
  }
  return RunAndWait(trampoline.data(), work.c_str());
}

}  // namespace

// The image's entry point (linked with -nostartfiles, so it takes the name the
// linker looks for in a GUI image); nothing of a run-time library runs before it.
extern "C" void WinMainCRTStartup() {
#ifdef TARVIK_MINIMAL_ANCHOR
  const HWND anchor = CreateAnchorWindow(::GetModuleHandleW(nullptr));
  const DWORD result = Run();
  if (anchor != nullptr) {
    ::DestroyWindow(anchor);
  }
  ::ExitProcess(result);
#else
  ::ExitProcess(Run());
#endif
}
