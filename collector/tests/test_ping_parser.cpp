// The parser against the targets the installer writes, and against everything else.
#include <doctest/doctest.h>

#include <optional>
#include <string>
#include <vector>

#include "ping_parser.h"

using collector::Event;
using collector::Ping;

namespace {

// The values one accepted target must parse to, in the order of the aggregate initializers below.
// An empty optional means the ping carried no such parameter. Language has no field because
// CheckPing requires it to be empty on every ping.
struct Expected {
  Event event;
  // prefix is the path before install without its leading slash: /beta/install gives beta/,
  // /a/b/install gives a/b/, and /install gives an empty string.
  std::string prefix, version, old_version, region, brand, user_id;
  // result is the ec code as an unsigned 32-bit number, so codes above 2147483647, such as
  // 2151809122, fit without turning negative.
  std::uint32_t result;
  bool automatic_update;
  int os;
  std::optional<std::string> error_info;
  // free_disk_mb and administrator both come from the fd and ia pair that follows einfo, so every
  // case sets both or neither.
  std::optional<std::int64_t> free_disk_mb;
  std::optional<bool> administrator;
  std::optional<std::string> machine_id;
  // truncated marks a target long enough to have been cut; every case in the first test expects
  // false.
  bool truncated;
};

// One named case: the request target as the collector receives it, and the ping it must yield.
struct Accepted {
  const char* name;
  std::string target;
  Expected expected;
};

// A user id sent as userid in several cases; the parser stores it exactly as written.
const std::string kUser = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
// A machine id sent as mi, which these cases send only with region cn.
const std::string kMachine = "cnrwUSq1RUWY-RZ2DHs0m9qzB_01a2b3c4d";

// Uses CHECK rather than REQUIRE, so one failing case reports every field that differs. language
// must be empty because any hl with a value is refused.
void CheckPing(const Ping& ping, const Expected& e) {
  CHECK(ping.event == e.event);
  CHECK(ping.path_prefix == e.prefix);
  CHECK(ping.version == e.version);
  CHECK(ping.old_version == e.old_version);
  CHECK(ping.language.empty());
  CHECK(ping.region == e.region);
  CHECK(ping.brand == e.brand);
  CHECK(ping.user_id == e.user_id);
  CHECK(ping.result == e.result);
  CHECK(ping.automatic_update == e.automatic_update);
  CHECK(ping.os == e.os);
  CHECK(ping.error_info == e.error_info);
  CHECK(ping.free_disk_mb == e.free_disk_mb);
  CHECK(ping.administrator == e.administrator);
  CHECK(ping.machine_id == e.machine_id);
  CHECK(ping.truncated == e.truncated);
}

}  // namespace

// Each target follows the installer's parameter order: qz_app, v, old_v, hl, gl, brand, userid,
// ec, an optional au, os, then optionally einfo with fd and ia, then mi when gl is cn. old_v,
// userid and einfo are free text that may contain & and =. The expected values show where the
// parser splits them: the later copy of a following key is the real one, and earlier copies stay
// inside the text.
TEST_CASE("every ping the installer writes is read back exactly as sent") {
  // Values the cases pin down: ec 4294967295 is the largest accepted code, and fd may be negative
  // (-5). Percent escapes, including %00 and broken ones, stay undecoded. Bytes that are not UTF-8
  // are kept. A path segment such as %zz becomes the prefix exactly as written.
  const std::vector<Accepted> cases = {
      {"start ping, no home_path",
       "/install?qz_app=TarvikUpdaterStart&v=2.4.1739.5352&old_v=2.3.1&hl=&gl=de&brand=&userid=" + kUser +
           "&ec=0&os=7",
       {Event::Start, "", "2.4.1739.5352", "2.3.1", "de", "", kUser, 0, false, 7, {}, {}, {}, {}, false}},
      {"plain ping with error details under home_path beta",
       "/beta/install?qz_app=TarvikUpdater&v=2.4.1739.5352&old_v=2.4.0.1_cur&hl=&gl=us&brand=QRST_9&userid=" +
           kUser + "&ec=2151809122&os=6&einfo=Setup failed: 0x80070005&fd=51234&ia=1",
       {Event::Plain, "beta/", "2.4.1739.5352", "2.4.0.1_cur", "us", "QRST_9", kUser, 2151809122u, false, 6,
        "Setup failed: 0x80070005", 51234, true, {}, false}},
      {"end ping of an automatic update under home_path a/b",
       "/a/b/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=&brand=ABCD&userid=&ec=1223&au=1&os=4"
       "&einfo=x&fd=0&ia=0",
       {Event::End, "a/b/", "2.4.1739.5352", "_cur", "", "ABCD", "", 1223, true, 4, "x", 0, false, {}, false}},
      {"region cn adds the machine id last",
       "/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=cn&brand=&userid=" + kUser +
           "&ec=0&os=7&mi=" + kMachine,
       {Event::End, "", "2.4.1739.5352", "_cur", "cn", "", kUser, 0, false, 7, {}, {}, {}, kMachine, false}},
      {"region cn with error details: mi after ia",
       "/install?qz_app=TarvikUpdater&v=1.0&old_v=_cur&hl=&gl=cn&brand=&userid=u&ec=5&os=1&einfo=E&fd=12&ia=1&mi=0",
       {Event::Plain, "", "1.0", "_cur", "cn", "", "u", 5, false, 1, "E", 12, true, "0", false}},
      {"service error event, largest result code",
       "/install?qz_app=TarvikUpdaterServiceErr&v=2.4.1739.5352&old_v=_cur&hl=&gl=tw&brand=&userid=u"
       "&ec=4294967295&os=5",
       {Event::ServiceErr, "", "2.4.1739.5352", "_cur", "tw", "", "u", 4294967295u, false, 5, {}, {}, {}, {}, false}},
      {"error text holding &, = and %, kept undecoded",
       "/install?qz_app=TarvikUpdaterEnd&v=1&old_v=_cur&hl=&gl=de&brand=&userid=u&ec=1&os=4"
       "&einfo=a&b=c%20d%zz%&x=&fd=10&ia=0",
       {Event::End, "", "1", "_cur", "de", "", "u", 1, false, 4, "a&b=c%20d%zz%&x=", 10, false, {}, false}},
      {"error text holding a whole fd/ia tail: the last one is the ping's",
       "/install?qz_app=TarvikUpdaterEnd&v=1&old_v=_cur&hl=&gl=de&brand=&userid=u&ec=1&os=4"
       "&einfo=retry&fd=1&ia=0 then&fd=5 left&fd=2&ia=1",
       {Event::End, "", "1", "_cur", "de", "", "u", 1, false, 4, "retry&fd=1&ia=0 then&fd=5 left", 2, true, {},
        false}},
      {"old_v and userid from the registry holding the keys that follow them",
       "/install?qz_app=TarvikUpdater&v=1&old_v=9&hl=x&gl=&hl=&gl=de&brand=B&userid=id&ec=zz&os=&ec=5&os=3",
       {Event::Plain, "", "1", "9&hl=x&gl=", "de", "B", "id&ec=zz&os=", 5, false, 3, {}, {}, {}, {}, false}},
      {"broken percent escapes and %00 are text",
       "/%zz/install?qz_app=TarvikUpdaterEnd&v=1&old_v=%&hl=&gl=de&brand=&userid=%G1%00&ec=1&os=4"
       "&einfo=%00%%&fd=-5&ia=1",
       {Event::End, "%zz/", "1", "%", "de", "", "%G1%00", 1, false, 4, "%00%%", -5, true, {}, false}},
      {"error text that is not UTF-8 is kept byte for byte",
       "/install?qz_app=TarvikUpdaterEnd&v=1&old_v=\xc3&hl=&gl=de&brand=&userid=\xff\xfe&ec=1&os=4"
       "&einfo=\xff\x80\xc3(&fd=1&ia=0",
       {Event::End, "", "1", "\xc3", "de", "", "\xff\xfe", 1, false, 4, "\xff\x80\xc3(", 1, false, {}, false}},
      {"SQL text in every free field",
       "/';DROP TABLE pings;--/install?qz_app=TarvikUpdaterEnd&v=1&old_v=');DELETE FROM pings;--&hl=&gl=de"
       "&brand=&userid=x' OR '1'='1&ec=1&os=4&einfo=\"; DROP TABLE schema_version; --&fd=1&ia=0",
       {Event::End, "';DROP TABLE pings;--/", "1", "');DELETE FROM pings;--", "de", "", "x' OR '1'='1", 1, false, 4,
        "\"; DROP TABLE schema_version; --", 1, false, {}, false}},
  };
  // All cases run inside one test case, so CAPTURE adds the case name to any failure message.
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    Ping ping;
    std::string problem;
    // REQUIRE ends the test case on a refused target and prints the parser's problem text, instead
    // of comparing an unfilled Ping field by field.
    REQUIRE_MESSAGE(collector::ParsePingTarget(c.target, ping, problem), problem);
    CheckPing(ping, c.expected);
  }
}

// A target of 2,048 characters or more that lacks a complete fd/ia tail is accepted with truncated
// set. Everything after einfo= goes into error_info, and fd and ia are left empty. At 2,047
// characters the same shape is refused.
TEST_CASE("a ping cut at 2,048 characters is kept and marked; a shorter one without its tail is refused") {
  // The fixed part of every target here; it ends at einfo=, so the padding lands in the error
  // text.
  const std::string head =
      "/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=_cur&hl=&gl=de&brand=ABCD&userid=" + kUser +
      "&ec=2147942402&os=4&einfo=";
  // Builds a target of exactly length characters ending in end, filling the gap with 'e'. length
  // must be at least head.size() + end.size(), or the size_t subtraction wraps.
  auto pad_to = [&head](std::size_t length, const std::string& end) {
    return head + std::string(length - head.size() - end.size(), 'e') + end;
  };
  struct Cut {
    const char* name;
    std::string target;
    bool accepted, truncated;
    std::string error_info_end;  // how the stored error text ends
    std::optional<std::int64_t> free_disk_mb;
  };
  // Traced: pad_to(2048, "&fd=12&ia=") ends with an ia key that has no value. The tail is
  // therefore incomplete, the whole remainder stays in error_info, and truncated is set. The same
  // tail with fd=7 and ia=1 at exactly 2,048 parses fully, and truncated stays false. The
  // 2,100-character target is treated like a cut one.
  const std::vector<Cut> cases = {
      {"cut inside the error text", pad_to(2048, "xyz"), true, true, "eexyz", {}},
      {"cut inside the fd/ia tail", pad_to(2048, "&fd=12&i"), true, true, "e&fd=12&i", {}},
      {"cut right after the tail's ia=", pad_to(2048, "&fd=12&ia="), true, true, "&fd=12&ia=", {}},
      {"exactly 2,048 with its whole tail", pad_to(2048, "&fd=7&ia=1"), true, false, "ee", 7},
      {"longer than 2,048 (escaped by the client) and cut", pad_to(2100, "%20%20"), true, true, "%20%20", {}},
      {"2,047 characters without the tail", pad_to(2047, "xyz"), false, false, "", {}},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    Ping ping;
    std::string problem;
    const bool accepted = collector::ParsePingTarget(c.target, ping, problem);
    REQUIRE(accepted == c.accepted);
    // A refused target has nothing more to check.
    if (!accepted) continue;
    CHECK(ping.truncated == c.truncated);
    REQUIRE(ping.error_info.has_value());
    // Guards the substr below, which would throw std::out_of_range if its start index passed the
    // end of the string.
    CHECK(ping.error_info->size() >= c.error_info_end.size());
    CHECK(ping.error_info->substr(ping.error_info->size() - c.error_info_end.size()) == c.error_info_end);
    CHECK(ping.free_disk_mb == c.free_disk_mb);
    // administrator comes from ia, which is filled only when the fd/ia tail parsed, so it tracks
    // free_disk_mb.
    CHECK(ping.administrator.has_value() == c.free_disk_mb.has_value());
    // ec stands before einfo, so the cut never reaches it.
    CHECK(ping.result == 2147942402u);
  }

  // The cut may fall right after "einfo=": the installer had text, none of it arrived.
  {
    // old_v is padded with 'v' instead of einfo, so the 2,048th character is the '=' of einfo= and
    // error_info arrives present but empty.
    const std::string start = "/install?qz_app=TarvikUpdaterEnd&v=2.4.1739.5352&old_v=";
    const std::string tail = "&hl=&gl=de&brand=&userid=u&ec=13&os=7&einfo=";
    const std::string target = start + std::string(2048 - start.size() - tail.size(), 'v') + tail;
    Ping ping;
    std::string problem;
    REQUIRE(collector::ParsePingTarget(target, ping, problem));
    CHECK(ping.truncated);
    REQUIRE(ping.error_info.has_value());
    // An empty error_info is accepted here only because the target was cut; the refusal test
    // rejects einfo= followed directly by &fd.
    CHECK(ping.error_info->empty());
    CHECK_FALSE(ping.free_disk_mb.has_value());
  }

  // Region cn at the cut length: the machine id, being last, may have been cut.
  const std::string cn = "/install?qz_app=TarvikUpdaterEnd&v=1&old_v=_cur&hl=&gl=cn&brand=&userid=u&ec=0&os=7&einfo=";
  // Here the fd/ia tail is whole and mi is present, yet the target still reaches 2,048 characters.
  // truncated is therefore set, and the machine id, which may have been shortened, is kept as it
  // arrived.
  const std::string tail = "&fd=3&ia=1&mi=cnrwUSq1";
  const std::string cut = cn + std::string(2048 - cn.size() - tail.size(), 'e') + tail;
  Ping ping;
  std::string problem;
  REQUIRE(collector::ParsePingTarget(cut, ping, problem));
  CHECK(ping.truncated);
  CHECK(ping.machine_id == std::optional<std::string>("cnrwUSq1"));
  CHECK(ping.free_disk_mb == std::optional<std::int64_t>(3));
}

// Each refusal names the field where the ordered parameter list broke. An unknown, repeated or
// misplaced key is reported as the parameter expected at that position, so a second qz_app names v
// and a second os names einfo. Raw control bytes name target, and a bad path names path.
TEST_CASE("anything the installer does not write is refused, naming where") {
  const std::string ok_head = "/install?qz_app=TarvikUpdaterEnd&v=1&old_v=_cur&hl=&gl=de&brand=B&userid=u";
  // field is the name PingRefusal::field must carry. The rules the cases pin down: v is non-empty
  // digits and dots, and hl must be empty. gl is letters only, and ten letters is too many. brand
  // rejects hyphens and percent signs. ec is plain decimal with no sign, leading zero or hex, and
  // at most 4294967295. au may only be 1, and os has one or two digits. einfo needs fd then ia,
  // with a numeric fd and ia of 0 or 1. mi is required, non-empty and last exactly when gl is cn.
  struct Refused {
    const char* name;
    std::string target;
    const char* field;
  };
  // The NUL case builds its string with an explicit length, because a literal passed on its own
  // would stop at the NUL; sizeof minus one drops the literal's terminator.
  const std::vector<Refused> cases = {
      {"raw NUL in the error text", ok_head + std::string("&ec=1&os=4&einfo=a\0b&fd=1&ia=0", sizeof "&ec=1&os=4&einfo=a\0b&fd=1&ia=0" - 1),
       "target"},
      {"raw line feed", ok_head + "&ec=1&os=4&einfo=a\nb&fd=1&ia=0", "target"},
      {"no leading slash", "install?qz_app=TarvikUpdater&v=1", "path"},
      {"no query", "/install", "path"},
      {"leaf glued to the prefix", "/betainstall?qz_app=TarvikUpdater&v=1", "path"},
      {"another leaf", "/installer?qz_app=TarvikUpdater&v=1", "path"},
      {"empty query", "/install?", "qz_app"},
      {"unknown event", "/install?qz_app=TarvikUpdaterX&v=1", "qz_app"},
      {"event in lower case", "/install?qz_app=tarvikupdater&v=1", "qz_app"},
      {"qz_app repeated", "/install?qz_app=TarvikUpdater&qz_app=TarvikUpdater&v=1", "v"},
      {"unknown parameter first", "/install?utm=1&qz_app=TarvikUpdater", "qz_app"},
      {"unknown parameter after qz_app", "/install?qz_app=TarvikUpdater&x=1&v=1", "v"},
      {"v repeated", "/install?qz_app=TarvikUpdater&v=1&v=2&old_v=_cur&hl=&gl=de&brand=&userid=u&ec=0&os=1", "old_v"},
      {"v with a letter", "/install?qz_app=TarvikUpdater&v=2.4a&old_v=", "v"},
      {"v empty", "/install?qz_app=TarvikUpdater&v=&old_v=", "v"},
      {"old_v missing", "/install?qz_app=TarvikUpdater&v=1&hl=&gl=de", "old_v"},
      {"hl missing", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&gl=de&brand=&userid=u&ec=0&os=1", "hl"},
      {"hl with a value", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=en&gl=de&brand=&userid=u&ec=0&os=1", "hl"},
      {"gl with a digit", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=d3&brand=&userid=u&ec=0&os=1", "gl"},
      {"gl of ten letters", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=abcdefghij&brand=&userid=u&ec=0&os=1",
       "gl"},
      {"brand with a hyphen", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=de&brand=AB-C&userid=u&ec=0&os=1",
       "brand"},
      {"brand percent-escaped", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=de&brand=A%20B&userid=u&ec=0&os=1",
       "brand"},
      {"unknown parameter after brand",
       "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=de&brand=B&lang=x&userid=u&ec=0&os=1", "userid"},
      {"out of order: userid before brand",
       "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=de&userid=u&brand=B&ec=0&os=1", "brand"},
      {"ec missing", ok_head + "&os=4", "ec"},
      {"ec overflows 32 bits", ok_head + "&ec=4294967296&os=4", "ec"},
      {"ec far past 64 bits", ok_head + "&ec=99999999999999999999999&os=4", "ec"},
      {"ec negative", ok_head + "&ec=-1&os=4", "ec"},
      {"ec with a leading zero", ok_head + "&ec=007&os=4", "ec"},
      {"ec empty", ok_head + "&ec=&os=4", "ec"},
      {"ec in hexadecimal", ok_head + "&ec=0x80070005&os=4", "ec"},
      {"au=0", ok_head + "&ec=1&au=0&os=4", "au"},
      {"au=true", ok_head + "&ec=1&au=true&os=4", "au"},
      // userid may hold anything, so "&os=4" joins it and os is then missing.
      {"os before ec", ok_head + "&os=4&ec=1", "os"},
      {"os missing", ok_head + "&ec=1", "os"},
      {"os empty", ok_head + "&ec=1&os=", "os"},
      {"os of three digits", ok_head + "&ec=1&os=100", "os"},
      {"os repeated", ok_head + "&ec=1&os=4&os=4", "einfo"},
      {"unknown parameter at the end", ok_head + "&ec=1&os=4&utm_source=x", "einfo"},
      {"fd without einfo", ok_head + "&ec=1&os=4&fd=1&ia=0", "einfo"},
      {"einfo without fd and ia", ok_head + "&ec=1&os=4&einfo=boom", "einfo"},
      {"einfo with fd but no ia", ok_head + "&ec=1&os=4&einfo=boom&fd=1", "einfo"},
      {"ia before fd", ok_head + "&ec=1&os=4&einfo=boom&ia=1&fd=1", "einfo"},
      {"ia of 2", ok_head + "&ec=1&os=4&einfo=boom&fd=1&ia=2", "einfo"},
      {"fd not a number", ok_head + "&ec=1&os=4&einfo=boom&fd=abc&ia=1", "einfo"},
      {"ia repeated", ok_head + "&ec=1&os=4&einfo=boom&fd=1&ia=0&ia=1", "einfo"},
      {"unknown parameter after ia", ok_head + "&ec=1&os=4&einfo=boom&fd=1&ia=0&z=1", "einfo"},
      {"empty einfo", ok_head + "&ec=1&os=4&einfo=&fd=1&ia=0", "einfo"},
      {"mi without region cn", ok_head + "&ec=1&os=4&mi=abc", "mi"},
      {"region cn without mi", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=cn&brand=&userid=u&ec=0&os=1",
       "mi"},
      {"unknown parameter after mi",
       "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=cn&brand=&userid=u&ec=0&os=1&mi=abc&z=1", "mi"},
      {"mi empty", "/install?qz_app=TarvikUpdater&v=1&old_v=_cur&hl=&gl=cn&brand=&userid=u&ec=0&os=1&mi=", "mi"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    Ping ping;
    collector::PingRefusal refusal;
    // ParsePing, unlike ParsePingTarget, returns the refusal as a field name plus a message, and
    // the message must not be empty.
    CHECK_FALSE(collector::ParsePing(c.target, ping, refusal));
    CHECK(refusal.field == std::string(c.field));
    CHECK_FALSE(refusal.message.empty());
  }
}

// IsPingRoute checks only the path shape, so it accepts /install with no query, which ParsePing
// refuses under path. The last segment must be exactly install with a slash before it: //install
// counts, while /install/ and /betainstall do not.
TEST_CASE("only /install and /PREFIX/install are the ping's route") {
  struct Route {
    const char* target;
    bool ping;
  };
  const std::vector<Route> cases = {
      {"/install?x", true},       {"/install", true},      {"/beta/install?q", true}, {"/a/b/install", true},
      {"//install?q", true},      {"/betainstall?q", false}, {"/install/?q", false},  {"/healthz", false},
      {"/?install", false},       {"install", false},        {"", false},             {"/instal", false},
  };
  for (const auto& c : cases) {
    const std::string target = c.target;
    CAPTURE(target);
    CHECK(collector::IsPingRoute(c.target) == c.ping);
  }
}
