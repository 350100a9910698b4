// The SQLite store: one file, WAL, one writer.
#pragma once

// The schema (version 2; version 1 was the same without the day summaries, and is
// upgraded in place by Migrate). The report's queries (sqlite_report.cpp) and the
// rollup (sqlite_rollup.cpp) read it too.
// Text columns hold only what the parser has validated as ASCII (version: digits and
// dots; region: letters; brand: letters, digits, "_"); every other value is bound as a
// BLOB of the exact bytes received, never decoded or interpreted. Pragmas: WAL,
// synchronous=FULL (a ping is answered only once its commit is on disk), busy_timeout.
// One writer connection; the report and the rollup's reading open a read connection of
// their own.
//
//   CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);  -- one row: 2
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
//   CREATE INDEX IF NOT EXISTS pings_by_day ON pings(day);
//   -- over the day alone: a batch's entries all go to the index's end, so a commit
//   -- writes a page or two of it; version 1's pings_by_group (day, version, brand,
//   -- os) spread them over the index and doubled the pages each commit wrote.
//
// The day summaries (rollup.h): per group of a summarized day, what the report would
// count from its raw pings. Only the days listed in summarized_days are read from
// them; Insert deletes a day from that list when a ping for it is stored.
//
//   CREATE TABLE IF NOT EXISTS day_groups (
//     day TEXT NOT NULL, version TEXT NOT NULL, brand TEXT NOT NULL, os INTEGER NOT NULL,
//     pings INTEGER NOT NULL, runs_started INTEGER NOT NULL, runs_ended INTEGER NOT NULL,
//     succeeded INTEGER NOT NULL, failed INTEGER NOT NULL, elevation_declined INTEGER NOT NULL,
//     distinct_users   INTEGER NOT NULL,   -- exact, counted on the ids' bytes
//     user_hashes      BLOB    NOT NULL,   -- the distinct non-empty ids' UserHash (user_hash.h),
//                                          -- ascending, 8 bytes each, little-endian
//     PRIMARY KEY (day, version, brand, os));
//   CREATE TABLE IF NOT EXISTS day_failure_codes (     -- failed End pings by result
//     day, version, brand, os (as above), result INTEGER NOT NULL, pings INTEGER NOT NULL,
//     PRIMARY KEY (day, version, brand, os, result));
//   CREATE TABLE IF NOT EXISTS day_error_texts (       -- pings carrying einfo, by its bytes
//     day, version, brand, os, error_info BLOB NOT NULL, pings INTEGER NOT NULL,
//     PRIMARY KEY (day, version, brand, os, error_info));
//   CREATE TABLE IF NOT EXISTS day_free_disk (         -- failed End pings carrying fd
//     day, version, brand, os, free_disk_mb INTEGER NOT NULL, pings INTEGER NOT NULL,
//     PRIMARY KEY (day, version, brand, os, free_disk_mb));
//   CREATE TABLE IF NOT EXISTS summarized_days (day TEXT PRIMARY KEY);

#include <memory>
#include <string>

#include "store.h"

namespace collector {

std::unique_ptr<PingStore> OpenSqliteStore(const std::string& path, std::string& error) noexcept;

}  // namespace collector
