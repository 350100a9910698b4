// Measures a usage ping against a bare WinHTTP GET of a URL of the same shape, both
// sent to the default statistics host on port 80 (the namespace's statistics server,
// see tools/in-netns). One mode per process, so that the first call of each pays its
// own one-time costs:
//
//   bench_ping ping [N]   N SendUsagePing calls (the first sets up the network)
//   bench_ping bare [N]   N bare GETs, each opening and closing its own session
//
// Prints "mode=... calls=... first=... median=..." (seconds; the median is of the
// calls after the first) for benchmarks/compare_pings.py. Exits non-zero when a
// call fails, so that no failed ping is ever timed as a fast one.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/installer_settings.h"
#include "common/scoped_handle.h"
#include "ping/ping_url.h"
#include "ping/usage_ping.h"

namespace {

constexpr wchar_t kCommandText[] = L"-install -extra brand=BENCH";

double SecondsSince(LARGE_INTEGER start) {
  LARGE_INTEGER now, frequency;
  ::QueryPerformanceCounter(&now);
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// The path and query a ping of this program carries, with fixed stand-ins for the
// facts the real ping reads from the machine: the server sees the same shape.
std::wstring PingPathAndQuery() {
  PingFacts facts;
  facts.event = PingEvent::End;
  facts.brand = FindBrand(kCommandText);
  facts.region = L"US";
  facts.user_id = L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  facts.os = 7;
  const std::wstring url = BuildPingUrl(ComposePingPathAndQuery(facts), StatsHost(), kPingPort);
  // BuildPingUrl puts the path right after "http://host:80".
  const size_t path = url.find(L'/', url.find(L"//") + 2);
  return path == std::wstring::npos ? L"/" : url.substr(path);
}

struct InternetHandleTraits {
  using value_type = HINTERNET;
  static HINTERNET Empty() noexcept { return nullptr; }
  static void Close(HINTERNET handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using ScopedInternetHandle = UniqueResource<InternetHandleTraits>;

// The plainest GET WinHTTP allows, every handle opened and closed for this call.
// Returns 0 for a 200 answer, else the failing call's error or the status code.
DWORD BareGet(const std::wstring& path) {
  const ScopedInternetHandle session(
      ::WinHttpOpen(L"bench_ping", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  if (!session) {
    return ::GetLastError();
  }
  const ScopedInternetHandle connection(::WinHttpConnect(session.get(), StatsHost(), kPingPort, 0));
  if (!connection) {
    return ::GetLastError();
  }
  const ScopedInternetHandle request(::WinHttpOpenRequest(
      connection.get(), L"GET", path.c_str(), nullptr, nullptr, nullptr, WINHTTP_FLAG_REFRESH));
  if (!request || !::WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    return ::GetLastError();
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        nullptr, &status, &size, nullptr);
  char buffer[512];
  DWORD read = 0;
  while (::WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) && read != 0) {
  }
  return status == 200 ? 0 : status;
}

double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fwprintf(stderr, L"usage: bench_ping ping|bare [CALLS]\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  const int calls = argc > 2 ? _wtoi(argv[2]) : 20;
  if ((mode != L"ping" && mode != L"bare") || calls < 2) {
    std::fwprintf(stderr, L"usage: bench_ping ping|bare [CALLS], CALLS at least 2\n");
    return 2;
  }
  const std::wstring path = PingPathAndQuery();
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    LARGE_INTEGER start;
    ::QueryPerformanceCounter(&start);
    // An HRESULT for a ping; an error or HTTP status for a bare GET; 0 when answered.
    unsigned long failure = 0;
    if (mode == L"ping") {
      const HRESULT hr = SendUsagePing(kCommandText, S_OK, false, L"", PingEvent::End);
      failure = SUCCEEDED(hr) ? 0 : static_cast<unsigned long>(hr);
    } else {
      failure = BareGet(path);
    }
    times.push_back(SecondsSince(start));
    if (failure != 0) {
      std::fwprintf(stderr, L"bench_ping: call %d of mode %ls failed (0x%08lx)\n", i + 1,
                    mode.c_str(), failure);
      return 4;
    }
  }
  double total = 0;
  for (const double t : times) {
    total += t;
  }
  std::wprintf(L"mode=%ls calls=%d first=%.4f median=%.4f total=%.4f\n", mode.c_str(), calls,
               times.front(), Median(std::vector<double>(times.begin() + 1, times.end())), total);
  return 0;
}
