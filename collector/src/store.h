// Where pings are kept: SQLite on one machine, PostgreSQL for several collectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ping.h"
#include "report.h"

namespace collector {

struct StoreStatus {
  enum class Kind { Ok, Unavailable, Failed };
  Kind kind = Kind::Ok;
  // Unavailable: the store cannot take the write now (database down, disk full); the
  // server answers 503 and the installer's ping is lost, never half stored.
  // Failed: a fault that trying again will not mend (schema missing, bad URL).
  std::string message;
  bool ok() const noexcept { return kind == Kind::Ok; }
  static StoreStatus Success() { return {}; }
};

struct DayRollup {
  enum class Kind { Summarized, NotClosed, Changed };
  Kind kind = Kind::NotClosed;
  std::int64_t pings = 0;  // the pings summarized
};

class PingStore {
 public:
  virtual ~PingStore() = default;
  // Makes or updates the schema; idempotent.
  [[nodiscard]] virtual StoreStatus Migrate() noexcept = 0;
  // Stores every ping in one transaction; Ok means each is durable (on disk, or
  // committed by the server) when this returns. A failure stores none of them.
  [[nodiscard]] virtual StoreStatus Insert(const std::vector<Ping>& pings) noexcept = 0;
  // The figures of the report for the filters given.
  [[nodiscard]] virtual StoreStatus Report(const ReportQuery& query,
                                           ReportData& data) noexcept = 0;

  // The day summaries (rollup.h): the closed days at now_ms (UTC, ms) that hold pings
  // and are not summarized, "YYYY-MM-DD", oldest first.
  [[nodiscard]] virtual StoreStatus DaysToSummarize(std::int64_t now_ms,
                                                    std::vector<std::string>& days) noexcept;
  // Summarizes one day from its raw pings, unless it is not closed at now_ms or a ping
  // arrived while it was read (then it stays read raw, to be tried again later).
  [[nodiscard]] virtual StoreStatus SummarizeDay(const std::string& day, std::int64_t now_ms,
                                                 DayRollup& outcome) noexcept;
};

// "sqlite:PATH" (or a bare path) or "postgresql://..." / "postgres://...". On failure
// returns null and says why in error.
std::unique_ptr<PingStore> OpenStore(const std::string& url, std::string& error) noexcept;

}  // namespace collector
