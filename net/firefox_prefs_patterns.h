#pragma once

// The six patterns that recognise Firefox's proxy preferences, in the order they
// are tried; each captures one value. Shared by the reader and its fuzzer.
namespace velmo {

inline constexpr const wchar_t* kPrefsProxyTypePattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.type\\\"\\b*,\\b*{\\d+}\\)";
inline constexpr const wchar_t* kPrefsAutoConfigUrlPattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.autoconfig_url\\\"\\b*,\\b*{\\q}\\)";
inline constexpr const wchar_t* kPrefsHttpHostPattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.http\\\"\\b*,\\b*{\\q}\\)";
inline constexpr const wchar_t* kPrefsHttpPortPattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.http_port\\\"\\b*,\\b*{\\d+}\\)";
inline constexpr const wchar_t* kPrefsSslHostPattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.ssl\\\"\\b*,\\b*{\\q}\\)";
inline constexpr const wchar_t* kPrefsSslPortPattern =
    L"^\\b*user_pref\\b*\\(\\b*\\\"network\\.proxy\\.ssl_port\\\"\\b*,\\b*{\\d+}\\)";

inline constexpr int kPrefsPatternCount = 6;
inline constexpr const wchar_t* kPrefsPatterns[kPrefsPatternCount] = {
    kPrefsProxyTypePattern, kPrefsAutoConfigUrlPattern, kPrefsHttpHostPattern,
    kPrefsHttpPortPattern,  kPrefsSslHostPattern,       kPrefsSslPortPattern};

}  // namespace velmo
