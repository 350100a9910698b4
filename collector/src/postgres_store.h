// The PostgreSQL store: several collectors write to one database; pings partitioned by day.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace collector {

std::unique_ptr<PingStore> OpenPostgresStore(const std::string& url, std::string& error) noexcept;

}  // namespace collector
