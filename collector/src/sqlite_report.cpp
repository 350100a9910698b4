#include "sqlite_report.h"

namespace collector {

StoreStatus SqliteReport(sqlite3*, const ReportQuery&, ReportData&) noexcept {
  return {StoreStatus::Kind::Failed, "the report is not built yet"};
}

}  // namespace collector
