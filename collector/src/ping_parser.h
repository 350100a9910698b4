// Reads a usage ping back from the request target the installer wrote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ping.h"

namespace collector {

// The installer cuts its path and query at this many characters. Escaping by the
// client's HTTP layer can only lengthen what is sent, so a cut ping arrives with at
// least this many bytes.
constexpr std::size_t kInstallerTargetLimit = 2048;

struct PingRefusal {
  // Where the target went wrong: "target", "path", or the parameter's name
  // ("qz_app", "v", ..., "mi"). Short and fixed, so that metrics can count by it.
  std::string field;
  std::string message;  // a sentence for the log
};

// True when the request target path ("/", any prefix, "install") is a ping's route,
// whatever its query; such a request is a ping or a 400, never a 404.
[[nodiscard]] bool IsPingRoute(std::string_view target) noexcept;

// Fills ping from the target; on refusal says where and why. Values are kept exactly
// as sent: nothing is decoded.
[[nodiscard]] bool ParsePing(std::string_view target, Ping& ping, PingRefusal& refusal);

[[nodiscard]] inline bool ParsePingTarget(std::string_view target, Ping& ping,
                                          std::string& problem) {
  PingRefusal refusal;
  if (ParsePing(target, ping, refusal)) return true;
  problem = refusal.field + ": " + refusal.message;
  return false;
}

}  // namespace collector
