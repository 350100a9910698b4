// The statistics collector's ping parser (collector/src/ping_parser.cpp) on any request
// target. Besides the sanitizers' findings, a target it takes must keep what the store
// relies on: nothing decoded (every value is bytes of the target), the checked fields in
// their alphabets, and the error text's companions present unless the ping was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ping_parser.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Only(const std::string& text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool VersionCharacter(char c) { return Digit(c) || c == '.'; }
bool BrandCharacter(char c) { return Digit(c) || Letter(c) || c == '_'; }

// The value of key exactly as it stands in the target.
bool Holds(std::string_view target, const std::string& key, const std::string& value) {
  return target.find(key + "=" + value) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  collector::Ping ping;
  collector::PingRefusal refusal;
  if (!collector::ParsePing(target, ping, refusal)) {
    Require(!refusal.field.empty());
    return 0;
  }
  for (char c : target) {
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  Require(!ping.version.empty() && Only(ping.version, VersionCharacter));
  Require(Only(ping.region, Letter));
  Require(Only(ping.brand, BrandCharacter));
  Require(ping.language.empty());
  Require(Holds(target, "&v", ping.version));
  Require(Holds(target, "&old_v", ping.old_version));
  Require(Holds(target, "&brand", ping.brand));
  Require(Holds(target, "&userid", ping.user_id));
  Require(Holds(target, "&ec", std::to_string(ping.result)));
  Require(Holds(target, "&os", std::to_string(ping.os)));
  Require(target.find("install?qz_app=") != std::string_view::npos);
  if (ping.error_info) {
    // The installer sends einfo only with text, but its cut may fall right after "einfo=".
    Require(ping.truncated || !ping.error_info->empty());
    Require(Holds(target, "&einfo", *ping.error_info));
    // Only a ping the installer cut may lack its free space and administrator flag.
    Require(ping.truncated || (ping.free_disk_mb && ping.administrator));
  } else {
    Require(!ping.free_disk_mb && !ping.administrator);
  }
  if (ping.machine_id) Require(Holds(target, "&mi", *ping.machine_id));
  if (ping.truncated) Require(size >= collector::kInstallerTargetLimit);
  return 0;
}
