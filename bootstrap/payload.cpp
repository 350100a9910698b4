#include "bootstrap/payload.h"

#include <shlobj.h>
#include <string.h>
#include <wchar.h>

#include "bootstrap/compressed_payload.h"
#include "bootstrap/crc32.h"
#include "bootstrap/payload_predecoder.h"
#include "bootstrap/payload_record.h"
#include "common/hresult.h"
#include "common/installer_settings.h"
#include "common/scoped_handle.h"
#include "common/system_functions.h"

namespace {

static_assert(static_cast<DWORD>(RecordCheck::kBrokenLayout) == ERROR_INVALID_DATA, "");
static_assert(static_cast<DWORD>(RecordCheck::kBadPath) == ERROR_BAD_PATHNAME, "");

// The current directory, a backslash and a record path.
constexpr DWORD kJoinedCapacity = 2 * MAX_PATH;

// The last line of defence: the platform's own resolution of the path must lie
// inside the current directory (the work folder), below it.
bool ResolvesInside(const wchar_t* current, const wchar_t* wide_path) noexcept {
  wchar_t full[kJoinedCapacity];
  const DWORD length = ::GetFullPathNameW(wide_path, kJoinedCapacity, full, nullptr);
  if (length == 0 || length >= kJoinedCapacity) {
    return false;
  }
  size_t prefix = wcslen(current);
  if (prefix == 0) {
    return false;
  }
  if (_wcsnicmp(full, current, prefix) != 0) {
    return false;
  }
  if (current[prefix - 1] != L'\\') {
    if (full[prefix] != L'\\') {
      return false;
    }
    ++prefix;
  }
  return full[prefix] != L'\0';
}

bool Append(wchar_t* buffer, size_t capacity, size_t* length, const wchar_t* text) noexcept {
  for (; *text != L'\0'; ++text) {
    if (*length + 1 >= capacity) {
      return false;
    }
    buffer[(*length)++] = *text;
  }
  buffer[*length] = L'\0';
  return true;
}

// Whether an earlier record's folder is this one or lies below it, so that this
// one exists already.
bool WasMade(const PayloadEnumContext* context, const wchar_t* folder) noexcept {
  if (context == nullptr) {
    return false;
  }
  const size_t length = wcslen(folder);
  for (const std::wstring& made : context->made_folders) {
    if (made.compare(0, length, folder) == 0 && (made.size() == length || made[length] == L'\\')) {
      return true;
    }
  }
  return false;
}

// Remembers why the enumeration stopped. EnumResourceNamesW may replace the thread's
// last error on its way out, so the context keeps the one that counts. The records
// after it are not summed: the failure is reported as it is.
BOOL Stop(LONG_PTR lparam, DWORD error) noexcept {
  auto* context = reinterpret_cast<PayloadEnumContext*>(lparam);
  if (context != nullptr) {
    // A stopped extraction is a failure even if the platform left no error behind.
    context->failure = error == ERROR_SUCCESS ? E_FAIL : HResultFromWin32(error);
    context->sum_abandoned = true;
  }
  ::SetLastError(error);
  return FALSE;
}

// Why a resource the enumeration named could not be read.
DWORD ReadFailure() noexcept {
  const DWORD error = ::GetLastError();
  return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND);
}

// A failure that damage could have caused: with a checksum to sum against, nothing
// more is written, but the enumeration goes on summing the rest, so that a damaged
// payload is reported as damaged however it first showed.
BOOL StopWriting(LONG_PTR lparam, DWORD error) noexcept {
  auto* context = reinterpret_cast<PayloadEnumContext*>(lparam);
  if (context == nullptr || !context->has_check || error == ERROR_INVALID_DATA) {
    return Stop(lparam, error);
  }
  context->failure = error == ERROR_SUCCESS ? E_FAIL : HResultFromWin32(error);
  return TRUE;
}

// Writes all of data, or returns why not. A write may stop short and report success
// (Wine's does when the disk fills; Windows' can on a network drive): the rest is
// written again, and the next write then fails with the reason.
DWORD WriteWhole(HANDLE file, const uint8_t* data, size_t size) noexcept {
  while (size > 0) {
    // WriteFile takes a 32-bit count.
    const DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(file, data, part, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
    }
    if (written == 0 || written > part) {
      // Nothing written, yet no reason given: it would never end.
      return ERROR_WRITE_FAULT;
    }
    data += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

// Closes a file that was written: where writes are buffered (a network drive), the
// close is the last place a failure to store the data can show.
DWORD CloseWritten(ScopedFileHandle* file) noexcept {
  if (!::CloseHandle(file->release())) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

// Creates the file of a record checked by the record rules (printable ASCII, plain
// relative, zero-terminated), with its folders, in the current directory (the work
// folder). Returns 0 or the Win32 error to stop with.
DWORD CreateRecordFile(const char* path, size_t path_length, PayloadEnumContext* context,
                       ScopedFileHandle* file) noexcept {
  // Each byte is the UTF-16 unit of the same value.
  wchar_t wide_path[kMaxRecordPathLength + 1];
  for (size_t i = 0; i <= path_length; ++i) {
    wide_path[i] = static_cast<wchar_t>(static_cast<BYTE>(path[i]));
  }

  wchar_t current[MAX_PATH];
  const DWORD current_length = ::GetCurrentDirectoryW(MAX_PATH, current);
  if (current_length == 0) {
    return ::GetLastError();
  }
  if (current_length >= MAX_PATH) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (!ResolvesInside(current, wide_path)) {
    return ERROR_BAD_PATHNAME;
  }

  const ShlwapiFunctions* shlwapi = Shlwapi();
  if (shlwapi == nullptr) {
    return ERROR_MOD_NOT_FOUND;
  }
  wchar_t folder[MAX_PATH];
  memcpy(folder, wide_path, sizeof(folder));
  shlwapi->PathRemoveFileSpecW(folder);
  if (folder[0] != L'\0' && !WasMade(context, folder)) {
    // SHCreateDirectoryExW wants an absolute path. Its result does not matter: the
    // folder may exist already, and a real failure makes the file creation fail.
    wchar_t absolute[kJoinedCapacity];
    size_t length = 0;
    absolute[0] = L'\0';
    if (Append(absolute, kJoinedCapacity, &length, current) &&
        (current[current_length - 1] == L'\\' ||
         Append(absolute, kJoinedCapacity, &length, L"\\")) &&
        Append(absolute, kJoinedCapacity, &length, folder)) {
      const int made = ::SHCreateDirectoryExW(nullptr, absolute, nullptr);
      if (context != nullptr &&
          (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS || made == ERROR_FILE_EXISTS)) {
        context->made_folders.emplace_back(folder);
      }
    }
  }

  file->reset(::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  return *file ? ERROR_SUCCESS : ::GetLastError();
}

// Writes the records of a compressed payload as they are decoded.
class RecordFileSink final : public RecordSink {
 public:
  explicit RecordFileSink(PayloadEnumContext* context) noexcept : context_(context) {}

  uint32_t Begin(const char* path, size_t path_length, uint32_t) noexcept override {
    memcpy(path_, path, path_length);
    path_[path_length] = '\0';
    return CreateRecordFile(path_, path_length, context_, &file_);
  }

  uint32_t Write(const uint8_t* data, size_t size) noexcept override {
    return WriteWhole(file_.get(), data, size);
  }

  uint32_t End() noexcept override {
    const DWORD closed = CloseWritten(&file_);
    if (closed != ERROR_SUCCESS) {
      ::DeleteFileA(path_);
    }
    return closed;
  }

  void Abandon() noexcept override {
    file_.reset();
    // A partial file would look like a complete one to whoever runs it.
    ::DeleteFileA(path_);
  }

 private:
  PayloadEnumContext* context_;
  ScopedFileHandle file_;
  char path_[kMaxRecordPathLength + 1] = {};
};

// Decodes a compressed payload and writes its records; returns 0 or the Win32 error.
DWORD WriteCompressedRecords(const CompressedPayload& payload,
                             PayloadEnumContext* context) noexcept {
  ScopedVirtualMemory memory;
  uint16_t* const probabilities = AllocateDecodingMemory(payload, &memory);
  if (probabilities == nullptr) {
    return ::GetLastError();
  }
  RecordFileSink sink(context);
  return ExtractCompressedRecords(payload, static_cast<uint8_t*>(memory.get()), probabilities,
                                  &sink);
}

}  // namespace

BOOL CALLBACK WritePayloadRecord(HMODULE module, LPCWSTR type, LPWSTR name,
                                 LONG_PTR lparam) noexcept {
  // The enumeration has just named this resource: if it cannot be read now, the
  // machine failed, and passing over it would start the programs without one of
  // their files.
  const HRSRC info = ::FindResourceW(module, name, type);
  if (info == nullptr) {
    return Stop(lparam, ReadFailure());
  }
  const HGLOBAL loaded = ::LoadResource(module, info);
  if (loaded == nullptr) {
    return Stop(lparam, ReadFailure());
  }
  const auto* record = static_cast<const BYTE*>(::LockResource(loaded));
  if (record == nullptr) {
    return Stop(lparam, ReadFailure());
  }
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::SizeofResource(module, info);
  if (size == 0 && ::GetLastError() != ERROR_SUCCESS) {
    return Stop(lparam, ReadFailure());
  }
  auto* context = reinterpret_cast<PayloadEnumContext*>(lparam);

  CompressedPayload compressed;
  const RecordCheck compressed_check = ReadCompressedPayloadHeader(record, size, &compressed);
  if (compressed_check == RecordCheck::kRecord) {
    if (context != nullptr) {
      if (context->compressed_seen || FAILED(context->failure)) {
        // Only one compressed payload is ever packed; and after a failure nothing
        // more is written.
        return Stop(lparam, ERROR_INVALID_DATA);
      }
      context->compressed_seen = true;
      context->compressed_crc32 = compressed.crc32;
      context->compressed_records = compressed.record_count;
      // The header and the settings name the same records: a header that disagrees
      // is damaged, and nothing of it is decoded or written.
      if (context->has_check && (compressed.crc32 != context->expected_crc32 ||
                                 compressed.record_count != context->expected_records)) {
        return Stop(lparam, ERROR_INVALID_DATA);
      }
    }
    uint32_t status = 0;
    const uint8_t* decoded = context != nullptr && context->predecoder != nullptr
                                 ? context->predecoder->Wait(record, size, &status)
                                 : nullptr;
    DWORD error = status;
    if (decoded != nullptr) {
      RecordFileSink sink(context);
      error = SplitDecodedRecords(compressed, decoded, &sink);
    } else if (status == 0) {
      error = WriteCompressedRecords(compressed, context);
    }
    // The stream was decoded to its end and checked whatever failed: no need to sum.
    return error == ERROR_SUCCESS ? TRUE : Stop(lparam, error);
  }
  if (compressed_check != RecordCheck::kNotARecord) {
    return Stop(lparam, static_cast<DWORD>(compressed_check));
  }

  // A tampered or truncated image must not make us read past the resource or write
  // outside the work folder, so a record that breaks the layout or whose path could
  // lead out stops the extraction instead of being trusted.
  RecordView view;
  const RecordCheck check = CheckPayloadRecord(record, size, &view);
  if (check == RecordCheck::kNotARecord) {
    return TRUE;  // some other RCDATA resource
  }
  if (context != nullptr && context->has_check) {
    // The whole resource, as the packer summed it.
    context->stored_crc32 = UpdateCrc32(context->stored_crc32, record, size);
    ++context->stored_records;
  }
  if (context != nullptr && FAILED(context->failure)) {
    return TRUE;  // summing only, after a failure
  }
  if (check != RecordCheck::kRecord) {
    return StopWriting(lparam, static_cast<DWORD>(check));
  }

  // Printable ASCII without a zero byte, so the copy is the whole path.
  char path[kMaxRecordPathLength + 1];
  memcpy(path, view.path, view.path_length);
  path[view.path_length] = '\0';
  ScopedFileHandle file;
  const DWORD created = CreateRecordFile(path, view.path_length, context, &file);
  if (created != ERROR_SUCCESS) {
    return StopWriting(lparam, created);
  }
  DWORD written = WriteWhole(file.get(), view.data, view.data_size);
  if (written == ERROR_SUCCESS) {
    written = CloseWritten(&file);
  }
  if (written != ERROR_SUCCESS) {
    file.reset();
    // A partial file would look like a complete one to whoever runs it.
    ::DeleteFileA(path);
    return StopWriting(lparam, written);
  }
  return TRUE;
}

namespace {

// Whether the records seen are the ones the settings name. A compressed payload's
// header was held against them before it was decoded, and its stream against the
// header while it was.
bool RecordsMatchCheck(const PayloadEnumContext& context) noexcept {
  if (context.compressed_seen) {
    return context.stored_records == 0;
  }
  return context.stored_crc32 == context.expected_crc32 &&
         context.stored_records == context.expected_records;
}

}  // namespace

HRESULT ExtractPayload(const wchar_t* work_folder, const wchar_t* module_path) noexcept {
  return ExtractPayload(work_folder, module_path, nullptr);
}

HRESULT ExtractPayload(const wchar_t* work_folder, const wchar_t* module_path,
                       PayloadPredecoder* predecoder) noexcept {
  // However this ends, the decoded payload is in the files or not wanted: the
  // programs run without its memory.
  struct ReleaseOnReturn {
    PayloadPredecoder* predecoder;
    ~ReleaseOnReturn() {
      if (predecoder != nullptr) {
        predecoder->Release();
      }
    }
  } release{predecoder};
  if (work_folder == nullptr || module_path == nullptr) {
    return E_INVALIDARG;
  }
  const ScopedLibrary module(::LoadLibraryExW(module_path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) {
    return HResultFromLastError();
  }

  wchar_t saved[MAX_PATH];
  const DWORD saved_length = ::GetCurrentDirectoryW(MAX_PATH, saved);
  if (saved_length == 0) {
    return HResultFromLastError();
  }
  if (saved_length >= MAX_PATH) {
    // Could not be restored afterwards.
    return HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (!::SetCurrentDirectoryW(work_folder)) {
    return HResultFromLastError();
  }

  PayloadEnumContext context;
  context.predecoder = predecoder;
  InstallerSettings settings = {};
  const HRESULT settings_read = ReadInstallerSettings(module.get(), &settings);
  if (FAILED(settings_read)) {
    // The run refuses such an image before it gets here; a caller that did not
    // must not unpack a payload whose check cannot be read.
    ::SetCurrentDirectoryW(saved);
    return settings_read;
  }
  if (settings_read == S_OK && settings.has_payload_check) {
    context.has_check = true;
    context.expected_crc32 = settings.payload_check.records_crc32;
    context.expected_records = settings.payload_check.record_count;
  }
  const BOOL completed = ::EnumResourceNamesW(module.get(), RT_RCDATA, WritePayloadRecord,
                                              reinterpret_cast<LONG_PTR>(&context));
  HRESULT result = S_OK;
  if (FAILED(context.failure)) {
    result = context.failure;
  } else if (!completed) {
    // The enumeration itself failed (for instance: the image has no RCDATA at all).
    result = HResultFromLastError();
  }
  // Damage is damage whatever it broke first; a failure of the enumeration itself
  // leaves the sum unfinished, and says so itself.
  if (context.has_check && SUCCEEDED(result) == SUCCEEDED(context.failure) &&
      !context.sum_abandoned && !RecordsMatchCheck(context)) {
    result = HResultFromWin32(ERROR_INVALID_DATA);
  }

  // Nothing can be done if this fails; the result describes the extraction.
  ::SetCurrentDirectoryW(saved);
  return result;
}
