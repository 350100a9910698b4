// The SQLite store: one file, WAL, one writer.
#pragma once

// The schema (version 1). The report's queries (sqlite_report.cpp) read it too.
// Text columns hold only what the parser has validated as ASCII (version: digits and
// dots; region: letters; brand: letters, digits, "_"); every other value is bound as a
// BLOB of the exact bytes received, never decoded or interpreted. Pragmas: WAL,
// synchronous=FULL (a ping is answered only once its commit is on disk), busy_timeout.
// One writer connection; the report opens a read connection of its own.
//
//   CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);  -- one row: 1
//   CREATE TABLE IF NOT EXISTS pings (
//     id               INTEGER PRIMARY KEY,
//     received_ms      INTEGER NOT NULL,   -- Unix time in milliseconds, UTC
//     day              TEXT    NOT NULL,   -- 'YYYY-MM-DD' (UTC) of received_ms
//     event            INTEGER NOT NULL,   -- 0 Plain, 1 Start, 2 End, 3 ServiceErr
//     path_prefix      BLOB    NOT NULL,   -- bytes between the leading "/" and "install", as sent
//     version          TEXT    NOT NULL,   -- v
//     old_version      BLOB    NOT NULL,   -- old_v, bytes as sent (comes from the registry: anything)
//     language         BLOB    NOT NULL,   -- hl, as sent (empty today)
//     region           TEXT    NOT NULL,   -- gl
//     brand            TEXT    NOT NULL,
//     user_id          BLOB    NOT NULL,   -- userid, bytes as sent (the registry may hold anything)
//     result           INTEGER NOT NULL,   -- ec, 0..4294967295
//     automatic_update INTEGER NOT NULL,   -- 0/1
//     os               INTEGER NOT NULL,
//     error_info       BLOB,               -- einfo, bytes exactly as sent; NULL when absent
//     free_disk_mb     INTEGER,            -- fd; NULL when absent
//     administrator    INTEGER,            -- ia 0/1; NULL when absent
//     machine_id       BLOB,               -- mi; NULL when absent
//     truncated        INTEGER NOT NULL,   -- 0/1: the installer cut the ping at 2,048 characters
//     client_address   TEXT                -- NULL unless --keep-address
//   );
//   CREATE INDEX IF NOT EXISTS pings_by_group ON pings(day, version, brand, os);

#include <memory>
#include <string>

#include "store.h"

namespace collector {

std::unique_ptr<PingStore> OpenSqliteStore(const std::string& path, std::string& error) noexcept;

}  // namespace collector
