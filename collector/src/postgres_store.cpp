#include "postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "postgres_report.h"
#include "postgres_rollup.h"
#include "rollup.h"

namespace collector {

namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultCloser {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

struct OptionsCloser {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

constexpr int kSchemaVersion = 2;
// Serializes migrations and partition making among collectors sharing the database.
constexpr const char kSchemaLockKey[] = "7346110301";

// Each statement stands alone so that a collector migrating while another runs finds
// every step already done.
constexpr const char* kMigration[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)",
    "INSERT INTO schema_version (version) SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM schema_version)",
    "CREATE SEQUENCE IF NOT EXISTS pings_id_seq AS bigint",
    "CREATE TABLE IF NOT EXISTS pings ("
    " id bigint NOT NULL DEFAULT nextval('pings_id_seq'),"
    " received_at timestamptz NOT NULL,"
    " day date NOT NULL,"
    " event smallint NOT NULL,"
    " path_prefix bytea NOT NULL,"
    " version text NOT NULL,"
    " old_version bytea NOT NULL,"
    " language bytea NOT NULL,"
    " region text NOT NULL,"
    " brand text NOT NULL,"
    " user_id bytea NOT NULL,"
    " result bigint NOT NULL CHECK (result BETWEEN 0 AND 4294967295),"
    " automatic_update boolean NOT NULL,"
    " os integer NOT NULL,"
    " error_info bytea,"
    " free_disk_mb bigint,"
    " administrator boolean,"
    " machine_id bytea,"
    " truncated boolean NOT NULL,"
    " client_address text"
    ") PARTITION BY RANGE (received_at)",
    "ALTER SEQUENCE pings_id_seq OWNED BY pings.id",
    "CREATE TABLE IF NOT EXISTS pings_default PARTITION OF pings DEFAULT",
    // The day index finds the days still to summarize and a day's pings when a summary
    // is checked. It holds the day alone: version 1's index over (day, version, brand,
    // os) and its index of the failures, read by a report that grouped in SQL, cost
    // every insert collation-aware text comparisons, and nothing reads them now.
    "DROP INDEX IF EXISTS pings_failures",
    "DROP INDEX IF EXISTS pings_by_group",
    "CREATE INDEX IF NOT EXISTS pings_by_day ON pings (day)",
    // The day summaries (version 2): plain tables, small beside the pings.
    "CREATE TABLE IF NOT EXISTS day_groups ("
    " day date NOT NULL, version text NOT NULL, brand text NOT NULL, os integer NOT NULL,"
    " pings bigint NOT NULL, runs_started bigint NOT NULL, runs_ended bigint NOT NULL,"
    " succeeded bigint NOT NULL, failed bigint NOT NULL, elevation_declined bigint NOT NULL,"
    " distinct_users bigint NOT NULL, user_hashes bytea NOT NULL,"
    " PRIMARY KEY (day, version, brand, os))",
    "CREATE TABLE IF NOT EXISTS day_failure_codes ("
    " day date NOT NULL, version text NOT NULL, brand text NOT NULL, os integer NOT NULL,"
    " result bigint NOT NULL, pings bigint NOT NULL, PRIMARY KEY (day, version, brand, os, result))",
    // No key on the error text: an index entry has a size limit an installer's text
    // could pass.
    "CREATE TABLE IF NOT EXISTS day_error_texts ("
    " day date NOT NULL, version text NOT NULL, brand text NOT NULL, os integer NOT NULL,"
    " error_info bytea NOT NULL, pings bigint NOT NULL)",
    "CREATE INDEX IF NOT EXISTS day_error_texts_by_day ON day_error_texts (day)",
    "CREATE TABLE IF NOT EXISTS day_free_disk ("
    " day date NOT NULL, version text NOT NULL, brand text NOT NULL, os integer NOT NULL,"
    " free_disk_mb bigint NOT NULL, pings bigint NOT NULL,"
    " PRIMARY KEY (day, version, brand, os, free_disk_mb))",
    "CREATE TABLE IF NOT EXISTS summarized_days (day date PRIMARY KEY)",
};

// The statement every batch is: one round trip, the rows as arrays.
constexpr const char kInsertName[] = "tarvik_insert_pings";
// The data-modifying WITH reopens the batch's days in the insert's own statement: a
// ping stored for a summarized day makes the report read that day raw again. Its lock
// on summarized_days orders it with a summarizer's write (see the rollup).
constexpr const char kInsertSql[] =
    "WITH reopened AS (DELETE FROM summarized_days WHERE day = ANY($2::date[]))"
    " INSERT INTO pings (received_at, day, event, path_prefix, version, old_version, language,"
    " region, brand, user_id, result, automatic_update, os, error_info, free_disk_mb,"
    " administrator, machine_id, truncated, client_address)"
    " SELECT timestamptz 'epoch' + ms * interval '1 millisecond', d, e, pp, v, ov, hl, gl, b,"
    " u, r, au, o, ei, fd, ia, mi, t, ca"
    " FROM unnest($1::bigint[], $2::date[], $3::smallint[], $4::bytea[], $5::text[],"
    " $6::bytea[], $7::bytea[], $8::text[], $9::text[], $10::bytea[], $11::bigint[],"
    " $12::boolean[], $13::integer[], $14::bytea[], $15::bigint[], $16::boolean[],"
    " $17::bytea[], $18::boolean[], $19::text[])"
    " AS x(ms, d, e, pp, v, ov, hl, gl, b, u, r, au, o, ei, fd, ia, mi, t, ca)";
constexpr int kInsertColumns = 19;

// The UTC day of a time, computed here: a partition's name is made only from it.
bool UtcDay(std::int64_t unix_ms, int& year, int& month, int& day) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return false;
  year = parts.tm_year + 1900;
  month = parts.tm_mon + 1;
  day = parts.tm_mday;
  return year >= 1970 && year <= 9999;
}

// One column of a batch as an array in PostgreSQL's binary form: one dimension,
// whether a NULL is among the elements, their type, their count and lower bound 1, then
// each element as its length (-1 for NULL) and its bytes, every integer big-endian.
// Nothing an installer sent is ever parsed by the server, and nothing is escaped.
class BinaryArray {
 public:
  // Element types by their fixed object identifiers (pg_type.h).
  static constexpr std::uint32_t kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                                 kDate = 1082;

  BinaryArray(std::uint32_t element_type, std::size_t elements) : element_type_(element_type) {
    data_.reserve(kHeader + elements * 16);
    data_.resize(kHeader);
  }

  void Bytes(const std::string& bytes) {
    PutInteger(static_cast<std::uint32_t>(bytes.size()), 4);
    data_ += bytes;
    ++count_;
  }
  void Bytes(const std::optional<std::string>& bytes) { bytes ? Bytes(*bytes) : Null(); }
  void Integer(std::int64_t value, int width) {
    PutInteger(static_cast<std::uint32_t>(width), 4);
    PutInteger(static_cast<std::uint64_t>(value), width);
    ++count_;
  }
  void Integer(std::optional<std::int64_t> value, int width) { value ? Integer(*value, width) : Null(); }
  void Bool(bool value) { Integer(value ? 1 : 0, 1); }
  void Bool(std::optional<bool> value) { value ? Bool(*value) : Null(); }

  const std::string& Finish() {
    std::string header;
    Put(header, 1, 4);  // dimensions
    Put(header, has_null_ ? 1 : 0, 4);
    Put(header, element_type_, 4);
    Put(header, count_, 4);
    Put(header, 1, 4);  // lower bound
    data_.replace(0, kHeader, header);
    return data_;
  }

 private:
  static constexpr std::size_t kHeader = 20;

  static void Put(std::string& out, std::uint64_t value, int width) {
    char bytes[8];
    for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
    out.append(bytes, static_cast<std::size_t>(width));
  }
  void PutInteger(std::uint64_t value, int width) { Put(data_, value, width); }
  void Null() {
    PutInteger(0xffffffffu, 4);  // length -1
    has_null_ = true;
    ++count_;
  }

  std::uint32_t element_type_;
  std::string data_;
  std::uint32_t count_ = 0;
  bool has_null_ = false;
};

// A date travels as days since 2000-01-01.
std::int64_t PostgresDay(std::int64_t unix_ms) {
  constexpr std::int64_t kDay = 86400000, kDaysFrom1970To2000 = 10957;
  int y, m, d;
  if (!UtcDay(unix_ms, y, m, d)) return -kDaysFrom1970To2000;  // 1970-01-01, as the partitions take it
  std::int64_t days = unix_ms / kDay;
  if (days * kDay > unix_ms) --days;  // floor, for times before 1970 too
  return days - kDaysFrom1970To2000;
}

// One connection and what was prepared on it. The writer keeps one; each report opens
// its own, so that a long report never holds up the pings.
struct Session {
  explicit Session(const std::string& url_) : url(url_) {}

  [[nodiscard]] StoreStatus Connect() {
    if (Alive()) return {};
    connection.reset();
    insert_prepared = false;
    // connect_timeout comes first so that one given in the URL wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", url.c_str(), nullptr};
    Connection fresh(PQconnectdbParams(keys, values, 1));
    if (!fresh) return {StoreStatus::Kind::Unavailable, "out of memory connecting"};
    if (PQstatus(fresh.get()) != CONNECTION_OK) {
      return {StoreStatus::Kind::Unavailable,
              "cannot connect to PostgreSQL: " + Trimmed(PQerrorMessage(fresh.get()))};
    }
    connection = std::move(fresh);
    // Pings are answered only once committed; a server default that says otherwise
    // does not apply to this connection. UTC makes day arithmetic the collector's.
    StoreStatus status = Run("SET synchronous_commit = on", {});
    if (status.ok()) status = Run("SET TIME ZONE 'UTC'", {});
    // "already exists, skipping" from every idempotent step is no news for the log.
    if (status.ok()) status = Run("SET client_min_messages = warning", {});
    return status;
  }

  // A server that went away while the connection was idle has closed its end. Reading
  // what is pending (libpq's socket never blocks) finds that out before a batch is
  // spent on the dead connection: the first read may bring the server's farewell
  // message, the second its end of file.
  [[nodiscard]] bool Alive() noexcept {
    for (int read = 0; read < 2; ++read) {
      if (!connection || PQstatus(connection.get()) != CONNECTION_OK) return false;
      if (PQconsumeInput(connection.get()) != 1) return false;
    }
    return PQstatus(connection.get()) == CONNECTION_OK;
  }

  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // A dropped connection is Unavailable (the next call connects again); anything
  // else the server refused is Failed.
  [[nodiscard]] StoreStatus Fault(PGresult* result, const std::string& what) {
    std::string message = what + ": ";
    message += Trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(connection.get()));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
      connection.reset();
      insert_prepared = false;
      return {StoreStatus::Kind::Unavailable, message};
    }
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    // Classes 08 (connection), 53 (resources: disk full, too many connections),
    // 57 (shutting down) and 40 (serialization, deadlock) may mend on their own.
    if (code.rfind("08", 0) == 0 || code.rfind("53", 0) == 0 || code.rfind("57", 0) == 0 ||
        code.rfind("40", 0) == 0) {
      if (code.rfind("57", 0) == 0 || code.rfind("08", 0) == 0) {
        connection.reset();
        insert_prepared = false;
      }
      return {StoreStatus::Kind::Unavailable, message};
    }
    return {StoreStatus::Kind::Failed, message};
  }

  [[nodiscard]] StoreStatus Run(const char* sql, const std::vector<std::string>& parameters) {
    Result result;
    return Query(sql, parameters, result);
  }

  [[nodiscard]] StoreStatus Query(const char* sql, const std::vector<std::string>& parameters, Result& result) {
    std::vector<const char*> values;
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    result.reset(PQexecParams(connection.get(), sql, static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
    ExecStatusType kind = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (kind != PGRES_COMMAND_OK && kind != PGRES_TUPLES_OK) return Fault(result.get(), sql);
    return {};
  }

  void Abort() {
    if (connection && PQstatus(connection.get()) == CONNECTION_OK) {
      Result ignored(PQexec(connection.get(), "ROLLBACK"));
    }
  }

  const std::string& url;
  Connection connection;
  bool insert_prepared = false;
};

class PostgresStore final : public PingStore {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}

  StoreStatus Migrate() noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      StoreStatus status = session_.Connect();
      if (!status.ok()) return status;
      status = session_.Run("BEGIN", {});
      if (!status.ok()) return status;
      status = session_.Run("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLockKey});
      for (const char* statement : kMigration) {
        if (!status.ok()) break;
        status = session_.Run(statement, {});
      }
      if (status.ok()) status = CheckVersion();
      if (!status.ok()) {
        session_.Abort();
        return status;
      }
      return session_.Run("COMMIT", {});
    } catch (const std::exception& e) {
      return {StoreStatus::Kind::Failed, std::string("migrate: ") + e.what()};
    }
  }

  StoreStatus Insert(const std::vector<Ping>& pings) noexcept override {
    // Two writers may store at once, each on a connection of its own: while one
    // batch's commit is flushed to the server's disk, the next one is inserted.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    Session* session = &session_;
    if (!lock.owns_lock()) {
      lock = std::unique_lock<std::mutex>(second_mutex_);
      session = &second_session_;
    }
    try {
      if (pings.empty()) return Reachable(*session);
      StoreStatus status = session->Connect();
      if (!status.ok()) return status;
      std::set<std::int64_t> days;  // the first millisecond of each day, UTC
      for (const Ping& ping : pings) {
        days.insert(DayStart(ping.received_unix_ms));
      }
      for (std::int64_t day : days) {
        if (PartitionKnown(day)) continue;
        status = MakePartition(*session, day);
        if (!status.ok()) return status;
      }
      using A = BinaryArray;
      const std::uint32_t types[kInsertColumns] = {A::kInt8, A::kDate,  A::kInt2,  A::kBytea, A::kText,
                                                   A::kBytea, A::kBytea, A::kText, A::kText,  A::kBytea,
                                                   A::kInt8,  A::kBool,  A::kInt4, A::kBytea, A::kInt8,
                                                   A::kBool,  A::kBytea, A::kBool, A::kText};
      std::vector<BinaryArray> arrays;
      arrays.reserve(kInsertColumns);
      for (std::uint32_t type : types) arrays.emplace_back(type, pings.size());
      for (const Ping& ping : pings) {
        arrays[0].Integer(ping.received_unix_ms, 8);
        arrays[1].Integer(PostgresDay(ping.received_unix_ms), 4);
        arrays[2].Integer(static_cast<int>(ping.event), 2);
        arrays[3].Bytes(ping.path_prefix);
        arrays[4].Bytes(ping.version);
        arrays[5].Bytes(ping.old_version);
        arrays[6].Bytes(ping.language);
        arrays[7].Bytes(ping.region);
        arrays[8].Bytes(ping.brand);
        arrays[9].Bytes(ping.user_id);
        arrays[10].Integer(static_cast<std::int64_t>(ping.result), 8);
        arrays[11].Bool(ping.automatic_update);
        arrays[12].Integer(ping.os, 4);
        arrays[13].Bytes(ping.error_info);
        arrays[14].Integer(ping.free_disk_mb, 8);
        arrays[15].Bool(ping.administrator);
        arrays[16].Bytes(ping.machine_id);
        arrays[17].Bool(ping.truncated);
        arrays[18].Bytes(ping.client_address);
      }
      if (!session->insert_prepared) {
        Result prepared(PQprepare(session->connection.get(), kInsertName, kInsertSql, 0, nullptr));
        if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
          return session->Fault(prepared.get(), "preparing the insert");
        }
        session->insert_prepared = true;
      }
      const char* values[kInsertColumns];
      int lengths[kInsertColumns];
      int formats[kInsertColumns];
      for (int i = 0; i < kInsertColumns; ++i) {
        const std::string& array = arrays[static_cast<std::size_t>(i)].Finish();
        values[i] = array.data();
        lengths[i] = static_cast<int>(array.size());
        formats[i] = 1;  // binary
      }
      // A single statement is its own transaction: the reopening of the batch's days and
      // all its pings, or none of it, and with synchronous_commit on (set when
      // connecting) committed on the server's disk. One statement is one round trip.
      Result result(PQexecPrepared(session->connection.get(), kInsertName, kInsertColumns, values,
                                   lengths, formats, 0));
      if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        return session->Fault(result.get(), "storing the pings");
      }
      return StoreStatus::Success();
    } catch (const std::exception& e) {
      return {StoreStatus::Kind::Failed, std::string("storing the pings: ") + e.what()};
    }
  }

  StoreStatus Report(const ReportQuery& query, ReportData& data) noexcept override;

  StoreStatus DaysToSummarize(std::int64_t now_ms, std::vector<std::string>& days) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      StoreStatus status = session_.Connect();
      if (!status.ok()) return status;
      return Checked(PostgresDaysToSummarize(session_.connection.get(), LastClosedDay(now_ms), days));
    } catch (const std::exception& e) {
      return {StoreStatus::Kind::Failed, std::string("finding the days to summarize: ") + e.what()};
    }
  }

  // The day is read on a connection of its own; the writer's connection takes the
  // short write.
  StoreStatus SummarizeDay(const std::string& day, std::int64_t now_ms, DayRollup& outcome) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      outcome = {};
      if (!DayIsClosed(day, now_ms)) return StoreStatus::Success();
      Session reader(url_);
      StoreStatus status = reader.Connect();
      if (status.ok()) status = session_.Connect();
      if (!status.ok()) return status;
      return Checked(PostgresSummarizeDay(reader.connection.get(), session_.connection.get(), day, outcome));
    } catch (const std::exception& e) {
      return {StoreStatus::Kind::Failed, "summarizing " + day + ": " + e.what()};
    }
  }

 private:
  // After a fault the writer's connection may be gone: the next call connects again.
  StoreStatus Checked(StoreStatus status) {
    if (!status.ok() && PQstatus(session_.connection.get()) != CONNECTION_OK) {
      session_.connection.reset();
      session_.insert_prepared = false;
    }
    return status;
  }

  static std::int64_t DayStart(std::int64_t unix_ms) {
    constexpr std::int64_t kDay = 86400000;
    std::int64_t start = unix_ms / kDay * kDay;
    return start > unix_ms ? start - kDay : start;  // floor, for times before 1970 too
  }


  // The health probe's empty commit: a round trip, so that a server gone away is
  // found out even when no ping comes to tell.
  static StoreStatus Reachable(Session& session) {
    StoreStatus status = session.Connect();
    if (!status.ok()) return status;
    return session.Run("SELECT 1", {});
  }

  StoreStatus CheckVersion() {
    Result result;
    StoreStatus status = session_.Query("SELECT max(version) FROM schema_version", {}, result);
    if (!status.ok()) return status;
    if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0)) {
      return {StoreStatus::Kind::Failed, "the schema_version table is empty"};
    }
    int version = std::atoi(PQgetvalue(result.get(), 0, 0));
    if (version > kSchemaVersion) {
      return {StoreStatus::Kind::Failed,
              "the database's schema is version " + std::to_string(version) +
                  ", newer than this collector's " + std::to_string(kSchemaVersion)};
    }
    // Version 1 had no summaries: the tables made above are all it lacks.
    if (version < kSchemaVersion) return session_.Run("UPDATE schema_version SET version = 2", {});
    return {};
  }

  // Makes the partition of the day beginning at day_start. Its name and bounds come
  // from the date computed above, never from a request. Should the default partition
  // already hold rows of that day, PostgreSQL refuses the new one and the rows go on
  // landing in the default partition: nothing is lost.
  StoreStatus MakePartition(Session& session, std::int64_t day_start) {
    int y, m, d, ny, nm, nd;
    if (!UtcDay(day_start, y, m, d) || !UtcDay(day_start + 86400000, ny, nm, nd)) {
      RecordPartition(day_start);  // out of any partition's range: the default takes it
      return {};
    }
    char sql[256];
    std::snprintf(sql, sizeof sql,
                  "CREATE TABLE IF NOT EXISTS pings_%04d%02d%02d PARTITION OF pings FOR VALUES"
                  " FROM ('%04d-%02d-%02d 00:00:00+00') TO ('%04d-%02d-%02d 00:00:00+00')",
                  y, m, d, y, m, d, ny, nm, nd);
    StoreStatus status = session.Run("BEGIN", {});
    if (!status.ok()) return status;
    status = session.Run("SELECT pg_advisory_xact_lock($1::bigint)", {kSchemaLockKey});
    if (status.ok()) status = session.Run(sql, {});
    if (!status.ok()) {
      session.Abort();
      if (status.kind == StoreStatus::Kind::Unavailable) return status;
      // Refused (for instance when the default partition holds that day's rows).
      RecordPartition(day_start);
      return {};
    }
    status = session.Run("COMMIT", {});
    if (status.ok()) RecordPartition(day_start);
    return status;
  }

  bool PartitionKnown(std::int64_t day_start) {
    std::lock_guard<std::mutex> lock(partitions_mutex_);
    return partitions_.count(day_start) != 0;
  }

  void RecordPartition(std::int64_t day_start) {
    std::lock_guard<std::mutex> lock(partitions_mutex_);
    partitions_.insert(day_start);
  }

  std::mutex mutex_;
  std::string url_;
  Session session_{url_};  // the writer's connection, used under mutex_
  std::mutex second_mutex_;
  Session second_session_{url_};  // a second writer's, used under second_mutex_
  std::mutex partitions_mutex_;
  std::set<std::int64_t> partitions_;  // days whose partition is known to exist
};

StoreStatus PostgresStore::Report(const ReportQuery& query, ReportData& data) noexcept {
  try {
    data = ReportData{};
    Session reader(url_);
    StoreStatus status = reader.Connect();
    if (!status.ok()) return status;
    return PostgresReport(reader.connection.get(), query, data);
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Failed, std::string("the report failed: ") + e.what()};
  }
}

}  // namespace

std::unique_ptr<PingStore> OpenPostgresStore(const std::string& url, std::string& error) noexcept {
  try {
    char* parse_error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsCloser> options(PQconninfoParse(url.c_str(), &parse_error));
    if (!options) {
      error = "the PostgreSQL URL \"" + url + "\" is not valid: " +
              (parse_error ? parse_error : "out of memory");
      PQfreemem(parse_error);
      while (!error.empty() && error.back() == '\n') error.pop_back();
      return nullptr;
    }
    // Connecting waits for the first call, so a collector started before its database
    // is up serves 503 until the database answers.
    return std::make_unique<PostgresStore>(url);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace collector
