/*
 * Checks an installer ping's request target and splits it into a Ping. The parameters must come in
 * the installer's order (kOrder), each value in its expected shape, and the first problem fills
 * PingRefusal with a field and a message. ParsePing walks the query left to right with Expect and
 * TakeValue. Because old_v, userid and einfo are free text that may hold "&" and "=", it tries
 * each candidate delimiter ("&hl=", "&ec=", then "&fd=" from the end) and takes the first at which
 * the fixed keys after it parse fully. The result is built in a local Ping and moved out only on
 * success, so the caller's ping is untouched on refusal.
 */
#include "ping_parser.h"

#include <array>
#include <cstdint>
#include <limits>

namespace collector {

namespace {

constexpr std::string_view kLeaf = "install";

// Every parameter the installer writes, in the order it writes them.
constexpr std::array<std::string_view, 13> kOrder = {
    "qz_app", "v", "old_v", "hl", "gl", "brand", "userid", "ec", "au", "os", "einfo", "fd", "ia"};

// Always returns false, so a check can end with "return Fail(...)".
bool Fail(PingRefusal& refusal, std::string_view field, std::string message) {
  refusal.field = std::string(field);
  refusal.message = std::move(message);
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only: any byte of 0x80 and above, and "%" from an escape, fails these character
// checks.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBrandChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
// The machine id is a base64url digest followed by a hexadecimal volume serial.
bool IsMachineIdChar(char c) { return IsBrandChar(c) || c == '-'; }

template <typename Predicate>
bool AllOf(std::string_view text, Predicate predicate) {
  for (char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A decimal as printf's %u writes it: digits only, no sign, no leading zero.
bool ParseCanonicalUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  // At most 20 digits, the length of the largest 64-bit value. A longer string cannot fit, and
  // this bounds the loop before the overflow test.
  if (text.empty() || text.size() > 20 || !AllOf(text, IsDigit)) return false;
  // "0" alone is accepted, but "07" is refused because %u never writes a leading zero.
  if (text.size() > 1 && text[0] == '0') return false;
  std::uint64_t result = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests result * 10 + digit > max without overflowing. With max 99: "99" gives 9 > (99 -
    // 9) / 10 = 9, which is false, so it is kept. "100" reaches result 10 with digit 0, and 10 >
    // 99 / 10 = 9, so it is refused.
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// The value of the parameter at the front of text ("&name=value..."), up to the next
// "&" or the end; rest is what follows it.
std::string_view TakeValue(std::string_view text, std::string_view& rest) {
  const auto end = text.find('&');
  const auto value = text.substr(0, end);
  // rest keeps its leading "&" (or is empty), ready for the next Expect. For example,
  // "1.2&old_v=x" gives the value "1.2" and the rest "&old_v=x".
  rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return value;
}

// Explains why text does not begin with "&name=": missing, repeated, out of order or
// unknown, by the name that stands there instead.
bool FailExpected(PingRefusal& refusal, std::string_view name, std::string_view text) {
  // text is either empty or starts with "&" and the name that stands in the expected one's place.
  if (text.empty()) return Fail(refusal, name, "missing: the ping ends before " + std::string(name));
  std::string_view found = text;
  if (found.front() == '&') found.remove_prefix(1);
  // Takes the name alone, up to its "=" or the next "&". A "&=" yields an empty name, which is
  // reported as unknown.
  found = found.substr(0, found.find_first_of("=&"));
  // kOrder.size() means "not among the known names".
  std::size_t expected_at = kOrder.size(), found_at = kOrder.size();
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == name) expected_at = i;
    if (kOrder[i] == found) found_at = i;
  }
  // At most 40 characters of the stray name go into the message.
  const std::string shown(found.substr(0, 40));
  // "mi" is not in kOrder but is a real parameter, so finding it is reported as a missing key, not
  // an unknown one.
  if (found_at == kOrder.size() && found != "mi") {
    return Fail(refusal, name, "unknown parameter \"" + shown + "\" where " + std::string(name) + " belongs");
  }
  // A known name from earlier in kOrder has already had its turn. For example, "v" found where
  // "gl" is expected is repeated or out of order. A later name means the expected one was skipped.
  if (found_at < expected_at) {
    return Fail(refusal, name, "parameter \"" + shown + "\" repeated or out of order; " + std::string(name) + " expected");
  }
  return Fail(refusal, name, "missing: \"" + shown + "\" came where " + std::string(name) + " belongs");
}

bool Expect(std::string_view& text, std::string_view name, PingRefusal& refusal) {
  // The key includes both "&" and "=", so "&hlx=" or a bare "&hl" does not match "hl".
  const std::string key = "&" + std::string(name) + "=";
  if (!StartsWith(text, key)) return FailExpected(refusal, name, text);
  text.remove_prefix(key.size());
  return true;
}

// These fields are views into the target, valid only while it lives.
struct AfterOldVersion {  // "&hl=&gl=GL&brand=BRAND&userid=", read at one candidate "&hl="
  std::string_view region, brand, rest;
};

bool ReadAfterOldVersion(std::string_view text, AfterOldVersion& out, PingRefusal& refusal) {
  if (!Expect(text, "hl", refusal)) return false;
  std::string_view rest;
  const auto language = TakeValue(text, rest);
  if (!language.empty()) return Fail(refusal, "hl", "the installer always sends hl empty");
  text = rest;
  if (!Expect(text, "gl", refusal)) return false;
  out.region = TakeValue(text, rest);
  // An empty region passes, since both checks allow it.
  if (out.region.size() > 9 || !AllOf(out.region, IsLetter)) {
    return Fail(refusal, "gl", "a region code is at most 9 letters");
  }
  text = rest;
  if (!Expect(text, "brand", refusal)) return false;
  out.brand = TakeValue(text, rest);
  // An empty brand is allowed.
  if (!AllOf(out.brand, IsBrandChar)) {
    return Fail(refusal, "brand", "a brand holds only letters, digits and \"_\"");
  }
  text = rest;
  if (!Expect(text, "userid", refusal)) return false;
  // rest starts at userid's value. Where that value ends is decided by ParsePing's "&ec=" search.
  out.rest = text;
  return true;
}

struct AfterUserId {  // "&ec=N[&au=1]&os=N", read at one candidate "&ec="
  std::uint32_t result = 0;
  bool automatic_update = false;
  int os = 0;
  std::string_view rest;
};

bool ReadAfterUserId(std::string_view text, AfterUserId& out, PingRefusal& refusal) {
  if (!Expect(text, "ec", refusal)) return false;
  std::string_view rest;
  std::uint64_t number = 0;
  // Anything above 4294967295 fails the overflow test in ParseCanonicalUnsigned and is refused
  // here.
  if (!ParseCanonicalUnsigned(TakeValue(text, rest), std::numeric_limits<std::uint32_t>::max(), number)) {
    return Fail(refusal, "ec", "the result code is a decimal from 0 to 4294967295");
  }
  out.result = static_cast<std::uint32_t>(number);
  text = rest;
  // au is optional, and when present its value must be exactly "1".
  if (StartsWith(text, "&au=")) {
    text.remove_prefix(4);
    if (TakeValue(text, rest) != "1") return Fail(refusal, "au", "au is sent only as au=1");
    out.automatic_update = true;
    text = rest;
  }
  if (!Expect(text, "os", refusal)) return false;
  // Accepts any os from 0 to 99.
  if (!ParseCanonicalUnsigned(TakeValue(text, rest), 99, number)) {
    return Fail(refusal, "os", "the OS code is a decimal from 0 to 99");
  }
  out.os = static_cast<int>(number);
  // After os only einfo, mi or the end may follow. Anything else refuses this "&ec=" candidate,
  // and ParsePing moves on to the next one.
  if (!rest.empty() && !StartsWith(rest, "&einfo=") && !StartsWith(rest, "&mi=")) {
    return FailExpected(refusal, "einfo", rest);
  }
  out.rest = rest;
  return true;
}

struct ErrorTail {  // "&fd=N&ia=0|1[&mi=ID]" to the end
  std::int64_t free_disk_mb = 0;
  bool administrator = false;
  std::optional<std::string_view> machine_id;
};

// Reports only success or failure: ParsePing tries several "&fd=" positions and gives one general
// message if none fits.
bool ReadErrorTail(std::string_view text, ErrorTail& out) {
  if (!StartsWith(text, "&fd=")) return false;
  text.remove_prefix(4);
  std::string_view rest;
  auto digits = TakeValue(text, rest);
  // %d of the low 32 bits: a negative number is possible past 2 PB free.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::uint64_t number = 0;
  // The magnitude limits are those of a signed 32-bit number, -2147483648 to 2147483647.
  const std::uint64_t max = negative ? 2147483648ULL : 2147483647ULL;
  // "-0" is refused, and a lone "-" leaves no digits, so it fails too.
  if (!ParseCanonicalUnsigned(digits, max, number) || (negative && number == 0)) return false;
  out.free_disk_mb = negative ? -static_cast<std::int64_t>(number) : static_cast<std::int64_t>(number);
  text = rest;
  if (!StartsWith(text, "&ia=")) return false;
  text.remove_prefix(4);
  const auto admin = TakeValue(text, rest);
  if (admin != "0" && admin != "1") return false;
  out.administrator = admin == "1";
  // mi is optional here. Whether it had to be present is checked against gl after parsing.
  if (rest.empty()) return true;
  if (!StartsWith(rest, "&mi=")) return false;
  // mi runs to the end of the target, so nothing may follow it.
  out.machine_id = rest.substr(4);
  return AllOf(*out.machine_id, IsMachineIdChar);
}

}  // namespace

// "/install" and "/a/b/install" match. "/reinstall" does not, because the byte before "install"
// must be the leading "/" or another "/".
bool IsPingRoute(std::string_view target) noexcept {
  const auto path = target.substr(0, target.find('?'));
  if (path.size() < kLeaf.size() + 1 || path.front() != '/') return false;
  if (path.substr(path.size() - kLeaf.size()) != kLeaf) return false;
  return path.size() == kLeaf.size() + 1 || path[path.size() - kLeaf.size() - 1] == '/';
}

bool ParsePing(std::string_view target, Ping& ping, PingRefusal& refusal) {
  // The whole target, query included, is checked for control bytes before anything else, and the
  // first one is reported with its offset.
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto byte = static_cast<unsigned char>(target[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return Fail(refusal, "target", "control byte " + std::to_string(byte) + " at offset " + std::to_string(i));
    }
  }
  if (!IsPingRoute(target)) return Fail(refusal, "path", "the path must be /[PREFIX/]install");
  const auto question = target.find('?');
  if (question == std::string_view::npos) return Fail(refusal, "path", "the ping has no query");
  Ping parsed;
  // The prefix runs from after the leading "/" to just before "install". For "/a/install?..." the
  // question mark is at 10, giving substr(1, 2) = "a/". For "/install?" it is empty.
  parsed.path_prefix = std::string(target.substr(1, question - 1 - kLeaf.size()));
  std::string_view text = target.substr(question + 1);

  // qz_app must open the query. The "&" is prepended so that FailExpected can read the stray name
  // the same way it does for later keys.
  if (!StartsWith(text, "qz_app=")) return FailExpected(refusal, "qz_app", "&" + std::string(text.substr(0, 40)));
  text.remove_prefix(7);
  std::string_view rest;
  const auto app = TakeValue(text, rest);
  if (app == "TarvikUpdater") {
    parsed.event = Event::Plain;
  } else if (app == "TarvikUpdaterStart") {
    parsed.event = Event::Start;
  } else if (app == "TarvikUpdaterEnd") {
    parsed.event = Event::End;
  } else if (app == "TarvikUpdaterServiceErr") {
    parsed.event = Event::ServiceErr;
  } else {
    return Fail(refusal, "qz_app", "unknown event name");
  }
  text = rest;
  if (!Expect(text, "v", refusal)) return false;
  const auto version = TakeValue(text, rest);
  // The version must be non-empty and hold only digits and dots.
  if (version.empty() || !AllOf(version, [](char c) { return IsDigit(c) || c == '.'; })) {
    return Fail(refusal, "v", "the version holds only digits and dots");
  }
  parsed.version = std::string(version);
  text = rest;
  if (!Expect(text, "old_v", refusal)) return false;

  // old_v comes from the registry and may hold "&" and "=": it ends at the first
  // "&hl=" after which the fixed keys follow as the installer writes them.
  std::optional<PingRefusal> first_problem;
  AfterOldVersion middle;
  bool found = false;
  // The first "&hl=" whose fixed keys all parse ends old_v. For "old_v=a&hl=b&hl=&gl=US...", the
  // first candidate fails because hl is not empty, and the second succeeds, so old_v is "a&hl=b".
  for (auto at = text.find("&hl="); at != std::string_view::npos; at = text.find("&hl=", at + 1)) {
    PingRefusal problem;
    if (ReadAfterOldVersion(text.substr(at), middle, problem)) {
      parsed.old_version = std::string(text.substr(0, at));
      found = true;
      break;
    }
    // Only the first candidate's problem is kept; it is the one reported if no candidate succeeds.
    if (!first_problem) first_problem = problem;
  }
  if (!found) {
    if (first_problem) return Fail(refusal, first_problem->field, first_problem->message);
    return Fail(refusal, "hl", "missing: no \"&hl=\" after old_v");
  }
  parsed.region = std::string(middle.region);
  parsed.brand = std::string(middle.brand);

  // userid, from the registry too, ends at the first "&ec=" that the fixed keys follow.
  text = middle.rest;
  first_problem.reset();
  AfterUserId numbers;
  found = false;
  // Same search as for old_v: the first "&ec=" after which ec, au, os and a valid follower all
  // parse ends userid.
  for (auto at = text.find("&ec="); at != std::string_view::npos; at = text.find("&ec=", at + 1)) {
    PingRefusal problem;
    if (ReadAfterUserId(text.substr(at), numbers, problem)) {
      parsed.user_id = std::string(text.substr(0, at));
      found = true;
      break;
    }
    if (!first_problem) first_problem = problem;
  }
  if (!found) {
    if (first_problem) return Fail(refusal, first_problem->field, first_problem->message);
    return Fail(refusal, "ec", "missing: no \"&ec=\" after userid");
  }
  parsed.result = numbers.result;
  parsed.automatic_update = numbers.automatic_update;
  parsed.os = numbers.os;
  text = numbers.rest;

  // Only a target this long can have been cut by the installer, which relaxes the tail checks
  // below.
  const bool may_be_cut = target.size() >= kInstallerTargetLimit;
  if (StartsWith(text, "&einfo=")) {
    text.remove_prefix(7);
    // The error text may hold anything, "&fd=" included: it runs to the last "&fd="
    // after which the rest is exactly the tail the installer appends.
    bool tail_found = false;
    // Searches from the last "&fd=" backwards, so error text containing "&fd=" stays in einfo. The
    // at == 0 test ends the loop instead of computing at - 1 below zero.
    for (auto at = text.rfind("&fd="); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : text.rfind("&fd=", at - 1)) {
      ErrorTail tail;
      if (ReadErrorTail(text.substr(at), tail)) {
        parsed.error_info = std::string(text.substr(0, at));
        parsed.free_disk_mb = tail.free_disk_mb;
        parsed.administrator = tail.administrator;
        if (tail.machine_id) parsed.machine_id = std::string(*tail.machine_id);
        tail_found = true;
        break;
      }
    }
    // Without a valid tail the ping is kept only if it may have been cut. Then everything after
    // "einfo=" becomes the error text and the ping is marked truncated.
    if (!tail_found) {
      if (!may_be_cut) {
        return Fail(refusal, "einfo", "the error text must be followed by &fd=N&ia=0|1 (and &mi= for gl=cn)");
      }
      parsed.error_info = std::string(text);
      parsed.truncated = true;
    } else if (parsed.error_info->empty()) {
      return Fail(refusal, "einfo", "the installer sends einfo only with text");
    }
  } else if (StartsWith(text, "&mi=")) {
    text.remove_prefix(4);
    if (!AllOf(text, IsMachineIdChar)) {
      return Fail(refusal, "mi", "the machine id holds only letters, digits, \"-\" and \"_\"");
    }
    parsed.machine_id = std::string(text);
  }
  if (parsed.machine_id) {
    // Nothing marks the end of the last value, so at the cut length it may be short.
    if (may_be_cut) parsed.truncated = true;
    // An empty mi is accepted only in a truncated ping.
    if (parsed.machine_id->empty() && !parsed.truncated) {
      return Fail(refusal, "mi", "the machine id is never empty");
    }
  }
  // A complete ping carries mi exactly when its region is "cn". A truncated ping skips this check,
  // since the cut may have removed mi.
  if (!parsed.truncated && (parsed.region == "cn") != parsed.machine_id.has_value()) {
    return Fail(refusal, "mi", "mi is sent exactly when gl is \"cn\"");
  }
  // The caller's ping is written only here, after every check has passed.
  ping = std::move(parsed);
  return true;
}

}  // namespace collector
