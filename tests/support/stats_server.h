#pragma once

#include <string>
#include <vector>

// The statistics server that tools/in-netns starts with TARVIK_NETNS_STATS=1
// (tests/stats_server.py), reached through its control port. It listens on port
// 80 of 127.0.0.1, where the build's statistics host name resolves inside the
// namespace, and records every request line exactly as it came.
class StatsServer {
 public:
  // Fails the test when the server is not running (no control port exported);
  // sets the server to answer every request.
  StatsServer();

  // The recorded request lines, raw bytes, in arrival order.
  std::vector<std::string> Requests();
  // The Host header of each recorded request.
  std::vector<std::string> Hosts();
  // The User-Agent header of each recorded request.
  std::vector<std::string> UserAgents();
  void Clear();
  // "answer", "silent", "closed", "pair" or "hold-start" (see tests/stats_server.py).
  void SetMode(const std::string& mode);
  // The largest number of requests held unanswered at once in mode "pair" or
  // "hold-start".
  int MostHeld();
  // In mode "hold-start": the held start pings are answered this many seconds
  // from now.
  void ReleaseAfter(int seconds);
  // The request lines that arrived while a held request was still unanswered.
  std::vector<std::string> ArrivedWhileHeld();

 private:
  std::string Get(const std::string& path);
  int port_ = 0;
};

// "/install?..." of a request line "GET /install?... HTTP/1.1"; the whole line
// when it does not have that shape.
std::string RequestTarget(const std::string& request_line);
