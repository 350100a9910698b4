/*
 * Gives PingStore's day-summary calls a default that reports Failed, and picks the backend from
 * the URL's scheme before opening it.
 */
#include "store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

namespace collector {

StoreStatus PingStore::DaysToSummarize(std::int64_t, std::vector<std::string>& days) noexcept {
  days.clear();
  return {StoreStatus::Kind::Failed, "this store keeps no day summaries"};
}

StoreStatus PingStore::SummarizeDay(const std::string&, std::int64_t, DayRollup& outcome) noexcept {
  outcome = {};
  return {StoreStatus::Kind::Failed, "this store keeps no day summaries"};
}

std::unique_ptr<PingStore> OpenStore(const std::string& url, std::string& error) noexcept {
  constexpr const char kSqlite[] = "sqlite:";
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    return OpenPostgresStore(url, error);
  }
  if (url.rfind(kSqlite, 0) == 0) {
    // sizeof kSqlite counts the terminating null, so subtracting one strips exactly the seven
    // characters of "sqlite:"; "sqlite:/tmp/a.db" opens "/tmp/a.db".
    return OpenSqliteStore(url.substr(sizeof kSqlite - 1), error);
  }
  // Any other scheme is refused rather than taken as a path; text without "://" falls through to
  // SQLite as a bare path.
  if (url.find("://") != std::string::npos) {
    error = "unknown database \"" + url +
            "\": give sqlite:PATH or postgresql://USER@HOST:PORT/DATABASE";
    return nullptr;
  }
  return OpenSqliteStore(url, error);
}

}  // namespace collector
