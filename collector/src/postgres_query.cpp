/*
 * Thin helpers over libpq. PgParams builds parallel lists of values and formats and hands out "$n"
 * placeholders. PgExec runs one parameterized statement into an owned PGresult and turns a failure
 * into a StoreStatus through PgFault. PgForEachRow pages through a server-side cursor with PgExec,
 * and PgInt, PgBytes and PgNull read binary-form columns. Each noexcept helper that catches
 * exceptions reports them as Unavailable.
 */
#include "postgres_query.h"

namespace collector {

// The placeholder number is the count after the push, so the first value is "$1". Format 0 is text
// and 1 is binary to libpq.
std::string PgParams::Text(std::string value) {
  values.push_back(std::move(value));
  formats.push_back(0);
  return "$" + std::to_string(values.size());
}

std::string PgParams::Binary(std::string bytes) {
  values.push_back(std::move(bytes));
  formats.push_back(1);
  return "$" + std::to_string(values.size());
}

StoreStatus PgFault(PGconn* connection, const PGresult* result, const std::string& what) noexcept try {
  std::string message = what + ": ";
  // A result's message is used when there is a result; otherwise the connection's.
  message += result ? PQresultErrorMessage(result) : PQerrorMessage(connection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // With no live connection the fault is always Unavailable, whatever its SQLSTATE.
  if (!connection || PQstatus(connection) != CONNECTION_OK) return {StoreStatus::Kind::Unavailable, message};
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state ? state : "";
  // SQLSTATE classes 08 (connection), 53 (insufficient resources), 57 (operator intervention) and
  // 40 (transaction rollback). A result without a code matches none of them and is Failed.
  for (const char* passing : {"08", "53", "57", "40"}) {
    if (code.rfind(passing, 0) == 0) return {StoreStatus::Kind::Unavailable, message};
  }
  return {StoreStatus::Kind::Failed, message};
} catch (...) {
  return {StoreStatus::Kind::Unavailable, "out of memory describing a fault"};
}

StoreStatus PgExec(PGconn* connection, const std::string& sql, const PgParams& params, PgResult& result,
                   int result_format) noexcept try {
  // The pointers refer to params.values' own storage, which outlives the call. Explicit lengths
  // let binary values hold zero bytes.
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& value : params.values) {
    values.push_back(value.data());
    lengths.push_back(static_cast<int>(value.size()));
  }
  // nullptr for the parameter types lets the server infer each one from its placeholder's context,
  // which is why callers add casts such as "::date".
  result.reset(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                            lengths.data(), params.formats.data(), result_format));
  // No result at all is treated as a fatal error and described through the connection.
  const ExecStatusType kind = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // The statement itself is the "what" of the message, so the log names the query that failed.
  if (kind != PGRES_COMMAND_OK && kind != PGRES_TUPLES_OK) return PgFault(connection, result.get(), sql);
  return StoreStatus::Success();
} catch (...) {
  return {StoreStatus::Kind::Unavailable, "out of memory running a query"};
}

StoreStatus PgForEachRow(PGconn* connection, const std::string& sql, const PgParams& params, int batch,
                         const std::function<StoreStatus(const PGresult*, int)>& row) noexcept try {
  PgResult result;
  StoreStatus status = PgExec(connection, "DECLARE tarvik_rows NO SCROLL CURSOR FOR " + sql, params, result);
  if (!status.ok()) return status;
  const std::string fetch = "FETCH " + std::to_string(batch) + " FROM tarvik_rows";
  for (;;) {
    // Rows are fetched in binary form. Resetting result frees the previous batch, so views into it
    // from row must not outlive the call.
    status = PgExec(connection, fetch, {}, result, 1);
    if (!status.ok()) return status;
    const int rows = PQntuples(result.get());
    for (int i = 0; i < rows; ++i) {
      status = row(result.get(), i);
      if (!status.ok()) return status;
    }
    // A short batch means the cursor is exhausted. When the row count is an exact multiple of
    // batch, one extra empty fetch ends the loop.
    if (rows < batch) break;
  }
  return PgExec(connection, "CLOSE tarvik_rows", {}, result);
} catch (...) {
  return {StoreStatus::Kind::Unavailable, "out of memory reading rows"};
}

// The bytes are read big-endian and then sign-extended by width. An int4 of FF FF FF FE becomes
// 0xFFFFFFFE, then -2.
std::int64_t PgInt(const PGresult* result, int row, int column) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  const int length = PQgetlength(result, row, column);
  std::uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 8 | bytes[i];
  switch (length) {
    case 2:
      return static_cast<std::int16_t>(value);
    case 4:
      return static_cast<std::int32_t>(value);
    default:
      return static_cast<std::int64_t>(value);
  }
}

// The view points into the result's storage and is valid only while that result is alive.
std::string_view PgBytes(const PGresult* result, int row, int column) noexcept {
  return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

bool PgNull(const PGresult* result, int row, int column) noexcept { return PQgetisnull(result, row, column) != 0; }

}  // namespace collector
