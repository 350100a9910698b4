#include "ping/report_ids.h"

#include <sddl.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "common/registry.h"
#include "common/scoped_handle.h"
#include "ping/host_facts.h"

namespace {

// The low mandatory level's label.
constexpr wchar_t kLowIntegritySid[] = L"S-1-16-4096";

// Access for reading the token's integrity label.
constexpr DWORD kIntegrityTokenAccess = TOKEN_QUERY | TOKEN_QUERY_SOURCE;

// Never trusts a count field beyond the table, whoever wrote it.
uint32_t UsedEntries(const ReportIdRecord& record) noexcept {
  return record.count < kMaxReportIds ? record.count : kMaxReportIds;
}

uint16_t AddHits(uint16_t hits, uint16_t more) noexcept {
  return static_cast<uint16_t>(hits + more);
}

}  // namespace

void AddReportIdHit(ReportIdRecord* record, uint32_t id) noexcept {
  const uint32_t count = UsedEntries(*record);
  for (uint32_t i = 0; i < count; ++i) {
    if (record->ids[i] == id) {
      record->hits[i] = AddHits(record->hits[i], 1);
      return;
    }
  }
  if (count == kMaxReportIds) {
    return;
  }
  record->ids[count] = id;
  record->hits[count] = 1;
  record->count = count + 1;
}

void MergeReportIdRecords(ReportIdRecord* stored, const ReportIdRecord& memory) noexcept {
  stored->count = UsedEntries(*stored);
  const uint32_t memory_count = UsedEntries(memory);
  for (uint32_t i = 0; i < memory_count; ++i) {
    bool matched = false;
    // Every matching entry gains the hits: a table that some other writer left
    // with a duplicate id is not repaired here, only added to.
    for (uint32_t j = 0; j < stored->count; ++j) {
      if (stored->ids[j] == memory.ids[i]) {
        stored->hits[j] = AddHits(stored->hits[j], memory.hits[i]);
        matched = true;
      }
    }
    if (matched || stored->count == kMaxReportIds) {
      continue;
    }
    stored->ids[stored->count] = memory.ids[i];
    stored->hits[stored->count] = memory.hits[i];
    ++stored->count;
  }
}

ReportIdsWrite PlanReportIdsWrite(const BYTE* stored, DWORD stored_size,
                                  const ReportIdRecord& memory) noexcept {
  ReportIdsWrite plan;
  if (memory.count == 0) {
    return plan;
  }
  if (stored == nullptr || stored_size != sizeof(ReportIdRecord)) {
    // Whatever is there is not a table we can read; the run's own hits are the
    // best there is.
    plan.write = true;
    plan.record = memory;
    return plan;
  }
  std::memcpy(&plan.record, stored, sizeof(plan.record));
  MergeReportIdRecords(&plan.record, memory);
  plan.write = plan.record.count != 0;
  return plan;
}

bool IsLowIntegrityProcess() noexcept {
  // Integrity levels came with Vista.
  if (!IsVistaOrLater()) {
    return false;
  }
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), kIntegrityTokenAccess, token.put())) {
    return false;
  }
  DWORD size = 0;
  if (::GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  const std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
  if (!buffer) {
    return false;
  }
  if (!::GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.get(), size, &size)) {
    return false;
  }
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.get());
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(label->Label.Sid, &sid_text)) {
    return false;
  }
  const ScopedLocalMemory sid_text_owner(sid_text);
  return std::wcscmp(sid_text, kLowIntegritySid) == 0;
}

void ReportIdTable::Add(uint32_t id) noexcept {
  const ScopedLock hold(&lock_);
  AddReportIdHit(&record_, id);
}

ReportIdRecord ReportIdTable::Snapshot() const noexcept {
  const ScopedLock hold(&lock_);
  return record_;
}

ReportIds::ReportIds() noexcept : ReportIds(kReportIdsMutexName, &IsLowIntegrityProcess) {}

ReportIds::ReportIds(const wchar_t* mutex_name, IntegrityCheck is_low_integrity) noexcept
    : GLock(mutex_name), is_low_integrity_(is_low_integrity) {}

ReportIds::~ReportIds() {
  Persist();
}

bool ReportIds::AddReportId(uint32_t id) noexcept {
  table_.Add(id);
  return true;
}

void ReportIds::Persist() noexcept {
  const ReportIdRecord memory = table_.Snapshot();
  if (memory.count == 0 || is_low_integrity_()) {
    return;
  }
  // Without a mutex the merge still runs: losing a race with another writer costs
  // at most that writer's hits, while skipping would cost ours for certain. With
  // one, a bounded wait: whoever holds it may never let go (its null DACL lets
  // any process take it), and a few failure counts are not worth a hung exit.
  const bool guarded = has_mutex();
  if (guarded && !Lock(kReportIdsExitLockTimeoutMs)) {
    return;
  }
  BYTE* stored = nullptr;
  DWORD stored_size = 0;
  const HRESULT read = ReadRegistryValue(kUpdaterSharedKeyPath, kReportIdsValueName,
                                         kRegistryBinary, &stored, &stored_size);
  const std::unique_ptr<BYTE[]> stored_owner(stored);
  const ReportIdsWrite plan =
      PlanReportIdsWrite(SUCCEEDED(read) ? stored : nullptr, stored_size, memory);
  if (plan.write) {
    // A failed write loses this run's hits; there is no one left to tell.
    static_cast<void>(StoreReportIdsValue(reinterpret_cast<const BYTE*>(&plan.record)));
  }
  if (guarded) {
    static_cast<void>(Unlock());
  }
}

namespace {

// Created before the entry routine runs and destroyed after it has returned, so
// that every hit of the run, from any thread, reaches the registry.
ReportIds g_process_report_ids;

}  // namespace

ReportIds& ProcessReportIds() noexcept {
  return g_process_report_ids;
}

bool AddReportId(uint32_t id) noexcept {
  return g_process_report_ids.AddReportId(id);
}
