#include "postgres_store.h"

namespace collector {

std::unique_ptr<PingStore> OpenPostgresStore(const std::string&, std::string& error) noexcept {
  error = "the PostgreSQL store is not built yet";
  return nullptr;
}

}  // namespace collector
