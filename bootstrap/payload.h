#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// The installer carries the updater's files as RCDATA resources of its own image, one
// "tRES" record per file, packed by tools/pack_installer.py; the record layout and
// the checks a record must pass are in payload_record.h. Records are written in the
// order of their resource ids. A payload packed with --compress is instead one
// resource holding the same records in one LZMA2 stream (compressed_payload.h), which
// is decoded piece by piece and written as it is decoded, or decoded ahead
// (payload_predecoder.h) and written once checked.

// Writes every record of the module's RCDATA resources into work_folder, rebuilding
// the records' folders. work_folder must exist; module_path is the installer's own
// image, loaded here as a data file only. Returns S_OK, or a failure HRESULT:
// the Win32 error of the load, of a file that could not be created or written
// whole (ERROR_DISK_FULL for a full disk), or
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a malformed record, a damaged
// compressed payload or records that do not sum to the checksum the image's settings
// carry, and
// HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME) for a record path that could reach outside
// the work folder. Extraction stops writing at the first failing record; a file that
// was not written whole is deleted, and files written before it stay for the caller
// to remove with the work folder. When the settings carry a checksum, the records
// after a failure are still summed, and a payload that turns out damaged gives
// ERROR_INVALID_DATA whatever failed first. The process's current directory is the
// work folder during the call and is restored before it returns, so nothing running
// concurrently may rely on it.
[[nodiscard]] HRESULT ExtractPayload(const wchar_t* work_folder,
                                     const wchar_t* module_path) noexcept;

class PayloadPredecoder;

// The same, taking a compressed payload's decoded bytes from predecoder when it
// decoded this payload ahead (payload_predecoder.h): a damaged one then writes
// nothing at all. The predecoder's memory is released before this returns.
[[nodiscard]] HRESULT ExtractPayload(const wchar_t* work_folder, const wchar_t* module_path,
                                     PayloadPredecoder* predecoder) noexcept;

// Where WritePayloadRecord leaves the reason it stopped the enumeration: the
// enumeration may replace the thread's last error on its way out, so the caller reads
// the failure from here.
struct PayloadEnumContext {
  HRESULT failure = S_OK;
  // Folders (relative to the work folder) already made for earlier records. The
  // shell's folder creation costs as much for a folder that exists as for a new
  // one, and a payload holds many files per folder.
  std::vector<std::wstring> made_folders;
  // A compressed payload decoded ahead, or null.
  PayloadPredecoder* predecoder = nullptr;

  // What the records must sum to, from the image's settings; without a check (an
  // image packed before there was one) nothing is summed.
  bool has_check = false;
  uint32_t expected_crc32 = 0;
  uint32_t expected_records = 0;
  // The stored records seen, summed as they are written.
  uint32_t stored_crc32 = 0;
  uint32_t stored_records = 0;
  // Set when a failure stopped the enumeration before every record was summed (a
  // record that could not be read; damage the extraction is sure of): the failure
  // stands as it is.
  bool sum_abandoned = false;
  // A compressed payload seen: its header names the same sum.
  bool compressed_seen = false;
  uint32_t compressed_crc32 = 0;
  uint32_t compressed_records = 0;
};

// EnumResourceNamesW callback that writes one record, relative to the current
// directory. lparam points to a PayloadEnumContext (or is 0). Returns TRUE to go on
// with the next resource (also for a resource that is not a record), FALSE to stop,
// with the thread's last error set and the failure stored in the context. After a
// failure, with a check to sum against, it goes on summing the records without
// writing them.
BOOL CALLBACK WritePayloadRecord(HMODULE module, LPCWSTR type, LPWSTR name,
                                 LONG_PTR lparam) noexcept;
