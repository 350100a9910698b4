// The SQLite store: one file, WAL, one writer.
#pragma once

#include <memory>
#include <string>

#include "store.h"

namespace collector {

std::unique_ptr<PingStore> OpenSqliteStore(const std::string& path, std::string& error) noexcept;

}  // namespace collector
