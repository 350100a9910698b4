#include "sqlite_store.h"

namespace collector {

std::unique_ptr<PingStore> OpenSqliteStore(const std::string&, std::string& error) noexcept {
  error = "the SQLite store is not built yet";
  return nullptr;
}

}  // namespace collector
