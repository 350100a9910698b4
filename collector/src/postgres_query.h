// Small pieces of libpq the PostgreSQL report and rollup share: a parameterized
// statement, faults sorted into passing and lasting, binary values read, and a cursor
// read in batches.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace collector {

struct PgResultCloser {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// The values bound to $1, $2, ...: text, or bytes sent in binary form (bytea).
struct PgParams {
  std::vector<std::string> values;
  std::vector<int> formats;
  // Adds a text value; returns its placeholder, "$n".
  std::string Text(std::string value);
  std::string Binary(std::string bytes);
};

// A dropped connection, lack of resources, a server shutting down, serialization or
// deadlock: Unavailable (may mend); the rest Failed.
[[nodiscard]] StoreStatus PgFault(PGconn* connection, const PGresult* result, const std::string& what) noexcept;

// Runs sql with params; result_format 1 asks for every column in binary form.
[[nodiscard]] StoreStatus PgExec(PGconn* connection, const std::string& sql, const PgParams& params,
                                 PgResult& result, int result_format = 0) noexcept;

// Declares a cursor for sql (inside the caller's transaction) and hands each row, in
// binary form, to row(result, index); batches of batch rows. Closes the cursor. Running
// out of memory (in row too) is Unavailable.
[[nodiscard]] StoreStatus PgForEachRow(PGconn* connection, const std::string& sql, const PgParams& params,
                                       int batch,
                                       const std::function<StoreStatus(const PGresult*, int)>& row) noexcept;

// Binary column values (network byte order).
std::int64_t PgInt(const PGresult* result, int row, int column) noexcept;  // int2, int4 or int8
std::string_view PgBytes(const PGresult* result, int row, int column) noexcept;  // text or bytea
bool PgNull(const PGresult* result, int row, int column) noexcept;

}  // namespace collector
