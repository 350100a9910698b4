// One usage ping as the installer sends it, read back from its request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace collector {

// The ping's kind, from its qz_app. The installer sends any unknown kind as Plain's
// name, so only these four names exist on the wire.
enum class Event : int { Plain = 0, Start = 1, End = 2, ServiceErr = 3 };

const char* EventName(Event event) noexcept;  // "Plain", "Start", "End", "ServiceErr"

struct Ping {
  Event event = Event::Plain;
  // What stood between the leading "/" and "install" (the registry's home_path and
  // its "/"), as sent; empty for "/install?".
  std::string path_prefix;
  std::string version;      // v
  std::string old_version;  // old_v
  std::string language;     // hl: always sent empty by today's installer
  std::string region;       // gl
  std::string brand;
  std::string user_id;      // userid
  std::uint32_t result = 0;  // ec, the run's exit code as an unsigned 32-bit number
  bool automatic_update = false;  // au=1
  int os = 0;                     // os, 1 to 7
  // einfo, fd and ia come together, after a failure the setup program explained.
  std::optional<std::string> error_info;  // exactly the bytes sent, not decoded
  std::optional<std::int64_t> free_disk_mb;
  std::optional<bool> administrator;
  std::optional<std::string> machine_id;  // mi, only for the region "cn"
  // The installer cuts a path and query longer than 2,048 characters; such a ping is
  // kept with what arrived of its error text, and marked.
  bool truncated = false;
  // Set by the server, not parsed.
  std::int64_t received_unix_ms = 0;
  std::optional<std::string> client_address;  // only with --keep-address
};

}  // namespace collector
