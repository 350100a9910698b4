#include <cwchar>
#include <string>
#include <vector>

#include "net/firefox_prefs_patterns.h"
#include "net/pattern_matcher.h"
#include "tests/support/test_support.h"

using velmo::AtlRE;
using velmo::MatchCapture;

namespace {

// What a case expects of the stop position.
constexpr int kStopAtEnd = -1;   // the match reached the end of the input: null
constexpr int kNoMatch = -2;     // no match: the stop pointer is left alone
constexpr int kMaxCaptures = 4;  // output strings handed to every call

const std::wstring kUntouched = L"<untouched>";

struct Outcome {
  bool matched = false;
  std::vector<std::wstring> outputs;  // all kMaxCaptures, whether asked for or not
  bool stop_untouched = false;
  int stop = kNoMatch;  // offset into the input, or kStopAtEnd
};

// Runs one Match with kMaxCaptures outputs preset to kUntouched and a stop pointer
// preset to a value of its own, so that anything written where it should not be
// shows.
Outcome RunMatch(const AtlRE& re, const wchar_t* input, int asked) {
  std::wstring outputs[kMaxCaptures] = {kUntouched, kUntouched, kUntouched, kUntouched};
  std::wstring* const pointers[kMaxCaptures] = {&outputs[0], &outputs[1], &outputs[2], &outputs[3]};
  static const wchar_t kStopSentinel[] = L"sentinel";
  const wchar_t* stop = kStopSentinel;
  Outcome outcome;
  outcome.matched = re.Match(input, pointers, asked, &stop);
  outcome.outputs.assign(outputs, outputs + kMaxCaptures);
  outcome.stop_untouched = stop == kStopSentinel;
  if (!outcome.stop_untouched) {
    outcome.stop = stop == nullptr ? kStopAtEnd : static_cast<int>(stop - input);
  }
  return outcome;
}

std::wstring Repeat(wchar_t c, size_t count) {
  return std::wstring(count, c);
}

// The capture of the first of the six preference patterns that matches the line,
// as the reader tries them; -1 when none does.
int FirstPrefsMatch(const std::vector<const AtlRE*>& patterns, const wchar_t* line,
                    std::wstring* capture) {
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (MatchCapture(*patterns[i], line, capture)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

TEST_CASE("Match follows the pattern syntax and the matching rules") {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* input;                // null stands for a null input
    int asked;                           // captures asked for
    std::vector<std::wstring> captures;  // expected, when it matches
    int stop;                            // offset, kStopAtEnd, or kNoMatch
  };
  const Case cases[] = {
      // Greedy repetition that must give back for the rest to match.
      {L"\\d*5", L"12345", 0, {}, kStopAtEnd},
      {L"^{\\d*}5", L"123456", 1, {L"1234"}, 5},
      {L"^{\\d+}{\\d}", L"123", 2, {L"12", L"3"}, kStopAtEnd},
      {L"^{\\d*}{\\d*}", L"123x", 2, {L"123", L""}, 3},
      {L"^{\\b*} x", L"    x", 1, {L"   "}, kStopAtEnd},
      // + needs one; * does not.
      {L"a\\d+b", L"ab", 0, {}, kNoMatch},
      {L"a\\d*b", L"ab", 0, {}, kStopAtEnd},
      {L"^{\\d+}", L"x1", 1, {}, kNoMatch},
      {L"^x{\\d*}", L"xy", 1, {L""}, 1},
      // A repetition that meets a place where it already failed while taking:
      // with + that place is still to be tried for the rest of the pattern.
      {L"^{\\d+}{\\d+}x", L"111x", 2, {L"11", L"1"}, kStopAtEnd},
      {L"^{\\d*}{\\d*}5", L"1235", 2, {L"123", L""}, kStopAtEnd},
      {L"^{\\q+}{\\q+}x", L"'a''b''c'x", 2, {L"'a''b'", L"'c'"}, kStopAtEnd},
      {L"{\\b+}{\\b+}x", L"a   x", 2, {L"  ", L" "}, kStopAtEnd},
      // Without ^ the leftmost match wins; ^ holds the match at the first character.
      {L"{\\d+}", L"ab12cd345", 1, {L"12"}, 4},
      {L"{b+}", L"abbbc", 1, {L"bbb"}, 4},
      {L"^b", L"ab", 0, {}, kNoMatch},
      {L"a^b", L"xa^b!", 0, {}, 4},  // ^ anywhere else is itself
      // \b is a space or a tab, nothing else.
      {L"^a\\bb", L"a\tb", 0, {}, kStopAtEnd},
      {L"^a\\bb", L"a b", 0, {}, kStopAtEnd},
      {L"^a\\bb", L"a\nb", 0, {}, kNoMatch},
      {L"^a\\bb",
       L"a\x00A0"
       L"b",
       0,
       {},
       kNoMatch},
      // \d is 0 to 9 only.
      {L"^\\d", L"\x0661", 0, {}, kNoMatch},
      {L"^{\\d+}", L"09/", 1, {L"09"}, 2},
      // \q: either quote kind, quotes kept, ending at the first quote of its kind.
      {L"^{\\q}", L"\"ab\"cd", 1, {L"\"ab\""}, 4},
      {L"^{\\q}", L"'a\"b'", 1, {L"'a\"b'"}, kStopAtEnd},
      {L"^{\\q}", L"\"it's\"", 1, {L"\"it's\""}, kStopAtEnd},
      {L"^{\\q}", L"\"\"", 1, {L"\"\""}, kStopAtEnd},
      {L"^{\\q}", L"\"a\\\"b\"", 1, {L"\"a\\\""}, 4},  // escaped quote ends it
      {L"^{\\q}\\)", L"\"a\\\"b\")", 1, {}, kNoMatch},
      {L"^{\\q};", L"\"a\"b\";", 1, {}, kNoMatch},
      {L"^{\\q}", L"\"abc", 1, {}, kNoMatch},   // never closed
      {L"^{\\q}", L"'abc\"", 1, {}, kNoMatch},  // closed by the other kind only
      {L"^{\\q}", L"x\"a\"", 1, {}, kNoMatch},
      {L"^x\\q*", L"x\"abc", 0, {}, 1},
      {L"^{\\q*}\\q", L"\"a\"'b'\"c\"", 1, {L"\"a\"'b'"}, kStopAtEnd},
      {L"^{\\q*}b'", L"'a''b'", 1, {}, kNoMatch},  // gives back whole strings only
      {L"^{\\q+}x", L"\"a\"\"b\"x", 1, {L"\"a\"\"b\""}, kStopAtEnd},
      {L"^{\\q}", L"\"\xD83D\xDE00\"", 1, {L"\"\xD83D\xDE00\""}, kStopAtEnd},
      // Case is ignored; captures keep the input's own case.
      {L"^{abc}", L"aBC", 1, {L"aBC"}, kStopAtEnd},
      {L"^{ABC}d", L"abcD", 1, {L"abc"}, kStopAtEnd},
      {L"^{\x00C4}", L"\x00E4", 1, {L"\x00E4"}, kStopAtEnd},
      {L"^{\x00E4\x00F6}", L"\x00C4\x00D6rest", 1, {L"\x00C4\x00D6"}, 2},
      {L"^{\x0416}", L"\x0436", 1, {L"\x0436"}, kStopAtEnd},
      {L"^\x00D7", L"\x00F7", 0, {}, kNoMatch},  // not letters: no folding
      {L"^a\\[", L"A{", 0, {}, kNoMatch},        // below 128 only A-Z fold
      {L"^a@", L"A`", 0, {}, kNoMatch},
      // The pattern is lowered before it is read, escapes included.
      {L"^a\\Bb", L"a b", 0, {}, kStopAtEnd},
      // No end anchor; the stop position lies just past the match.
      {L"^ab", L"abXYZ", 0, {}, 2},
      {L"^ab", L"ab", 0, {}, kStopAtEnd},
      {L"^\\d*", L"123", 0, {}, kStopAtEnd},
      {L"", L"abc", 0, {}, 0},
      {L"^", L"", 0, {}, kStopAtEnd},
      {L"x*", L"", 0, {}, kStopAtEnd},
      // Escaped characters stand for themselves.
      {L"^\\(\\)\\.\\\"\\{\\}\\*\\+\\\\", L"().\"{}*+\\", 0, {}, kStopAtEnd},
      {L"^a\\.b", L"axb", 0, {}, kNoMatch},
      {L"^a.b", L"a.b", 0, {}, kStopAtEnd},  // no wildcard either
      // Several groups, numbered by their opening braces, in order.
      {L"^{\\d+}-{\\q}-{\\b*}x", L"12-\"q\"- \tx", 3, {L"12", L"\"q\"", L" \t"}, kStopAtEnd},
      {L"^{a{b}c}{d}", L"abcd", 3, {L"abc", L"b", L"d"}, kStopAtEnd},
      {L"^{a}{b}", L"ab", 1, {L"a"}, kStopAtEnd},  // fewer asked than groups
      {L"^{}x", L"x", 1, {L""}, kStopAtEnd},
      // More captures asked than groups, a null input, a negative count: false.
      {L"^ab", L"ab", 1, {}, kNoMatch},
      {L"^{a}b", L"ab", 2, {}, kNoMatch},
      {L"^{a}", nullptr, 1, {}, kNoMatch},
      {L"^{a}", L"a", -1, {}, kNoMatch},
      // Patterns outside the syntax match nothing, not even what they spell.
      {L"*a", L"a", 0, {}, kNoMatch},
      {L"^+a", L"a", 0, {}, kNoMatch},
      {L"a**", L"aa", 0, {}, kNoMatch},
      {L"a*+", L"aa", 0, {}, kNoMatch},
      {L"{*a}", L"a", 0, {}, kNoMatch},
      {L"{a}*", L"a", 0, {}, kNoMatch},
      {L"{a}+", L"a", 0, {}, kNoMatch},
      {L"{a", L"a", 0, {}, kNoMatch},
      {L"a}", L"a}", 0, {}, kNoMatch},
      {L"{a}}", L"a}", 0, {}, kNoMatch},
      {L"a\\", L"a\\", 0, {}, kNoMatch},
  };
  for (const Case& c : cases) {
    INFO("pattern " << Narrow(c.pattern) << ", input "
                    << (c.input != nullptr ? Narrow(c.input) : std::string("(null)")) << ", asked "
                    << c.asked);
    const AtlRE re(c.pattern);
    const Outcome outcome = RunMatch(re, c.input, c.asked);
    const bool expect_match = c.stop != kNoMatch;
    CHECK(outcome.matched == expect_match);
    if (!expect_match) {
      CHECK(outcome.stop_untouched);
    } else {
      CHECK(outcome.stop == c.stop);
    }
    // Asked-for captures hold the groups; every other output is left alone.
    std::vector<std::wstring> expected = expect_match ? c.captures : std::vector<std::wstring>{};
    expected.resize(kMaxCaptures, kUntouched);
    for (int i = 0; i < kMaxCaptures; ++i) {
      CHECK(outcome.outputs[i] == expected[i]);
    }
  }
}

TEST_CASE("The six preference patterns pick the value of their own preference") {
  const AtlRE type(velmo::kPrefsProxyTypePattern);
  const AtlRE autoconfig(velmo::kPrefsAutoConfigUrlPattern);
  const AtlRE http(velmo::kPrefsHttpHostPattern);
  const AtlRE http_port(velmo::kPrefsHttpPortPattern);
  const AtlRE ssl(velmo::kPrefsSslHostPattern);
  const AtlRE ssl_port(velmo::kPrefsSslPortPattern);
  // The same matchers serve every line, as in the reader.
  const std::vector<const AtlRE*> patterns = {&type,      &autoconfig, &http,
                                              &http_port, &ssl,        &ssl_port};
  constexpr int kNone = -1;
  struct Case {
    const wchar_t* line;
    int pattern;  // index of the first pattern that matches, or kNone
    const wchar_t* capture;
  };
  const Case cases[] = {
      {L"user_pref(\"network.proxy.type\", 1);", 0, L"1"},
      {L"user_pref(\"network.proxy.autoconfig_url\", \"http://wpad.example/proxy.pac\");", 1,
       L"\"http://wpad.example/proxy.pac\""},
      {L"user_pref(\"network.proxy.http\", \"Gateway7\");", 2, L"\"Gateway7\""},
      {L"user_pref(\"network.proxy.http_port\", 3128);", 3, L"3128"},
      {L"user_pref(\"network.proxy.ssl\", \"secure.example\");", 4, L"\"secure.example\""},
      {L"user_pref(\"network.proxy.ssl_port\", 443);", 5, L"443"},
      {L"user_pref(\"network.proxy.http\", 'h');", 2, L"'h'"},
      {L"user_pref(\"network.proxy.http\", \"\");", 2, L"\"\""},
      {L"user_pref(\"network.proxy.type\", 99999999999);", 0, L"99999999999"},
      // Blanks and tabs wherever the patterns allow them, and trailing text.
      {L" \t user_pref(\"network.proxy.type\", 1);", 0, L"1"},
      {L"\tuser_pref \t( \t\"network.proxy.type\" \t, \t4) \t; // note", 0, L"4"},
      {L"user_pref(\"network.proxy.type\",2)", 0, L"2"},
      // Letter case is ignored; the value keeps its own.
      {L"USER_PREF(\"NETWORK.PROXY.TYPE\",2)", 0, L"2"},
      {L"User_Pref(\"Network.Proxy.HTTP\", \"PROXY.Example\");", 2, L"\"PROXY.Example\""},
      // Near misses.
      {L"//user_pref(\"network.proxy.type\", 1);", kNone, nullptr},
      {L"// user_pref(\"network.proxy.http\", \"h\");", kNone, nullptr},
      {L"user_pref(\"network.proxy.type\", 1;", kNone, nullptr},
      {L"user_pref(\"network.proxy.http\", \"h\";", kNone, nullptr},
      {L"user_pref(\"network.proxy.type\", 1 );", kNone, nullptr},
      {L"user_pref(\"network.proxy.type\", \"1\");", kNone, nullptr},
      {L"user_pref(\"network.proxy.type\", -1);", kNone, nullptr},
      {L"user_pref(\"network.proxy.http\", proxy);", kNone, nullptr},
      {L"user_pref(\"network.proxy.http_port\", \"3128\");", kNone, nullptr},
      {L"user_pref(\"network.proxy.typeX\", 1);", kNone, nullptr},
      {L"user_pref(\"network.proxy.no_proxies_on\", \"localhost\");", kNone, nullptr},
      {L"user_pref(\"network_proxy.type\", 1);", kNone, nullptr},
      {L"pref(\"network.proxy.type\", 1);", kNone, nullptr},
      {L"user_pref(network.proxy.type, 1);", kNone, nullptr},
      {L"user_pref(\"network.proxy.http\", \"a\\\"b\");", kNone, nullptr},
      {L"user_pref(\"network.proxy.http\", \"abc);", kNone, nullptr},
      {L"user_pref(\"network.proxy.http\", \"a\"b\");", kNone, nullptr},
      {L"", kNone, nullptr},
  };
  for (const Case& c : cases) {
    INFO(Narrow(c.line));
    std::wstring capture = kUntouched;
    const int matched = FirstPrefsMatch(patterns, c.line, &capture);
    CHECK(matched == c.pattern);
    CHECK(capture == (c.capture != nullptr ? std::wstring(c.capture) : kUntouched));
  }
}

// Long hostile lines, as long as the reader stores (1,023 characters): the
// results. The work they cost is counted in the next test.
TEST_CASE("Long hostile lines give the right result") {
  constexpr size_t kLine = 1023;
  const std::wstring type_prefix = L"user_pref(\"network.proxy.type\", ";
  const std::wstring http_prefix = L"user_pref(\"network.proxy.http\", ";
  const std::wstring port_prefix = L"user_pref(\"network.proxy.http_port\",";

  SUBCASE("no preference pattern matches") {
    const std::wstring lines[] = {
        Repeat(L' ', kLine),
        Repeat(L'\t', kLine),
        Repeat(L'"', kLine),
        Repeat(L'\'', kLine),
        Repeat(L'7', kLine),
        type_prefix + Repeat(L' ', kLine - type_prefix.size()),
        type_prefix + Repeat(L'"', kLine - type_prefix.size()),
        type_prefix + Repeat(L'7', kLine - type_prefix.size()),
        http_prefix + Repeat(L' ', kLine - http_prefix.size()),
        http_prefix + Repeat(L'"', kLine - http_prefix.size()),
        http_prefix + Repeat(L'\'', kLine - http_prefix.size()),
        port_prefix + Repeat(L' ', kLine - port_prefix.size()),
        port_prefix + Repeat(L'1', kLine - port_prefix.size()),
        Repeat(L' ', kLine - 10) + L"user_pref(",
    };
    for (const wchar_t* pattern : velmo::kPrefsPatterns) {
      const AtlRE re(pattern);
      for (const std::wstring& line : lines) {
        INFO(Narrow(pattern) << " on " << Narrow(line.substr(0, 40)) << "...");
        std::wstring capture = kUntouched;
        CHECK_FALSE(MatchCapture(re, line.c_str(), &capture));
        CHECK(capture == kUntouched);
      }
    }
  }

  SUBCASE("long runs that still match") {
    const AtlRE type(velmo::kPrefsProxyTypePattern);
    const AtlRE http(velmo::kPrefsHttpHostPattern);
    const std::wstring tail = L"user_pref(\"network.proxy.type\",5);";
    std::wstring capture;
    const std::wstring blanks_first = Repeat(L' ', kLine - tail.size()) + tail;
    CHECK(MatchCapture(type, blanks_first.c_str(), &capture));
    CHECK(capture == L"5");

    const std::wstring digits = Repeat(L'9', kLine - type_prefix.size() - 1);
    const std::wstring long_number = type_prefix + digits + L")";
    CHECK(MatchCapture(type, long_number.c_str(), &capture));
    CHECK(capture == digits);

    const std::wstring value = L"\"" + Repeat(L'\'', kLine - http_prefix.size() - 3) + L"\"";
    const std::wstring long_host = http_prefix + value + L")";
    CHECK(MatchCapture(http, long_host.c_str(), &capture));
    CHECK(capture == value);
  }

  SUBCASE("quoted runs give back whole strings") {
    const AtlRE re(L"^{\\q*}x");
    const std::wstring even = Repeat(L'"', kLine - 1) + L"x";  // 511 empty strings, then x
    std::wstring capture;
    CHECK(MatchCapture(re, even.c_str(), &capture));
    CHECK(capture == Repeat(L'"', kLine - 1));
    const std::wstring odd = Repeat(L'"', kLine - 2) + L"x";  // one quote left over
    CHECK_FALSE(MatchCapture(re, odd.c_str(), &capture));
  }

  SUBCASE("patterns built to backtrack") {
    // Stands in for hostile patterns: none is used by the program, but each
    // explodes in a matcher that does not remember what already failed.
    struct Case {
      const wchar_t* pattern;
      std::wstring input;
    };
    const Case cases[] = {
        {L"^\\b*\\b*\\b*\\b*\\b*\\b*x", Repeat(L' ', kLine)},
        {L"^\\d*\\d*\\d*\\d*\\d*\\d*x", Repeat(L'1', kLine)},
        {L"{\\d+}x", Repeat(L'1', kLine)},
        {L"\\b*\\b*\\b*x", Repeat(L'\t', kLine)},
        {L"\\q*\\q*\\q*x", Repeat(L'\'', kLine)},
    };
    for (const Case& c : cases) {
      INFO(Narrow(c.pattern));
      const AtlRE re(c.pattern);
      CHECK_FALSE(MatchCapture(re, c.input.c_str(), nullptr));
      // The same run with the x it is looking for at the end does match.
      const std::wstring with_x = c.input.substr(1) + L"x";
      CHECK(MatchCapture(re, with_x.c_str(), nullptr));
    }
  }
}

namespace {

// The steps one Match takes, as the matcher counts them.
size_t CountSteps(const AtlRE& re, const std::wstring& input, bool* matched) {
  velmo::ResetMatcherStepCount();
  *matched = MatchCapture(re, input.c_str(), nullptr);
  return velmo::MatcherStepCount();
}

}  // namespace

// Counted, not timed. Each hostile input is a prefix, a run of one character and
// a suffix, tried with a run of n and of 4n characters (both within what the
// reader stores): a matcher whose work is linear in its input takes about four
// times the steps for the longer one, one that is quadratic anywhere (for
// example one that forgets between start positions what already failed) about
// sixteen times.
TEST_CASE("The matcher's work grows linearly with the input, however hostile") {
  constexpr size_t kShortRun = 255;
  constexpr size_t kLongRun = 4 * kShortRun;
  // Linear work is a few steps per element and input character, and a pattern
  // has at most as many elements as characters.
  constexpr size_t kStepsPerPatternAndInputCharacter = 4;
  const std::wstring type_prefix = L"user_pref(\"network.proxy.type\", ";
  const std::wstring http_prefix = L"user_pref(\"network.proxy.http\", ";
  const std::wstring port_prefix = L"user_pref(\"network.proxy.http_port\",";
  struct Case {
    const wchar_t* pattern;
    std::wstring prefix;
    wchar_t run;
    std::wstring suffix;
  };
  // Every input fails to match, and only after each of its characters was looked at.
  const Case cases[] = {
      // The reader's patterns, led on as far as a line can lead them.
      {velmo::kPrefsProxyTypePattern, L"", L' ', L""},
      {velmo::kPrefsProxyTypePattern, L"", L'\t', L"user_pref("},
      {velmo::kPrefsProxyTypePattern, type_prefix, L' ', L""},
      {velmo::kPrefsProxyTypePattern, type_prefix, L'7', L""},
      {velmo::kPrefsHttpPortPattern, port_prefix, L'1', L" "},
      {velmo::kPrefsHttpHostPattern, http_prefix, L' ', L"'"},
      {velmo::kPrefsHttpHostPattern, http_prefix + L"\"", L'\'', L""},
      // Patterns built to backtrack, anchored or not, over each kind of atom.
      {L"^\\b*\\b*\\b*\\b*\\b*\\b*x", L"", L' ', L""},
      {L"^\\d*\\d*\\d*\\d*\\d*\\d*x", L"", L'1', L""},
      {L"^{\\d+}{\\d+}{\\d+}x", L"", L'1', L""},
      {L"{\\d+}x", L"", L'1', L""},
      {L"\\b*\\b*\\b*x", L"", L'\t', L""},
      {L"\\b+\\b+\\b+x", L"", L' ', L""},
      {L"\\q*\\q*\\q*x", L"", L'\'', L""},
      {L"\\q+\\q+x", L"", L'"', L""},
  };
  for (const Case& c : cases) {
    const std::wstring short_input = c.prefix + Repeat(c.run, kShortRun) + c.suffix;
    const std::wstring long_input = c.prefix + Repeat(c.run, kLongRun) + c.suffix;
    const AtlRE re(c.pattern);
    bool short_matched = true;
    bool long_matched = true;
    const size_t short_steps = CountSteps(re, short_input, &short_matched);
    const size_t long_steps = CountSteps(re, long_input, &long_matched);
    INFO(Narrow(c.pattern) << " on " << Narrow(long_input.substr(0, 40)) << "...: " << short_steps
                           << " steps, then " << long_steps);
    CHECK_FALSE(short_matched);
    CHECK_FALSE(long_matched);
    CHECK(short_steps >= short_input.size());
    CHECK(long_steps >= long_input.size());
    // At most 4.5 times the steps for 4 times the input.
    CHECK(long_steps * 2 <= short_steps * 9);
    CHECK(long_steps <=
          kStepsPerPatternAndInputCharacter * std::wcslen(c.pattern) * (long_input.size() + 1));
  }
}

TEST_CASE("MatchCapture asks for one capture or none") {
  const AtlRE grouped(L"^a{b+}c");
  const AtlRE ungrouped(L"^abc");
  std::wstring capture = kUntouched;

  CHECK(MatchCapture(grouped, L"aBbc!", &capture));
  CHECK(capture == L"Bb");
  CHECK(MatchCapture(grouped, L"abc", nullptr));

  capture = kUntouched;
  CHECK_FALSE(MatchCapture(grouped, L"ac", &capture));
  CHECK_FALSE(MatchCapture(grouped, L"ac", nullptr));
  CHECK_FALSE(MatchCapture(grouped, nullptr, &capture));
  CHECK(capture == kUntouched);

  // No group to fill: false with an output string, true without one.
  CHECK_FALSE(MatchCapture(ungrouped, L"abc", &capture));
  CHECK(capture == kUntouched);
  CHECK(MatchCapture(ungrouped, L"abc", nullptr));
}
