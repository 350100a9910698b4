#include "ping/identifiers.h"

#include <objbase.h>
#include <sddl.h>
#include <wincrypt.h>

#include <cstdint>
#include <cwchar>

#include "common/hresult.h"
#include "common/number_text.h"
#include "common/scoped_handle.h"
#include "ping/report_ids.h"

namespace {

// StringFromGUID2's registry form: 38 characters in braces, and the terminator.
constexpr int kGuidTextChars = 40;
constexpr int kGuidTextLength = 38;
constexpr size_t kUserIdLength = 36;

// The NetBIOS name limit of 15 characters, and the terminator.
constexpr DWORD kComputerNameChars = 16;
// SECURITY_MAX_SID_SIZE: a SID with the full 15 subauthorities.
constexpr DWORD kMaxSidBytes = 68;
// Enough for any NetBIOS domain; the lookup says so when a name is longer.
constexpr DWORD kInitialDomainChars = 128;

constexpr DWORD kSha1Bytes = 20;

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof(kBase64UrlAlphabet) == 64 + 1);

struct CryptProviderTraits {
  using value_type = HCRYPTPROV;
  static HCRYPTPROV Empty() noexcept { return 0; }
  static void Close(HCRYPTPROV provider) noexcept { ::CryptReleaseContext(provider, 0); }
};

struct CryptHashTraits {
  using value_type = HCRYPTHASH;
  static HCRYPTHASH Empty() noexcept { return 0; }
  static void Close(HCRYPTHASH hash) noexcept { ::CryptDestroyHash(hash); }
};

using ScopedCryptProvider = UniqueResource<CryptProviderTraits>;
using ScopedCryptHash = UniqueResource<CryptHashTraits>;

// The text form of the SID of the account named like the computer: the machine's
// own account domain (S-1-5-21-...). Empty when there is none to be had.
std::wstring MachineSidText() noexcept {
  wchar_t computer_name[kComputerNameChars] = {};
  DWORD name_size = kComputerNameChars;
  if (!::GetComputerNameW(computer_name, &name_size)) {
    return {};
  }

  alignas(SID) BYTE sid[kMaxSidBytes] = {};
  DWORD sid_size = kMaxSidBytes;
  std::wstring domain(kInitialDomainChars, L'\0');
  DWORD domain_size = kInitialDomainChars;
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountNameW(nullptr, computer_name, sid, &sid_size, domain.data(), &domain_size,
                            &use)) {
    // No SID is larger than the buffer, so only the domain's name can ask for more.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || domain_size <= domain.size()) {
      return {};
    }
    domain.assign(domain_size, L'\0');
    sid_size = kMaxSidBytes;
    if (!::LookupAccountNameW(nullptr, computer_name, sid, &sid_size, domain.data(), &domain_size,
                              &use)) {
      return {};
    }
  }

  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  const ScopedLocalMemory text_owner(text);
  return text;
}

// The serial number of the volume that holds the system directory; 0 when it
// cannot be read.
DWORD SystemVolumeSerial() noexcept {
  wchar_t system_directory[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(system_directory, MAX_PATH);
  // A length of the buffer or more means it did not fit and nothing was written.
  if (length == 0 || length >= MAX_PATH) {
    return 0;
  }
  // The root, "C:\" for example; a path without a separator is used as it is.
  std::wstring root(system_directory, length);
  const size_t separator = root.find_first_of(L"\\/");
  if (separator != std::wstring::npos) {
    root.resize(separator + 1);
  }
  DWORD serial = 0;
  if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return 0;
  }
  return serial;
}

}  // namespace

HRESULT NewUserId(std::wstring* user_id) noexcept {
  return NewUserId(user_id, &CreateUserGuid);
}

HRESULT NewUserId(std::wstring* user_id, GuidCreator create_guid) noexcept {
  user_id->clear();
  GUID guid = {};
  const HRESULT hr = create_guid(&guid);
  if (FAILED(hr)) {
    static_cast<void>(AddReportId(kNewUserIdFailedReportId));
    return hr;
  }
  wchar_t text[kGuidTextChars] = {};
  if (::StringFromGUID2(guid, text, kGuidTextChars) != kGuidTextLength + 1) {
    return E_UNEXPECTED;
  }
  // Without the braces.
  user_id->assign(text + 1, kUserIdLength);
  return S_OK;
}

std::wstring GetMachineId() noexcept {
  return MachineIdFromParts(MachineSidText(), SystemVolumeSerial());
}

std::wstring MachineIdFromParts(const std::wstring& sid_text, DWORD volume_serial) noexcept {
  std::wstring id;
  if (!sid_text.empty()) {
    // The digest is over the text's UTF-16LE bytes, as it is held here; the same
    // text in 8-bit characters would give another id.
    static_assert(sizeof(wchar_t) == 2, "SID text is hashed as UTF-16");
    BYTE digest[kSha1Bytes] = {};
    // Without a hash provider the id degrades to the serial, like a machine
    // without a SID.
    if (SUCCEEDED(Sha1Digest(sid_text.data(), static_cast<DWORD>(sid_text.size() * sizeof(wchar_t)),
                             digest))) {
      id = Base64UrlEncode(digest, kSha1Bytes);
    }
  }
  id += HexText(volume_serial);
  return id;
}

HRESULT Sha1Digest(const void* data, DWORD size, BYTE (&digest)[20]) noexcept {
  // A verify-only context: hashing needs no key container, and none is created.
  ScopedCryptProvider provider;
  if (!::CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
    return HResultFromLastError();
  }
  ScopedCryptHash hash;
  if (!::CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, hash.put())) {
    return HResultFromLastError();
  }
  // An empty block adds nothing, and its pointer may be null.
  if (size != 0 && !::CryptHashData(hash.get(), static_cast<const BYTE*>(data), size, 0)) {
    return HResultFromLastError();
  }
  DWORD digest_size = kSha1Bytes;
  if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &digest_size, 0)) {
    return HResultFromLastError();
  }
  return digest_size == kSha1Bytes ? S_OK : E_UNEXPECTED;
}

std::wstring Base64UrlEncode(const BYTE* data, size_t size) noexcept {
  std::wstring text;
  text.reserve((size / 3) * 4 + 3);
  const auto put = [&text](uint32_t group, int characters) {
    for (int i = 0; i < characters; ++i) {
      text += static_cast<wchar_t>(kBase64UrlAlphabet[(group >> (18 - 6 * i)) & 0x3F]);
    }
  };
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    put(uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2], 4);
  }
  // A last byte gives two characters and a last pair three; no "=" fill.
  if (size - i == 1) {
    put(uint32_t{data[i]} << 16, 2);
  } else if (size - i == 2) {
    put(uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8, 3);
  }
  return text;
}
