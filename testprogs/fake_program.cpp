// Stands in for the payload's setup and updater programs. Each start appends one
// line to TARVIK_FAKE_LOG (UTF-8): its file name, its working folder and its
// argument string exactly as received, separated by tabs. The first argument word
// (without its dash, upper-cased: INSTALL, TRAMPOLINE, CALL) picks what to do:
//   TARVIK_FAKE_DELAY_<WORD>  milliseconds to wait before exiting
//   TARVIK_FAKE_EXIT_<WORD>   exit code, decimal or 0x hexadecimal (default 0)
//   TARVIK_FAKE_ERROR_INFO    with INSTALL: text to leave as the setup program's
//                             error-info file at that path (UTF-16LE)
//   TARVIK_FAKE_AWAIT_START   with INSTALL: first wait (up to two minutes) until the
//                             statistics server of the test (control port in
//                             TARVIK_STATS_CONTROL_PORT) has received the start ping
//   TARVIK_FAKE_USERID        with INSTALL: write this text as the updater's
//                             "userid" value, as a real setup program may
//   TARVIK_FAKE_PAYLOAD       a payload folder: first of all, every file below it is
//                             compared with the file of the same path below the
//                             working folder, and one line goes to
//                             TARVIK_FAKE_PAYLOAD_LOG: the program's file name, a tab,
//                             and "whole" or the first path that is missing or differs
//                             (after "removed while checked: " when the working folder
//                             is gone within two seconds)
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

std::wstring Environment(const std::wstring& name) {
  wchar_t buffer[4096] = {};
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

// The argument string: what follows the program word and the one space after it.
std::wstring ArgumentString() {
  const wchar_t* text = ::GetCommandLineW();
  bool quoted = false;
  for (; *text != L'\0'; ++text) {
    if (*text == L'"') {
      quoted = !quoted;
    } else if (*text == L' ' && !quoted) {
      return std::wstring(text + 1);
    }
  }
  return std::wstring();
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) {
    return std::string();
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
  return out;
}

void AppendToFile(const std::wstring& path, const std::string& bytes) {
  // Several programs may log at once; retry while another holds the file.
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      ::CloseHandle(file);
      return;
    }
    ::Sleep(10);
  }
}

// What the statistics server's control port says it has recorded.
std::string RecordedRequests(u_short port) {
  std::string answer;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return answer;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const char request[] = "GET /requests HTTP/1.0\r\n\r\n";
    ::send(s, request, sizeof(request) - 1, 0);
    char chunk[4096];
    for (int got = 0; (got = ::recv(s, chunk, sizeof(chunk), 0)) > 0;) {
      answer.append(chunk, static_cast<size_t>(got));
    }
  }
  ::closesocket(s);
  return answer;
}

void AwaitStartPing() {
  const std::wstring port = Environment(L"TARVIK_STATS_CONTROL_PORT");
  WSADATA data;
  if (port.empty() || ::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return;
  }
  const auto port_number = static_cast<u_short>(std::wcstoul(port.c_str(), nullptr, 10));
  for (int attempt = 0; attempt < 1200; ++attempt) {
    if (RecordedRequests(port_number).find("qz_app=TarvikUpdaterStart") != std::string::npos) {
      break;
    }
    ::Sleep(100);
  }
  ::WSACleanup();
}

void WriteUserId(const std::wstring& user_id) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarvik\\Tarvik Updater", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    ::RegSetValueExW(key, L"userid", 0, REG_SZ, reinterpret_cast<const BYTE*>(user_id.c_str()),
                     static_cast<DWORD>((user_id.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
}

bool ReadWhole(const std::wstring& path, std::string* bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  bytes->clear();
  char chunk[65536];
  DWORD got = 0;
  bool read = true;
  while ((read = ::ReadFile(file, chunk, sizeof(chunk), &got, nullptr) != FALSE) && got > 0) {
    bytes->append(chunk, got);
  }
  ::CloseHandle(file);
  return read;
}

// The first relative path below payload whose file is missing or different below
// folder; empty when every file is there, whole.
std::wstring FirstDifference(const std::wstring& payload, const std::wstring& folder,
                             const std::wstring& relative) {
  WIN32_FIND_DATAW data;
  const std::wstring base = relative.empty() ? payload : payload + L"\\" + relative;
  HANDLE find = ::FindFirstFileW((base + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    return relative.empty() ? L"(payload folder unreadable)" : relative;
  }
  std::wstring difference;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      difference = FirstDifference(payload, folder, path);
      continue;
    }
    std::string expected;
    std::string found;
    if (!ReadWhole(payload + L"\\" + path, &expected) ||
        !ReadWhole(folder + L"\\" + path, &found) || expected != found) {
      difference = path;
    }
  } while (difference.empty() && ::FindNextFileW(find, &data));
  ::FindClose(find);
  return difference;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  const std::wstring arguments = ArgumentString();
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const wchar_t* name = std::wcsrchr(module, L'\\');
  name = name != nullptr ? name + 1 : module;
  wchar_t folder[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, folder);

  std::wstring word = arguments.substr(0, arguments.find(L' '));
  if (!word.empty() && word[0] == L'-') {
    word.erase(0, 1);
  }
  for (wchar_t& c : word) {
    c = static_cast<wchar_t>(std::towupper(c));
  }

  const std::wstring payload = Environment(L"TARVIK_FAKE_PAYLOAD");
  const std::wstring payload_log = Environment(L"TARVIK_FAKE_PAYLOAD_LOG");
  if (!payload.empty() && !payload_log.empty()) {
    std::wstring difference = FirstDifference(payload, folder, L"");
    // A run that gave up waiting for this program removes the work folder under it;
    // what the check then misses was there when the program started.
    if (!difference.empty()) {
      for (int wait = 0; wait < 20; ++wait) {
        if (::GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) {
          difference = L"removed while checked: " + difference;
          break;
        }
        ::Sleep(100);
      }
    }
    AppendToFile(payload_log,
                 Utf8(std::wstring(name) + L"\t" + (difference.empty() ? L"whole" : difference)) +
                     "\n");
  }
  const std::wstring log = Environment(L"TARVIK_FAKE_LOG");
  if (!log.empty()) {
    AppendToFile(log, Utf8(std::wstring(name) + L"\t" + folder + L"\t" + arguments) + "\n");
  }
  if (word == L"INSTALL" && !Environment(L"TARVIK_FAKE_AWAIT_START").empty()) {
    AwaitStartPing();
  }
  const std::wstring user_id = Environment(L"TARVIK_FAKE_USERID");
  if (word == L"INSTALL" && !user_id.empty()) {
    WriteUserId(user_id);
  }
  const std::wstring error_info = Environment(L"TARVIK_FAKE_ERROR_INFO");
  if (word == L"INSTALL" && !error_info.empty()) {
    const std::wstring text = Environment(L"TARVIK_FAKE_ERROR_TEXT");
    HANDLE file = ::CreateFileW(error_info.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
                  nullptr);
      ::CloseHandle(file);
    }
  }
  const std::wstring delay = Environment(L"TARVIK_FAKE_DELAY_" + word);
  if (!delay.empty()) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(delay.c_str(), nullptr, 0)));
  }
  const std::wstring exit_code = Environment(L"TARVIK_FAKE_EXIT_" + word);
  const UINT code =
      exit_code.empty() ? 0u : static_cast<UINT>(std::wcstoul(exit_code.c_str(), nullptr, 0));
  ::ExitProcess(code);
}
