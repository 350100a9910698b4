#include "tests/support/stats_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Splits on newline only. A final newline adds no empty line, but an empty line between two
// newlines is kept, so "a\n\nb" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

StatsServer::StatsServer() {
  char buffer[32] = {};
  REQUIRE_MESSAGE(::GetEnvironmentVariableA("TARVIK_STATS_CONTROL_PORT", buffer, 32) != 0,
                  "run through tools/in-netns with TARVIK_NETNS_STATS=1");
  // atoi gives 0 for text that is no number, which the next check rejects.
  port_ = std::atoi(buffer);
  REQUIRE(port_ > 0);
  WSADATA data;
  REQUIRE(::WSAStartup(MAKEWORD(2, 2), &data) == 0);
  // Whatever an earlier test that stopped half-way left set, each test starts
  // with a server that answers.
  SetMode("answer");
}

std::string StatsServer::Get(const std::string& path) {
  // A plain socket rather than the product's transport: the test must not depend
  // on the code it checks to read what that code sent.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  REQUIRE(s != INVALID_SOCKET);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  REQUIRE(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  REQUIRE(::send(s, request.data(), static_cast<int>(request.size()), 0) ==
          static_cast<int>(request.size()));
  std::string answer;
  char chunk[4096];
  // An HTTP/1.0 request without keep-alive, so the answer is read until recv returns 0 or an
  // error.
  for (;;) {
    const int got = ::recv(s, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      break;
    }
    answer.append(chunk, static_cast<size_t>(got));
  }
  ::closesocket(s);
  REQUIRE(answer.compare(0, 12, "HTTP/1.0 200") == 0);
  const size_t body = answer.find("\r\n\r\n");
  REQUIRE(body != std::string::npos);
  return answer.substr(body + 4);
}

std::vector<std::string> StatsServer::Requests() {
  return SplitLines(Get("/requests"));
}

std::vector<std::string> StatsServer::Hosts() {
  return SplitLines(Get("/hosts"));
}

std::vector<std::string> StatsServer::UserAgents() {
  return SplitLines(Get("/agents"));
}

void StatsServer::Clear() {
  Get("/clear");
}

void StatsServer::SetMode(const std::string& mode) {
  Get("/mode/" + mode);
}

int StatsServer::MostHeld() {
  return std::atoi(Get("/most-held").c_str());
}

void StatsServer::ReleaseAfter(int seconds) {
  Get("/release-after/" + std::to_string(seconds));
}

std::vector<std::string> StatsServer::ArrivedWhileHeld() {
  return SplitLines(Get("/arrived-while-held"));
}

// Example: "GET /install?x=1 HTTP/1.1" matches the 4-character prefix and the 9-character suffix,
// giving "/install?x=1". A line shorter than 13 characters, or with other ends, comes back whole.
std::string RequestTarget(const std::string& request_line) {
  constexpr char kPrefix[] = "GET ";
  constexpr char kSuffix[] = " HTTP/1.1";
  const size_t prefix = sizeof(kPrefix) - 1;
  const size_t suffix = sizeof(kSuffix) - 1;
  if (request_line.size() < prefix + suffix || request_line.compare(0, prefix, kPrefix) != 0 ||
      request_line.compare(request_line.size() - suffix, suffix, kSuffix) != 0) {
    return request_line;
  }
  return request_line.substr(prefix, request_line.size() - prefix - suffix);
}
