#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/locks.h"

// Counts how often numbered failure sites were hit during the run, and at process
// exit adds the counts to the table that every process of the product shares in
// the registry ("report_ids" under the updater's Shared key). This program only
// adds to that table; others send and clear it.

inline constexpr uint32_t kMaxReportIds = 20;

// Guards the shared table's read-merge-write among all processes of the machine.
inline constexpr wchar_t kReportIdsMutexName[] =
    L"Global\\_QZ_Report_Ids_Lock_E6BF7C01-86AE-4a70-8CC9-9BD6FD4F98A6";

// The mutex has a null DACL, so any process of any user can take it and never
// give it back. At exit the store waits this long at most; the installer must not
// hang after its work is done for the sake of a failure counter.
inline constexpr DWORD kReportIdsExitLockTimeoutMs = 5000;

// The table, with the same bytes in memory and in the registry value.
struct ReportIdRecord {
  uint32_t count;                // used entries, 0 to kMaxReportIds
  uint32_t ids[kMaxReportIds];   // entries at index count and above carry no meaning
  uint16_t hits[kMaxReportIds];  // paired with ids by index; arithmetic wraps at 65536
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the record is stored in the registry as little-endian bytes");
static_assert(offsetof(ReportIdRecord, count) == 0);
static_assert(offsetof(ReportIdRecord, ids) == 4);
static_assert(offsetof(ReportIdRecord, hits) == 84);
static_assert(sizeof(ReportIdRecord) == 124);

// Counts one hit of `id`: a known id's hit count grows by one (wrapping), a new
// one is appended while there is room, and a hit of a new id in a full table is
// dropped.
void AddReportIdHit(ReportIdRecord* record, uint32_t id) noexcept;

// Adds the in-memory entries to the stored ones: a stored entry with the same id
// gains the hits, a new id is appended while there is room, otherwise dropped. A
// stored count above kMaxReportIds is taken as kMaxReportIds: another writer's
// fault must not make the merge read past the table, and the 20 entries it still
// holds are kept.
void MergeReportIdRecords(ReportIdRecord* stored, const ReportIdRecord& memory) noexcept;

struct ReportIdsWrite {
  bool write = false;  // false: leave the registry value as it is
  ReportIdRecord record = {};
};

// What the exit-time persist writes, given the stored value (null when missing
// or unreadable) and the in-memory record. A run without hits writes nothing. A
// stored value of exactly 124 bytes is merged into; any other is replaced by the
// in-memory record.
[[nodiscard]] ReportIdsWrite PlanReportIdsWrite(const BYTE* stored, DWORD stored_size,
                                                const ReportIdRecord& memory) noexcept;

// True when the process runs at the low mandatory integrity level; false before
// Vista and whenever the level cannot be read. A low-integrity process may not
// write the machine's keys, so it does not try.
[[nodiscard]] bool IsLowIntegrityProcess() noexcept;

// The in-memory record with its own lock: hits may come from the start-ping thread
// and the main thread at the same time (both can create the user id).
class ReportIdTable {
 public:
  ReportIdTable() noexcept = default;
  ReportIdTable(const ReportIdTable&) = delete;
  ReportIdTable& operator=(const ReportIdTable&) = delete;

  void Add(uint32_t id) noexcept;
  [[nodiscard]] ReportIdRecord Snapshot() const noexcept;

 private:
  mutable LLock lock_;
  ReportIdRecord record_ = {};
};

// The store. Exactly one lives in each program that records hits (see
// ProcessReportIds); it keeps its handle to the machine-wide mutex from static
// initialisation to process exit, and its destructor persists the run's hits.
class ReportIds : public GLock {
 public:
  using IntegrityCheck = bool (*)() noexcept;

  // The process-wide store: kReportIdsMutexName and IsLowIntegrityProcess.
  ReportIds() noexcept;
  // For tests that need their own store: another mutex, or an integrity level
  // that the test machine cannot produce.
  ReportIds(const wchar_t* mutex_name, IntegrityCheck is_low_integrity) noexcept;
  // Persists the hits of the run (see report_ids.cpp), then closes the mutex.
  ~ReportIds() override;

  // Always true: counting a failure must never become a failure of its own.
  bool AddReportId(uint32_t id) noexcept;
  [[nodiscard]] ReportIdRecord Snapshot() const noexcept { return table_.Snapshot(); }

 private:
  void Persist() noexcept;

  IntegrityCheck is_low_integrity_;
  ReportIdTable table_;
};

// The process-wide store, created during static initialisation. Referring to it
// (or to AddReportId) is what links it, and its exit-time persist, into a program.
[[nodiscard]] ReportIds& ProcessReportIds() noexcept;

// Counts one hit in the process-wide store. Always true.
bool AddReportId(uint32_t id) noexcept;
