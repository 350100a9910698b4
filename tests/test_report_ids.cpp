#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/registry.h"
#include "ping/report_ids.h"
#include "tests/support/test_support.h"

// These tests use the machine's real shared value and mutex; ctest runs them
// alone (RESOURCE_LOCK), and every case deletes the value first.

namespace {

using Bytes = std::vector<BYTE>;

constexpr uint32_t kUserIdCreated = 0x0E41DB6B;  // the id the installer records
constexpr uint32_t kOtherId = 0x12345678;
// The shared table's place and lock, as every process of the product knows them.
constexpr wchar_t kSharedSubkey[] = L"Software\\Tarvik\\Tarvik Updater\\Shared";
constexpr wchar_t kValueName[] = L"report_ids";
constexpr wchar_t kMutexName[] =
    L"Global\\_QZ_Report_Ids_Lock_E6BF7C01-86AE-4a70-8CC9-9BD6FD4F98A6";
constexpr size_t kValueSize = 124;
constexpr uint32_t kTableEntries = 20;
constexpr DWORD kProcessDeadlineMs = 60000;
constexpr DWORD kAdderAbandonedExitCode = 5;  // report_id_adder --abandon-mutex

struct Entry {
  uint32_t id;
  uint16_t hits;
};

void PutLittleEndian(Bytes* bytes, size_t offset, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    (*bytes)[offset + i] = static_cast<BYTE>(value >> (8 * i));
  }
}

// A stored value, written out byte by byte from the registry layout rather
// than from the product's own struct.
Bytes Block(uint32_t count, const std::vector<Entry>& entries) {
  Bytes bytes(kValueSize, 0);
  PutLittleEndian(&bytes, 0, count, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    PutLittleEndian(&bytes, 4 + 4 * i, entries[i].id, 4);
    PutLittleEndian(&bytes, 84 + 2 * i, entries[i].hits, 2);
  }
  return bytes;
}

Bytes Block(const std::vector<Entry>& entries) {
  return Block(static_cast<uint32_t>(entries.size()), entries);
}

std::vector<Entry> Numbered(size_t count) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({static_cast<uint32_t>(0x100 + i), static_cast<uint16_t>(i + 1)});
  }
  return entries;
}

// The in-memory record of a run that counted `entries` hits, in that order.
ReportIdRecord MemoryRecord(const std::vector<Entry>& entries) {
  ReportIdRecord record = {};
  record.count = static_cast<uint32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    record.ids[i] = entries[i].id;
    record.hits[i] = entries[i].hits;
  }
  return record;
}

Bytes BytesOf(const ReportIdRecord& record) {
  const auto* begin = reinterpret_cast<const BYTE*>(&record);
  return Bytes(begin, begin + sizeof(record));
}

std::wstring Hex(uint32_t value) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"0x%08X", value);
  return text;
}

std::wstring AdderCommand(const std::vector<Entry>& entries, const std::wstring& options = L"") {
  std::wstring command = Quote(BinPath(L"report_id_adder.exe")) + options;
  for (const Entry& entry : entries) {
    command += L" " + Hex(entry.id) + L"*" + std::to_wstring(entry.hits);
  }
  return command;
}

void RunAdder(const std::wstring& command) {
  const ProcessOutcome outcome = RunProgram(command, kProcessDeadlineMs);
  REQUIRE(outcome.started);
  REQUIRE_FALSE(outcome.timed_out);
  REQUIRE(outcome.exit_code == 0);
}

void DeleteStoredValue() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  const LONG result = ::RegDeleteValueW(key, kValueName);
  ::RegCloseKey(key);
  REQUIRE((result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND));
}

void SetStoredValue(const Bytes& bytes) {
  HKEY key = nullptr;
  REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) == ERROR_SUCCESS);
  const LONG result = ::RegSetValueExW(key, kValueName, 0, REG_BINARY, bytes.data(),
                                       static_cast<DWORD>(bytes.size()));
  ::RegCloseKey(key);
  REQUIRE(result == ERROR_SUCCESS);
}

void PrepareStoredValue(const std::optional<Bytes>& bytes) {
  DeleteStoredValue();
  if (bytes) {
    SetStoredValue(*bytes);
  }
}

// Nothing when the value is missing.
std::optional<Bytes> ReadStoredValue() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  LONG result = ::RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, &size);
  Bytes bytes(size);
  if (result == ERROR_SUCCESS && size != 0) {
    result = ::RegQueryValueExW(key, kValueName, nullptr, &type, bytes.data(), &size);
  }
  ::RegCloseKey(key);
  if (result == ERROR_FILE_NOT_FOUND) {
    return std::nullopt;
  }
  REQUIRE(result == ERROR_SUCCESS);
  CHECK(type == REG_BINARY);
  bytes.resize(size);
  return bytes;
}

uint32_t GetLittleEndian(const Bytes& bytes, size_t offset, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = (value << 8) | bytes[offset + i];
  }
  return value;
}

uint32_t StoredCount(const Bytes& bytes) {
  return GetLittleEndian(bytes, 0, 4);
}

// Where the value of `bytes` holds the id, its hit count; -1 when absent or when
// the record is not a 124-byte table. Read from the registry layout, like Block.
int StoredHits(const Bytes& bytes, uint32_t id) {
  if (bytes.size() != kValueSize) {
    return -1;
  }
  const uint32_t count = StoredCount(bytes);
  for (uint32_t i = 0; i < count && i < kTableEntries; ++i) {
    if (GetLittleEndian(bytes, 4 + 4 * i, 4) == id) {
      return static_cast<int>(GetLittleEndian(bytes, 84 + 2 * i, 2));
    }
  }
  return -1;
}

// Kills a helper process that would otherwise run for ever, whatever the test's
// outcome.
class KillAtEnd {
 public:
  explicit KillAtEnd(HANDLE process) : process_(process) {}
  ~KillAtEnd() {
    ::TerminateProcess(process_, 0xDEAD);
    ::WaitForSingleObject(process_, kProcessDeadlineMs);
  }
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;

 private:
  HANDLE process_;
};

struct MergeCase {
  const char* name;
  std::optional<Bytes> stored;  // nothing: the value is missing
  std::vector<Entry> memory;    // the run's hits, in the order they were counted
  std::optional<Bytes> result;  // the value afterwards; nothing: still missing
};

std::vector<MergeCase> MergeCases() {
  const Bytes hundred_bytes(100, 0xAB);
  std::vector<Entry> full = Numbered(20);
  std::vector<Entry> full_with_more_hits = full;
  full_with_more_hits[3].hits = static_cast<uint16_t>(full_with_more_hits[3].hits + 2);
  std::vector<Entry> nineteen = Numbered(19);
  std::vector<Entry> nineteen_and_first_new = nineteen;
  nineteen_and_first_new.push_back({kOtherId, 1});

  return {
      {"missing value: the run's record is written",
       std::nullopt,
       {{kUserIdCreated, 3}},
       Block({{kUserIdCreated, 3}})},
      {"known id gains the hits",
       Block({{kUserIdCreated, 1}, {kOtherId, 1}}),
       {{kOtherId, 4}},
       Block({{kUserIdCreated, 1}, {kOtherId, 5}})},
      {"new id is appended",
       Block({{kUserIdCreated, 1}}),
       {{kOtherId, 2}, {kUserIdCreated, 1}},
       Block({{kUserIdCreated, 2}, {kOtherId, 2}})},
      {"entries past the count carry no meaning",
       Block(1, {{kUserIdCreated, 1}, {kOtherId, 7}}),
       {{kOtherId, 2}},
       Block({{kUserIdCreated, 1}, {kOtherId, 2}})},
      {"full table and a new id: written back unchanged",
       Block(full),
       {{kOtherId, 1}},
       Block(full)},
      {"one free entry: the first new id takes it, the next is dropped",
       Block(nineteen),
       {{kOtherId, 1}, {0x0BADF00D, 1}},
       Block(nineteen_and_first_new)},
      {"count above 20: clamped, its 20 entries kept",
       Block(25, full),
       {{0x103, 2}, {kOtherId, 1}},
       Block(full_with_more_hits)},
      {"hit counts wrap at 65536",
       Block({{kUserIdCreated, 65535}}),
       {{kUserIdCreated, 3}},
       Block({{kUserIdCreated, 2}})},
      {"100-byte value: replaced by the run's record",
       hundred_bytes,
       {{kUserIdCreated, 1}, {kOtherId, 2}},
       Block({{kUserIdCreated, 1}, {kOtherId, 2}})},
      {"empty value: replaced by the run's record",
       Bytes(),
       {{kOtherId, 1}},
       Block({{kOtherId, 1}})},
      // A 100-byte value would be replaced by any write, even of an empty record,
      // so it shows whether the store touched the registry at all.
      {"no hits: an existing value is left as it is", hundred_bytes, {}, hundred_bytes},
      {"no hits: a missing value stays missing", std::nullopt, {}, std::nullopt},
  };
}

bool LowIntegrity() noexcept {
  return true;
}
bool NotLowIntegrity() noexcept {
  return false;
}

}  // namespace

TEST_CASE("Record layout: 124 bytes, count, 20 ids, 20 hit counts, little-endian") {
  const Bytes expected = Block({{0x0A0B0C0D, 0x0102}, {0x11223344, 0xFFEE}});
  ReportIdRecord record = {};
  record.count = 2;
  record.ids[0] = 0x0A0B0C0D;
  record.hits[0] = 0x0102;
  record.ids[1] = 0x11223344;
  record.hits[1] = 0xFFEE;
  CHECK(BytesOf(record) == expected);
}

TEST_CASE("AddReportIdHit: counts per id, wraps, and stops taking new ids at 20") {
  ReportIdRecord record = {};
  for (int i = 0; i < 3; ++i) {
    AddReportIdHit(&record, kUserIdCreated);
  }
  CHECK(BytesOf(record) == Block({{kUserIdCreated, 3}}));

  for (int i = 0; i < 65536; ++i) {
    AddReportIdHit(&record, kUserIdCreated);
  }
  CHECK(BytesOf(record) == Block({{kUserIdCreated, 3}}));

  ReportIdRecord full = {};
  for (const Entry& entry : Numbered(20)) {
    AddReportIdHit(&full, entry.id);
  }
  AddReportIdHit(&full, kOtherId);  // no room: dropped
  AddReportIdHit(&full, 0x100);     // known: still counted
  std::vector<Entry> expected = Numbered(20);
  for (Entry& entry : expected) {
    entry.hits = 1;
  }
  expected[0].hits = 2;
  CHECK(BytesOf(full) == Block(expected));
}

TEST_CASE("Persisting: the merge table, as a pure function") {
  for (const MergeCase& merge_case : MergeCases()) {
    CAPTURE(merge_case.name);
    const Bytes* stored = merge_case.stored ? &*merge_case.stored : nullptr;
    const ReportIdsWrite plan = PlanReportIdsWrite(stored ? stored->data() : nullptr,
                                                   stored ? static_cast<DWORD>(stored->size()) : 0,
                                                   MemoryRecord(merge_case.memory));
    const std::optional<Bytes> result =
        plan.write ? std::optional<Bytes>(BytesOf(plan.record)) : merge_case.stored;
    CHECK(result == merge_case.result);
  }
}

TEST_CASE("Persisting: the merge table, end to end with report_id_adder and the real value") {
  for (const MergeCase& merge_case : MergeCases()) {
    CAPTURE(merge_case.name);
    PrepareStoredValue(merge_case.stored);
    RunAdder(AdderCommand(merge_case.memory));
    CHECK(ReadStoredValue() == merge_case.result);
  }
}

TEST_CASE("ReportIdTable: two threads counting at once lose no hit and no id") {
  // Long enough for the two threads to overlap for most of their run; the counts
  // wrap, so the expected value is taken modulo 65536.
  constexpr int kIterations = 1000000;
  constexpr uint32_t kIds = 8;
  ReportIdTable table;
  struct Worker {
    ReportIdTable* table;
    static DWORD WINAPI Run(void* parameter) {
      auto* worker = static_cast<Worker*>(parameter);
      for (int i = 0; i < kIterations; ++i) {
        worker->table->Add(0x500 + static_cast<uint32_t>(i) % kIds);
      }
      return 0;
    }
  } worker{&table};
  ScopedHandle first(::CreateThread(nullptr, 0, Worker::Run, &worker, CREATE_SUSPENDED, nullptr));
  ScopedHandle second(::CreateThread(nullptr, 0, Worker::Run, &worker, CREATE_SUSPENDED, nullptr));
  REQUIRE(first);
  REQUIRE(second);
  ::ResumeThread(first.get());
  ::ResumeThread(second.get());
  REQUIRE(::WaitForSingleObject(first.get(), kProcessDeadlineMs) == WAIT_OBJECT_0);
  REQUIRE(::WaitForSingleObject(second.get(), kProcessDeadlineMs) == WAIT_OBJECT_0);

  const ReportIdRecord record = table.Snapshot();
  REQUIRE(record.count == kIds);
  for (uint32_t i = 0; i < kIds; ++i) {
    CAPTURE(i);
    CHECK(record.ids[i] == 0x500 + i);
    CHECK(record.hits[i] == static_cast<uint16_t>(2 * kIterations / kIds));
  }
}

TEST_CASE("Persisting: adders running at once add up exactly") {
  // As XP the adders make the mutex with CreateMutexW; as Windows 7, with
  // CreateMutexExW and the integrity check in the path.
  for (const wchar_t* version : {L"winxp", L"win7"}) {
    CAPTURE(Narrow(version));
    const ScopedWineAppVersion app_version(L"report_id_adder.exe", version);
    PrepareStoredValue(Block({{kUserIdCreated, 10}}));
    constexpr uint16_t kAdders = 5;
    // Every adder counts its hits and then waits at the gate, so that all of them
    // reach the exit-time merge at the same moment rather than one by one as their
    // start-ups happen to finish.
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    const std::wstring ready_name = L"Local\\TarvikTest-ready-" + suffix;
    const std::wstring go_name = L"Local\\TarvikTest-go-" + suffix;
    ScopedHandle ready(::CreateSemaphoreW(nullptr, 0, kAdders, ready_name.c_str()));
    ScopedHandle go(::CreateEventW(nullptr, TRUE, FALSE, go_name.c_str()));
    REQUIRE(ready);
    REQUIRE(go);
    const std::wstring together = L" --together " + ready_name + L" " + go_name;
    std::vector<ScopedHandle> adders;
    for (uint16_t k = 0; k < kAdders; ++k) {
      adders.push_back(StartProgram(AdderCommand(
          {{kUserIdCreated, 7}, {0x200u + k, static_cast<uint16_t>(k + 1)}}, together)));
      REQUIRE(adders.back());
    }
    for (uint16_t k = 0; k < kAdders; ++k) {
      REQUIRE(::WaitForSingleObject(ready.get(), kProcessDeadlineMs) == WAIT_OBJECT_0);
    }
    REQUIRE(::SetEvent(go.get()));
    for (ScopedHandle& adder : adders) {
      const ProcessOutcome outcome = WaitForProgram(adder.get());
      REQUIRE_FALSE(outcome.timed_out);
      CHECK(outcome.exit_code == 0);
    }
    const std::optional<Bytes> stored = ReadStoredValue();
    REQUIRE(stored);
    REQUIRE(stored->size() == kValueSize);
    CHECK(StoredCount(*stored) == 1u + kAdders);  // one entry per distinct id
    CHECK(StoredHits(*stored, kUserIdCreated) == 10 + 7 * kAdders);
    for (uint16_t k = 0; k < kAdders; ++k) {
      CAPTURE(k);
      CHECK(StoredHits(*stored, 0x200u + k) == k + 1);
    }
  }
}

TEST_CASE("Persisting: a mutex held for ever costs the run its hits, not its exit") {
  const Bytes before = Block({{kUserIdCreated, 1}});
  PrepareStoredValue(before);

  SUBCASE("held by another process's store") {
    const std::wstring event_name =
        L"Local\\TarvikTest-held-" + std::to_wstring(::GetCurrentProcessId());
    ScopedHandle held(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    REQUIRE(held);
    ScopedHandle holder(StartProgram(Quote(BinPath(L"report_id_adder.exe")) + L" --hold-mutex " +
                                     Quote(event_name)));
    REQUIRE(holder);
    const KillAtEnd kill_holder(holder.get());
    const HANDLE either[] = {held.get(), holder.get()};
    REQUIRE(::WaitForMultipleObjects(2, either, FALSE, kProcessDeadlineMs) == WAIT_OBJECT_0);

    RunAdder(AdderCommand({{kUserIdCreated, 2}}));
    CHECK(ReadStoredValue() == std::optional<Bytes>(before));
  }

  SUBCASE("held by a process that knows only the mutex's name") {
    // Other processes of the product find the mutex by its name alone.
    // The holder killed above may have left it abandoned: taken all the same.
    ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, kMutexName));
    REQUIRE(mutex);
    const DWORD taken = ::WaitForSingleObject(mutex.get(), 0);
    REQUIRE((taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED));
    struct Release {
      HANDLE mutex;
      ~Release() { ::ReleaseMutex(mutex); }
    } release{mutex.get()};
    RunAdder(AdderCommand({{kUserIdCreated, 2}}));
    CHECK(ReadStoredValue() == std::optional<Bytes>(before));
  }
}

TEST_CASE("Persisting: a mutex abandoned by a dead owner is taken, and the hits are kept") {
  DeleteStoredValue();
  // The test keeps a handle of its own, so that the mutex, and its abandoned
  // state, outlive the process that dies holding it.
  ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, kMutexName));
  REQUIRE(mutex);
  const std::wstring abandon = Quote(BinPath(L"report_id_adder.exe")) + L" --abandon-mutex";

  // First shows that the helper really leaves the mutex abandoned.
  ProcessOutcome outcome = RunProgram(abandon, kProcessDeadlineMs);
  REQUIRE(outcome.exit_code == kAdderAbandonedExitCode);
  REQUIRE(::WaitForSingleObject(mutex.get(), 0) == WAIT_ABANDONED);
  REQUIRE(::ReleaseMutex(mutex.get()));

  outcome = RunProgram(abandon, kProcessDeadlineMs);
  REQUIRE(outcome.exit_code == kAdderAbandonedExitCode);
  RunAdder(AdderCommand({{kUserIdCreated, 2}}));
  CHECK(ReadStoredValue() == std::optional<Bytes>(Block({{kUserIdCreated, 2}})));
}

TEST_CASE("Persisting: a low-integrity process persists nothing") {
  // Wine cannot start a process at low integrity, so the store's decision is
  // tested through its integrity check: a fake stands in for the token query.
  struct IntegrityCase {
    ReportIds::IntegrityCheck is_low_integrity;
    std::optional<Bytes> result;
  };
  const IntegrityCase cases[] = {
      {&LowIntegrity, std::nullopt},
      {&NotLowIntegrity, Block({{kUserIdCreated, 2}})},
  };
  for (const IntegrityCase& integrity_case : cases) {
    CAPTURE(integrity_case.is_low_integrity == &LowIntegrity);
    DeleteStoredValue();
    {
      ReportIds store(kMutexName, integrity_case.is_low_integrity);
      CHECK(store.AddReportId(kUserIdCreated));
      CHECK(store.AddReportId(kUserIdCreated));
    }
    CHECK(ReadStoredValue() == integrity_case.result);
  }
}
