// Measures the transport against a bare WinHTTP read loop on loopback. One mode per
// process, so that each process's peak memory belongs to one kind of transfer:
//
//   bench_transport bare|request FILE_MB   download /bytes/<size> to a file
//   bench_transport driver|bare-small      one small GET (through the driver with
//                                          three configurations, or bare), 20 times
//
// Prints "mode=... bytes=... seconds=... peak_kb=..." for tools/run-benchmark.
#include <windows.h>
#include <psapi.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/network_context.h"
#include "net/proxy_configuration.h"
#include "net/request_driver.h"
#include "net/simple_request.h"

namespace {

// Reads the loopback server's port from TARVIK_HTTP_PORT; when the variable is unset the zeroed
// buffer gives an empty string, which wmain rejects with the usage message.
std::wstring Port() {
  wchar_t port[16] = {};
  ::GetEnvironmentVariableW(L"TARVIK_HTTP_PORT", port, 16);
  return port;
}

double Seconds(LARGE_INTEGER start) {
  LARGE_INTEGER now, frequency;
  ::QueryPerformanceCounter(&now);
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// Reports PeakPagefileUsage, the peak of the process's private committed memory, in kilobytes;
// since one process runs one mode, the figure covers that mode plus start-up.
SIZE_T PeakKilobytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PeakPagefileUsage / 1024;
}

// The plainest loop WinHTTP allows: what the stack itself can do here.
unsigned long long BareDownload(const std::wstring& path, const wchar_t* file_name) {
  // Every handle is opened for this one call and closed at the end, so each of bare-small's 20
  // calls pays for its own session and connection.
  HINTERNET session = ::WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection =
      ::WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(_wtoi(Port().c_str())), 0);
  HINTERNET request = ::WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, nullptr,
                                           nullptr, WINHTTP_FLAG_REFRESH);
  unsigned long long total = 0;
  HANDLE file = file_name != nullptr ? ::CreateFileW(file_name, GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                                     : INVALID_HANDLE_VALUE;
  if (::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
      ::WinHttpReceiveResponse(request, nullptr)) {
    std::vector<char> buffer;
    for (;;) {
      DWORD available = 0;
      ::WinHttpQueryDataAvailable(request, &available);
      // One byte beyond what is reported, so ReadData is never handed a zero-sized buffer: 8192
      // available gives 8193 bytes, and 0 gives 1, after which a read of 0 ends the loop.
      buffer.resize(available + 1);
      DWORD read = 0;
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read) ||
          read == 0) {
        break;
      }
      // Counted whether or not a file is open, so bare-small still reports the bytes it received.
      total += read;
      DWORD written = 0;
      if (file != INVALID_HANDLE_VALUE) {
        ::WriteFile(file, buffer.data(), read, &written, nullptr);
      }
    }
  }
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
  }
  ::WinHttpCloseHandle(request);
  ::WinHttpCloseHandle(connection);
  ::WinHttpCloseHandle(session);
  return total;
}

// Proxy detector that reports a fixed configuration: its source name as given and, for "named"
// only, a loopback proxy, with an empty proxy for any other source. The source pointer is kept,
// not copied, so it must outlive the detector, as the literals in wmain do.
class DirectDetector final : public velmo::ProxyDetectorInterface {
 public:
  explicit DirectDetector(const wchar_t* source) : source_(source) {}
  HRESULT Detect(velmo::ProxyConfiguration* configuration) noexcept override {
    configuration->source = source_;
    configuration->proxy = source_ == std::wstring(L"named") ? L"127.0.0.1:9" : L"";
    return S_OK;
  }

 private:
  const wchar_t* source_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || Port().empty()) {
    std::fwprintf(stderr, L"usage: bench_transport MODE [MB] (with TARVIK_HTTP_PORT set)\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  // A missing size gives 0 and the path "/bytes/0"; 64 gives "/bytes/67108864".
  const unsigned long long megabytes = argc > 2 ? std::wcstoull(argv[2], nullptr, 10) : 0;
  const std::wstring big_path = L"/bytes/" + std::to_wstring(megabytes * 1024 * 1024);
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // Named by process id so that benchmark processes running side by side write distinct files.
  const std::wstring file =
      std::wstring(temp) + L"tv-bench-" + std::to_wstring(::GetCurrentProcessId());

  // The clock starts after argument and path setup but before any client initialisation, so the
  // request and driver modes include it in their time.
  LARGE_INTEGER start;
  ::QueryPerformanceCounter(&start);
  unsigned long long bytes = 0;
  if (mode == L"bare") {
    bytes = BareDownload(big_path, file.c_str());
  } else if (mode == L"request") {
    std::unique_ptr<velmo::HttpClient> client(velmo::CreateHttpClient());
    HINTERNET session = nullptr;
    if (FAILED(client->Initialize()) ||
        FAILED(client->Open(nullptr, 1, nullptr, nullptr, &session))) {
      return 3;
    }
    velmo::SimpleRequest request;
    request.set_session_handle(session);
    request.set_url(L"http://127.0.0.1:" + Port() + big_path);
    request.set_filename(file);
    if (FAILED(request.Send())) {
      return 4;
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
    // The size of the written file, its high and low halves joined, since the request hands no
    // byte count back here.
    bytes = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    client->Close(session);
  } else if (mode == L"bare-small") {
    for (int i = 0; i < 20; ++i) {
      bytes += BareDownload(L"/bytes/1024", nullptr);
    }
  } else if (mode == L"driver") {
    std::unique_ptr<velmo::HttpClient> client(velmo::CreateHttpClient());
    HINTERNET session = nullptr;
    if (FAILED(client->Initialize()) ||
        FAILED(client->Open(nullptr, 1, nullptr, nullptr, &session))) {
      return 3;
    }
    // Three configurations: two detectors and the automatic one the driver adds.
    velmo::NetworkContext context;
    context.AddDetector(std::make_unique<DirectDetector>(L"first"));
    context.AddDetector(std::make_unique<DirectDetector>(L"named"));
    for (int i = 0; i < 20; ++i) {
      // A new driver for each call, while the context and its two detectors live across all 20
      // calls.
      velmo::RequestDriver driver(session, nullptr, &context);
      driver.AddHttpRequest(std::make_unique<velmo::SimpleRequest>());
      std::vector<BYTE> response;
      if (FAILED(driver.Get(L"http://127.0.0.1:" + Port() + L"/bytes/1024", &response))) {
        return 4;
      }
      bytes += response.size();
    }
    client->Close(session);
  } else {
    return 2;
  }
  // Taken before the temporary file is deleted, so the delete is not timed.
  const double seconds = Seconds(start);
  ::DeleteFileW(file.c_str());
  std::wprintf(L"mode=%ls bytes=%llu seconds=%.3f peak_kb=%lu\n", mode.c_str(), bytes, seconds,
               static_cast<unsigned long>(PeakKilobytes()));
  return 0;
}
