// Checks the resources of the built installer image the way Windows reads them:
// the message-box strings in every shipped language, the process manifest and the
// icon that Explorer shows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

#include <shellapi.h>

namespace {

// Loads the installer image as a data file through InstallerImage, which enumerates resource names
// and languages and returns raw resource bytes. The tests decode string-table blocks, the manifest
// and the icon directory from those bytes and check them against fixed expectations. Each test
// builds its own InstallerImage, so no state carries between tests. The string tests walk
// kLanguages and use Strings to get id-to-text maps, and ForeignCharacter and IsScriptLetter judge
// the script of each text. The manifest is checked twice: as text through ElementNames and Count,
// and through an activation context the loader builds from the same resource.
constexpr UINT kCaptionId = 7330;
constexpr UINT kErrorTemplateId = 7331;
constexpr UINT kUnsupportedId = 16635;
// The three ids every shipped language must define, and no others; the first test compares each
// language's decoded ids with this set.
constexpr UINT kStringIds[] = {kCaptionId, kErrorTemplateId, kUnsupportedId};

// A LANGID keeps the primary language in its low ten bits and the sublanguage above them. So
// 0x0009 is English with no sublanguage and 0x0809 is English with the United Kingdom sublanguage,
// and the two are separate resource languages with their own texts.
constexpr LANGID kEnglish = 0x0009;
constexpr LANGID kEnglishUk = 0x0809;

const wchar_t kEnglishErrorTemplate[] = L"The installation can't continue (error code = 0x%1!x!).\n"
                                        L" You can go back to the web site and try again.";
const wchar_t kEnglishUkErrorTemplate[] =
    L"The installation can't continue (error code = 0x%1!x!). "
    L"You can go back to the website and try again.";
const wchar_t kEnglishUnsupported[] = L"Quenza is not supported on this version of Windows.";

enum class Script { kLatin, kCyrillic, kGreek, kJapanese, kKorean, kThai, kChinese };

// One shipped resource language: the LANGID its strings are stored under, a name for failure
// messages and the script its translated texts must be written in.
struct Language {
  LANGID id;
  const char* name;
  Script script;
  // The non-ASCII letters a Latin-script language may use. Anything else in its
  // texts (such as the "Ã" of UTF-8 read as an ANSI code page) is mojibake.
  const wchar_t* letters;
};

// The languages the string blocks must hold, exactly; ShippedLanguages turns the ids into the set
// compared with each block's enumerated languages. Non-Latin entries keep empty letters because
// ForeignCharacter does not read them for those scripts. The English entries keep them empty so
// any non-ASCII character in an English text counts as foreign.
const Language kLanguages[] = {
    {0x0002, "Bulgarian", Script::kCyrillic, L""},
    {0x0005, "Czech", Script::kLatin, L"áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ"},
    {0x0006, "Danish", Script::kLatin, L"æøåéÆØÅÉ"},
    {0x0007, "German", Script::kLatin, L"äöüßÄÖÜ"},
    {0x0008, "Greek", Script::kGreek, L""},
    {0x0009, "English", Script::kLatin, L""},
    {0x000A, "Spanish", Script::kLatin, L"áéíóúüñÁÉÍÓÚÜÑ¿¡"},
    {0x000B, "Finnish", Script::kLatin, L"äöåÄÖÅ"},
    {0x000C, "French", Script::kLatin, L"àâçéèêëîïôûùüÿœæÀÂÇÉÈÊËÎÏÔÛÙÜŸŒÆ"},
    {0x000E, "Hungarian", Script::kLatin, L"áéíóöőúüűÁÉÍÓÖŐÚÜŰ"},
    {0x0010, "Italian", Script::kLatin, L"àèéìòùÀÈÉÌÒÙ"},
    {0x0011, "Japanese", Script::kJapanese, L""},
    {0x0012, "Korean", Script::kKorean, L""},
    {0x0013, "Dutch", Script::kLatin, L"éëïöüÉËÏÖÜ"},
    {0x0014, "Norwegian", Script::kLatin, L"æøåéÆØÅÉ"},
    {0x0015, "Polish", Script::kLatin, L"ąćęłńóśźżĄĆĘŁŃÓŚŹŻ"},
    {0x0018, "Romanian", Script::kLatin, L"ăâîşţșțĂÂÎŞŢȘȚ"},
    {0x0019, "Russian", Script::kCyrillic, L""},
    {0x001A, "Croatian", Script::kLatin, L"čćđšžôČĆĐŠŽ"},
    {0x001B, "Slovak", Script::kLatin, L"áäčďéíĺľňóôŕšťúýžÁÄČĎÉÍĹĽŇÓÔŔŠŤÚÝŽ"},
    {0x001D, "Swedish", Script::kLatin, L"åäöéÅÄÖÉ"},
    {0x001E, "Thai", Script::kThai, L""},
    {0x001F, "Turkish", Script::kLatin, L"çğıöşüâîûÇĞİÖŞÜ"},
    {0x0404, "Chinese (Traditional)", Script::kChinese, L""},
    {0x0416, "Portuguese (Brazil)", Script::kLatin, L"áâãàçéêíóôõúüÁÂÃÀÇÉÊÍÓÔÕÚÜ"},
    {0x0804, "Chinese (Simplified)", Script::kChinese, L""},
    {0x0809, "English (United Kingdom)", Script::kLatin, L""},
};

// Inclusive on both ends. wchar_t is a 16-bit UTF-16 code unit on Windows, so a character outside
// the Basic Multilingual Plane arrives as two surrogate units that fall in none of the ranges used
// here.
bool InRange(wchar_t c, unsigned first, unsigned last) {
  return c >= first && c <= last;
}

// CJK and full-width punctuation, shared by the East Asian scripts.
bool IsCjkPunctuation(wchar_t c) {
  return InRange(c, 0x3000, 0x303F) || InRange(c, 0xFF00, 0xFFEF);
}

// True for a character of the script itself (not ASCII, not shared punctuation).
bool IsScriptLetter(Script script, wchar_t c) {
  // Latin has no range of its own because its allowed letters come from each Language's list.
  // Returning false here would make the any_of check in the script test fail for every Latin
  // language, which is why that check skips them.
  switch (script) {
    case Script::kCyrillic:
      return InRange(c, 0x0400, 0x04FF);
    case Script::kGreek:
      return InRange(c, 0x0370, 0x03FF);
    case Script::kJapanese:
      return InRange(c, 0x3040, 0x30FF) || InRange(c, 0x4E00, 0x9FFF);
    case Script::kKorean:
      return InRange(c, 0xAC00, 0xD7A3);
    case Script::kThai:
      return InRange(c, 0x0E00, 0x0E7F);
    case Script::kChinese:
      return InRange(c, 0x4E00, 0x9FFF);
    case Script::kLatin:
      break;
  }
  return false;
}

// Describes the first character that does not belong in the language's text, or
// returns an empty string when all of them do.
std::string ForeignCharacter(const Language& language, const std::wstring& text) {
  // Walks the text in order and stops at the first misfit, so only one character is reported even
  // when several are wrong.
  for (wchar_t c : text) {
    // Printable ASCII and the line feed pass in every language, since the insert, digits and
    // punctuation stay ASCII; a carriage return or tab does not pass.
    if (c == L'\n' || (c >= 0x20 && c < 0x7F)) {
      continue;
    }
    bool fits = false;
    if (language.script == Script::kLatin) {
      fits = std::wstring(language.letters).find(c) != std::wstring::npos;
    } else {
      // CJK punctuation is allowed only for Japanese, Korean and Chinese. A Cyrillic, Greek or
      // Thai text containing, say, an ideographic full stop U+3002 is reported as "U+3002".
      fits = IsScriptLetter(language.script, c) ||
             (language.script != Script::kCyrillic && language.script != Script::kGreek &&
              language.script != Script::kThai && IsCjkPunctuation(c));
    }
    if (!fits) {
      char buffer[16];
      // Four hex digits cover any 16-bit unit, so "U+XXXX" plus the terminator fits in the 16
      // bytes.
      snprintf(buffer, sizeof(buffer), "U+%04X", static_cast<unsigned>(c));
      return buffer;
    }
  }
  return "";
}

// Counts occurrences of part in text. Restarting the search one past each hit counts overlapping
// matches, so "aaa" holds "aa" twice.
template <typename Text>
size_t Count(const Text& text, const Text& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != Text::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The installer image, mapped as data the way resource tools and Explorer read it.
class InstallerImage {
 public:
  // path_ is declared before module_, so it is built first and is ready when the initializer list
  // loads the file through it. Loading as a data file maps the image for resource reads without
  // running its code, and a failed load stops the test at once.
  InstallerImage()
      : path_(BinPath(L"TarvikBootstrap.exe")),
        module_(::LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    REQUIRE_MESSAGE(module_ != nullptr, "cannot load " << Narrow(path_));
  }
  // Copying is deleted because the destructor frees module_, and two copies would free the same
  // handle twice.
  ~InstallerImage() { ::FreeLibrary(module_); }
  InstallerImage(const InstallerImage&) = delete;
  InstallerImage& operator=(const InstallerImage&) = delete;

  const std::wstring& path() const { return path_; }

  // Numeric names of one resource type; a name given as text shows as 0x10000.
  std::set<unsigned> Names(const wchar_t* type) const {
    // The enumeration callback fills the set through the LONG_PTR parameter. Duplicates collapse,
    // so several text names all show as the single 0x10000 entry, a value above any 16-bit integer
    // id.
    std::set<unsigned> names;
    ::EnumResourceNamesW(module_, type, AddName, reinterpret_cast<LONG_PTR>(&names));
    return names;
  }

  // Lists every language a given numeric resource is stored in; an absent type or name leaves the
  // set empty.
  std::set<LANGID> Languages(const wchar_t* type, unsigned name) const {
    std::set<LANGID> languages;
    ::EnumResourceLanguagesW(module_, type, MAKEINTRESOURCEW(name), AddLanguage,
                             reinterpret_cast<LONG_PTR>(&languages));
    return languages;
  }

  // The bytes of one resource in exactly the given language; empty when missing.
  std::string Data(const wchar_t* type, unsigned name, LANGID language) const {
    // Checking the enumerated languages first makes the match exact. An absent language yields an
    // empty string instead of depending on which resource FindResourceExW would pick for it.
    if (Languages(type, name).count(language) == 0) {
      return std::string();
    }
    HRSRC info = ::FindResourceExW(module_, type, MAKEINTRESOURCEW(name), language);
    REQUIRE(info != nullptr);
    HGLOBAL loaded = ::LoadResource(module_, info);
    REQUIRE(loaded != nullptr);
    const char* bytes = static_cast<const char*>(::LockResource(loaded));
    REQUIRE(bytes != nullptr);
    // The copy holds exactly SizeofResource bytes, so the decoders below see the true resource
    // length, including any trailing bytes.
    return std::string(bytes, ::SizeofResource(module_, info));
  }

  // The sixteen strings of one string-table block in one language: each is a
  // 16-bit length followed by that many UTF-16 code units, an empty slot being a
  // zero length.
  std::vector<std::wstring> StringBlock(unsigned block, LANGID language) const {
    // A language missing from the block gives empty data, which the first length check turns into
    // an "ends early" failure.
    const std::string data = Data(RT_STRING, block, language);
    std::vector<std::wstring> strings;
    size_t offset = 0;
    // A block always decodes to exactly sixteen slots; bytes after the sixteenth string are
    // ignored.
    while (strings.size() < 16) {
      REQUIRE_MESSAGE(offset + 2 <= data.size(), "block " << block << " ends early");
      WORD length = 0;
      memcpy(&length, data.data() + offset, 2);
      offset += 2;
      // The length counts UTF-16 units, so a length of 5 needs 10 more bytes. The check runs
      // before the copy, so a truncated block fails instead of reading past the data.
      REQUIRE_MESSAGE(offset + 2u * length <= data.size(), "block " << block << " ends early");
      std::wstring text(length, L'\0');
      memcpy(&text[0], data.data() + offset, 2u * length);
      offset += 2u * length;
      strings.push_back(text);
    }
    return strings;
  }

  // All strings of one language by id, read from the blocks that hold our ids.
  std::map<UINT, std::wstring> Strings(LANGID language) const {
    std::map<UINT, std::wstring> strings;
    // String id n lives in block n / 16 + 1, slot n % 16. So 7330 and 7331 are slots 2 and 3 of
    // block 459, and 16635 is slot 11 of block 1040. Only these two blocks are read, so ids in
    // other blocks never appear in the map.
    for (unsigned block : {kCaptionId / 16 + 1, kUnsupportedId / 16 + 1}) {
      const std::vector<std::wstring> texts = StringBlock(block, language);
      for (UINT i = 0; i < texts.size(); ++i) {
        if (!texts[i].empty()) {
          // Inverts the block mapping: slot 2 of block 459 gives (459 - 1) * 16 + 2 = 7330. Empty
          // slots are left out, so the map holds only defined strings.
          strings[(block - 1) * 16 + i] = texts[i];
        }
      }
    }
    return strings;
  }

 private:
  // A numeric name comes as an integer in the pointer, detected by IS_INTRESOURCE; a text name is
  // a pointer to a string and is recorded as the marker 0x10000. Returning TRUE keeps the
  // enumeration going.
  static BOOL CALLBACK AddName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(name);
    reinterpret_cast<std::set<unsigned>*>(names)->insert(
        IS_INTRESOURCE(name) ? static_cast<unsigned>(value) : 0x10000u);
    return TRUE;
  }
  // Collects each language the enumeration reports for the resource and returns TRUE so
  // enumeration runs to the end.
  static BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
    reinterpret_cast<std::set<LANGID>*>(languages)->insert(language);
    return TRUE;
  }

  std::wstring path_;
  HMODULE module_;
};

// FORMAT_MESSAGE_ARGUMENT_ARRAY makes the insert list an array of DWORD_PTR, so %1!x! prints
// result as bare hex digits. The template itself supplies the "0x" in front.
std::wstring FormatErrorBox(const std::wstring& text_template, DWORD_PTR result) {
  DWORD_PTR arguments[] = {result};
  wchar_t buffer[1024] = {};
  // The returned length counts the characters written without the terminating null; zero means the
  // call failed, and the REQUIRE reports the error code.
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                        text_template.c_str(), 0, 0, buffer, 1024,
                                        reinterpret_cast<va_list*>(arguments));
  REQUIRE_MESSAGE(length != 0, "FormatMessageW failed with " << ::GetLastError());
  return std::wstring(buffer, length);
}

// The LANGIDs of kLanguages in the same set form that Languages returns, so the two compare
// directly.
std::set<LANGID> ShippedLanguages() {
  std::set<LANGID> ids;
  for (const Language& language : kLanguages) {
    ids.insert(language.id);
  }
  return ids;
}

}  // namespace

TEST_CASE("the string tables hold the three ids in exactly the shipped languages") {
  InstallerImage image;
  // Both string blocks must exist and be the only string-table names; with the ids above these are
  // blocks 459 and 1040.
  const std::set<unsigned> blocks = {kCaptionId / 16 + 1, kUnsupportedId / 16 + 1};
  CHECK(image.Names(RT_STRING) == blocks);
  for (unsigned block : blocks) {
    CAPTURE(block);
    CHECK(image.Languages(RT_STRING, block) == ShippedLanguages());
  }
  for (const Language& language : kLanguages) {
    INFO("language " << std::string(language.name));
    std::set<UINT> ids;
    for (const auto& entry : image.Strings(language.id)) {
      ids.insert(entry.first);
    }
    // Equality with the id set rejects both a missing string and an extra one in either block.
    CHECK(ids == std::set<UINT>(std::begin(kStringIds), std::end(kStringIds)));
  }
}

TEST_CASE("English texts are exact") {
  InstallerImage image;
  // The two English variants are compared whole, so an added or dropped id also fails here. They
  // share the caption and the unsupported text and differ only in the error template.
  const std::map<UINT, std::wstring> english = image.Strings(kEnglish);
  const std::map<UINT, std::wstring> english_uk = image.Strings(kEnglishUk);
  CHECK(english == std::map<UINT, std::wstring>{{kCaptionId, L"Tarvik Updater"},
                                                {kErrorTemplateId, kEnglishErrorTemplate},
                                                {kUnsupportedId, kEnglishUnsupported}});
  CHECK(english_uk == std::map<UINT, std::wstring>{{kCaptionId, L"Tarvik Updater"},
                                                   {kErrorTemplateId, kEnglishUkErrorTemplate},
                                                   {kUnsupportedId, kEnglishUnsupported}});
}

TEST_CASE("every language keeps the caption, the insert and the layout of the English texts") {
  InstallerImage image;
  for (const Language& language : kLanguages) {
    INFO("language " << std::string(language.name));
    std::map<UINT, std::wstring> strings = image.Strings(language.id);
    const std::wstring& error_template = strings[kErrorTemplateId];
    const std::wstring& unsupported = strings[kUnsupportedId];

    CHECK(strings[kCaptionId] == L"Tarvik Updater");
    // The insert must occur exactly once; a doubled or missing one would show the code twice or
    // not at all.
    CHECK(Count<std::wstring>(error_template, L"0x%1!x!") == 1);
    CHECK(Count<std::wstring>(unsupported, L"Quenza") == 1);
    CHECK(Count<std::wstring>(unsupported, L"Windows") == 1);
    // No percent sign at all is allowed in the unsupported text, so it carries no insert and
    // nothing for FormatMessage to expand.
    CHECK(unsupported.find(L'%') == std::wstring::npos);

    // One line feed, with the insert on the first line and a space-led second
    // sentence; only the United Kingdom text is a single line.
    const size_t line_feed = error_template.find(L'\n');
    if (language.id == kEnglishUk) {
      CHECK(line_feed == std::wstring::npos);
    } else {
      // REQUIRE rather than CHECK, because the index checks that follow read around line_feed and
      // would be meaningless without it.
      REQUIRE(line_feed != std::wstring::npos);
      CHECK(Count<std::wstring>(error_template, L"\n") == 1);
      REQUIRE(error_template.find(L"0x%1!x!") < line_feed);
      // Guards the reads at line_feed + 1 and line_feed + 2. Reading line_feed - 1 is already in
      // range because the insert was required to come before the line feed.
      REQUIRE(line_feed + 2 < error_template.size());
      CHECK(error_template[line_feed + 1] == L' ');
      CHECK(error_template[line_feed + 2] != L' ');
      CHECK(error_template[line_feed - 1] != L' ');
    }
    // Rules applied to the caption and both texts in every language; the REQUIRE stops on an empty
    // text before front and back are read.
    for (const std::wstring& text : {strings[kCaptionId], error_template, unsupported}) {
      REQUIRE(!text.empty());
      CHECK(text.front() != L' ');
      CHECK(text.back() != L' ');
      CHECK(text.find(L"\"\"") == std::wstring::npos);
      CHECK(text.find(L'\\') == std::wstring::npos);
      CHECK(text.find(L'\r') == std::wstring::npos);
    }
  }
}

TEST_CASE("every error box template formats the run result and nothing else") {
  InstallerImage image;
  for (const Language& language : kLanguages) {
    INFO("language " << std::string(language.name));
    // A missing template reads as empty through operator[], so that language fails in the
    // formatting or insert REQUIREs that follow.
    const std::wstring text_template = image.Strings(language.id)[kErrorTemplateId];
    const std::wstring text = FormatErrorBox(text_template, 0x80420062);
    CHECK(text.find(L"0x80420062") != std::wstring::npos);
    // The insert is the only thing FormatMessage may change: a stray escape such
    // as "%n" or "%." in a translation would alter or cut the text. A line feed
    // may come out as CR LF, which the box shows alike.
    std::wstring expected = text_template;
    const size_t insert = expected.find(L"%1!x!");
    REQUIRE(insert != std::wstring::npos);
    // Replaces the five characters of %1!x! with the hex digits, so "0x%1!x!)." becomes
    // "0x80420062).".
    expected.replace(insert, 5, L"80420062");
    std::wstring shown = text;
    // Removes only the CR of each CR LF. The next search starts at the same index, which now holds
    // the LF, so "a\r\nb" becomes "a\nb".
    for (size_t at = shown.find(L"\r\n"); at != std::wstring::npos; at = shown.find(L"\r\n", at)) {
      shown.erase(at, 1);
    }
    CHECK(shown == expected);
  }
}

TEST_CASE("translations are in their own script and differ from one another") {
  InstallerImage image;
  // Texts seen so far, each mapped to the language that first used it. emplace keeps the existing
  // entry and reports false for a repeat, and the message then names the earlier language.
  std::map<std::wstring, const char*> error_templates;
  std::map<std::wstring, const char*> unsupported_texts;
  for (const Language& language : kLanguages) {
    INFO("language " << std::string(language.name));
    std::map<UINT, std::wstring> strings = image.Strings(language.id);
    for (UINT id : {kErrorTemplateId, kUnsupportedId}) {
      CAPTURE(id);
      const std::wstring& text = strings[id];
      CHECK(ForeignCharacter(language, text) == "");
      if (language.script != Script::kLatin) {
        CHECK(std::any_of(text.begin(), text.end(),
                          [&](wchar_t c) { return IsScriptLetter(language.script, c); }));
      }
    }
    // Japanese IsScriptLetter also accepts CJK ideographs, which Chinese text uses too, so a
    // Chinese text filed as Japanese would pass the script check above.
    if (language.script == Script::kJapanese) {
      // Kana tell Japanese from Chinese text.
      CHECK(std::any_of(strings[kErrorTemplateId].begin(), strings[kErrorTemplateId].end(),
                        [](wchar_t c) { return InRange(c, 0x3040, 0x30FF); }));
    }
    // A language that was left in English, or given another language's text.
    const auto error_template = error_templates.emplace(strings[kErrorTemplateId], language.name);
    CHECK_MESSAGE(error_template.second,
                  "same error text as " << std::string(error_template.first->second));
    // The United Kingdom entry is exempt because it holds the same unsupported text as neutral
    // English; its error template must still be unique.
    if (language.id != kEnglishUk) {
      const auto unsupported = unsupported_texts.emplace(strings[kUnsupportedId], language.name);
      CHECK_MESSAGE(unsupported.second,
                    "same unsupported text as " << std::string(unsupported.first->second));
    }
  }
}

namespace {

// Element names of an XML text, skipping the declaration, comments and closing tags.
std::multiset<std::string> ElementNames(const std::string& xml) {
  std::multiset<std::string> names;
  // Each pass resumes at the next '<' after the current position. After a comment that position is
  // its "-->", so tags written inside the comment are not reached.
  for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    // An unclosed comment fails the test instead of ending the scan quietly.
    if (xml.compare(at, 4, "<!--") == 0) {
      at = xml.find("-->", at);
      REQUIRE(at != std::string::npos);
      continue;
    }
    // Declarations start with "<?" and closing tags with "</"; neither adds a name, so each
    // element counts once.
    if (at + 1 < xml.size() && (xml[at + 1] == '?' || xml[at + 1] == '/')) {
      continue;
    }
    // The name ends at whitespace, '/' or '>', so "<supportedOS Id=.../>" yields "supportedOS" and
    // "<security>" yields "security".
    const size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
    REQUIRE(end != std::string::npos);
    names.insert(xml.substr(at + 1, end - at - 1));
  }
  return names;
}

// The process manifest must exist in exactly one language; its bytes come back unchanged, in
// whatever encoding the file stores.
std::string ManifestText(const InstallerImage& image) {
  const std::set<LANGID> languages = image.Languages(RT_MANIFEST, 1);
  REQUIRE(languages.size() == 1);
  return image.Data(RT_MANIFEST, 1, *languages.begin());
}

struct ActivationContext {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Builds the activation context from manifest resource 1 of the image path, the resource the
  // loader uses for a new process; failure stops the test with the error code.
  explicit ActivationContext(const std::wstring& image_path) {
    ACTCTXW context = {};
    context.cbSize = sizeof(context);
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = image_path.c_str();
    context.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    handle = ::CreateActCtxW(&context);
    REQUIRE_MESSAGE(handle != INVALID_HANDLE_VALUE,
                    "CreateActCtxW failed with " << ::GetLastError());
  }
  ~ActivationContext() { ::ReleaseActCtx(handle); }
  ActivationContext(const ActivationContext&) = delete;
  ActivationContext& operator=(const ActivationContext&) = delete;

  // Uses two calls. The first passes no buffer and only reports the needed size, so its return
  // value is ignored; the second fills a buffer of that size.
  std::string Query(ULONG info_class) const {
    SIZE_T size = 0;
    ::QueryActCtxW(0, handle, nullptr, info_class, nullptr, 0, &size);
    REQUIRE(size != 0);
    std::string buffer(size, '\0');
    REQUIRE(::QueryActCtxW(0, handle, nullptr, info_class, &buffer[0], size, &size));
    return buffer;
  }
};

// Formats a GUID in lower-case braced form, 38 characters plus the terminator, so it compares
// directly with the Id texts the manifest uses.
std::string GuidText(const GUID& guid) {
  char text[40];
  snprintf(text, sizeof(text), "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
           static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
           guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
           guid.Data4[7]);
  return text;
}

}  // namespace

TEST_CASE("the manifest carries the three settings and nothing else") {
  InstallerImage image;
  // Id 1 is the one the loader reads when the process starts.
  CHECK(image.Names(RT_MANIFEST) == std::set<unsigned>{1});
  const std::string manifest = ManifestText(image);
  CAPTURE(manifest);

  // A multiset keeps repeats, so this requires exactly two supportedOS elements and one of every
  // other name, in any order.
  CHECK(ElementNames(manifest) ==
        std::multiset<std::string>{"assembly", "dependency", "dependentAssembly",
                                   "assemblyIdentity", "trustInfo", "security",
                                   "requestedPrivileges", "requestedExecutionLevel",
                                   "compatibility", "application", "supportedOS", "supportedOS"});
  // Each attribute text must appear exactly once. Matching by substring lets attribute order and
  // layout vary, but it needs double quotes and no spaces around the equals sign.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                           "type=\"win32\"", "processorArchitecture=\"*\"", "language=\"*\"",
                           "publicKeyToken=\"6595b64144ccf1df\"", "level=\"asInvoker\"",
                           "uiAccess=\"false\"", "Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"",
                           "Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\""}) {
    CHECK_MESSAGE(Count<std::string>(manifest, part) == 1, part);
  }
  // Any of these words anywhere in the manifest fails, including inside a comment.
  for (const char* absent :
       {"requireAdministrator", "highestAvailable", "dpiAware", "dpiAwareness", "longPathAware",
        "activeCodePage", "heapType", "windowsSettings", "maxversiontested", "gdiScaling"}) {
    CHECK_MESSAGE(manifest.find(absent) == std::string::npos, absent);
  }
}

TEST_CASE("the loader reads the manifest as asInvoker, Vista and 7, with common controls 6") {
  InstallerImage image;
  ActivationContext context(image.path());

  // The run level comes back as a raw buffer and is read only after its size is checked to hold
  // the whole structure.
  const std::string run_level = context.Query(RunlevelInformationInActivationContext);
  REQUIRE(run_level.size() >= sizeof(ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION));
  const auto* level =
      reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(run_level.data());
  CHECK(level->RunLevel == ACTCTX_RUN_LEVEL_AS_INVOKER);
  CHECK(level->UiAccess == 0);

  // The element grew a 64-bit field in later systems (and in Wine): GUID, type,
  // padding and a version take 32 bytes after an 8-byte aligned count, where the
  // older layout packs 20-byte elements right after the count.
  const std::string compatibility = context.Query(CompatibilityInformationInActivationContext);
  DWORD count = 0;
  memcpy(&count, compatibility.data(), sizeof(count));
  size_t first = 0;
  size_t stride = 0;
  // Picks the layout by total size. With two elements the older form is 4 + 2 * 20 = 44 bytes and
  // the newer form is 8 + 2 * 32 = 72; any other size fails the REQUIRE.
  if (compatibility.size() == 4 + count * 20u) {
    first = 4;
    stride = 20;
  } else {
    REQUIRE(compatibility.size() == 8 + count * 32u);
    first = 8;
    stride = 32;
  }
  std::multiset<std::string> systems;
  for (DWORD i = 0; i < count; ++i) {
    GUID id;
    DWORD type = 0;
    memcpy(&id, compatibility.data() + first + i * stride, sizeof(id));
    // In both layouts the type follows the 16-byte GUID directly, so only the element start and
    // stride differ.
    memcpy(&type, compatibility.data() + first + i * stride + sizeof(id), sizeof(type));
    CHECK(type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS);
    systems.insert(GuidText(id));
  }
  // Compared as a multiset, so order does not matter but a repeated GUID would.
  CHECK(systems == std::multiset<std::string>{"{e2011457-1546-43c5-a5fe-008deee3d3f0}",
                                              "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"});

  // With the context active, comctl32 resolves to the side-by-side version 6.
  ULONG_PTR cookie = 0;
  // The lookup is answered from the active context, so it must be activated first. It is
  // deactivated with the same cookie before the result is checked.
  REQUIRE(::ActivateActCtx(context.handle, &cookie));
  ACTCTX_SECTION_KEYED_DATA found = {};
  found.cbSize = sizeof(found);
  const BOOL redirected = ::FindActCtxSectionStringW(
      0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &found);
  ::DeactivateActCtx(0, cookie);
  CHECK(redirected);
}

namespace {

#pragma pack(push, 2)
// pack(2) gives these structs the on-disk layout of an icon group resource: a 6-byte header
// followed by 14-byte entries, with no padding before the trailing id.
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
// One directory entry; id names the RT_ICON resource that holds the image it describes.
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colour_count;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

}  // namespace

TEST_CASE("the icon group is the file's only one and holds 16 and 32 pixel images") {
  InstallerImage image;
  REQUIRE(image.Names(RT_GROUP_ICON) == std::set<unsigned>{1});
  const std::set<LANGID> languages = image.Languages(RT_GROUP_ICON, 1);
  REQUIRE(languages.size() == 1);
  const std::string group = image.Data(RT_GROUP_ICON, 1, *languages.begin());
  REQUIRE(group.size() >= sizeof(IconGroupHeader));
  IconGroupHeader header;
  memcpy(&header, group.data(), sizeof(header));
  CHECK(header.type == 1);
  // The group must hold exactly its entries and nothing more; two entries make 6 + 2 * 14 = 34
  // bytes.
  REQUIRE(group.size() == sizeof(header) + header.count * sizeof(IconGroupEntry));

  std::set<int> sizes;
  for (WORD i = 0; i < header.count; ++i) {
    IconGroupEntry entry;
    memcpy(&entry, group.data() + sizeof(header) + i * sizeof(entry), sizeof(entry));
    // A stored width of 0 stands for 256, so a 256-pixel image is handled. Widths such as 16 and
    // 32 are stored as they are.
    const int size = entry.width == 0 ? 256 : entry.width;
    CAPTURE(size);
    CHECK(entry.height == entry.width);
    const std::set<LANGID> icon_languages = image.Languages(RT_ICON, entry.id);
    REQUIRE(icon_languages.size() == 1);
    std::string bits = image.Data(RT_ICON, entry.id, *icon_languages.begin());
    CHECK(bits.size() == entry.bytes);
    // 32 bits with alpha, or 8 or 4 with a palette and the AND mask; the directory's depth
    // is the image's own, or the system would choose among the images by a false one.
    CHECK((entry.bit_count == 32 || entry.bit_count == 8 || entry.bit_count == 4));
    BITMAPINFOHEADER dib = {};
    REQUIRE(bits.size() >= sizeof(dib));
    memcpy(&dib, bits.data(), sizeof(dib));
    CHECK(dib.biBitCount == entry.bit_count);
    CHECK(dib.biWidth == size);
    // The bitmap header's height covers the colour image and the AND mask stacked, so a 32-pixel
    // icon reports 64.
    CHECK(dib.biHeight == 2 * size);
    // The image data must be one the system can turn into an icon of that size.
    HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(&bits[0]),
                                            static_cast<DWORD>(bits.size()), TRUE, 0x00030000, size,
                                            size, LR_DEFAULTCOLOR);
    CHECK(icon != nullptr);
    if (icon != nullptr) {
      ::DestroyIcon(icon);
    }
    sizes.insert(size);
  }
  // Counting in a set only proves each size appears once; images of other sizes may be present
  // too.
  CHECK(sizes.count(16) == 1);
  CHECK(sizes.count(32) == 1);
}

TEST_CASE("the shell extracts the installer's icon from the file") {
  const std::wstring path = BinPath(L"TarvikBootstrap.exe");
  // Index -1 with no output arrays asks for the number of icons in the file, which must be one.
  // Index 0 then extracts the large and small versions of that icon.
  CHECK(::ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0) == 1);
  HICON large_icon = nullptr;
  HICON small_icon = nullptr;
  CHECK(::ExtractIconExW(path.c_str(), 0, &large_icon, &small_icon, 1) != 0);
  CHECK(large_icon != nullptr);
  CHECK(small_icon != nullptr);
  if (large_icon != nullptr)
    ::DestroyIcon(large_icon);
  if (small_icon != nullptr)
    ::DestroyIcon(small_icon);
}
