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

constexpr int kSchemaVersion = 1;
// Serializes migrations and partition making among collectors sharing the database.
constexpr const char kSchemaLockKey[] = "7346110301";

// Each statement stands alone so that a collector migrating while another runs finds
// every step already done.
constexpr const char* kMigration[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)",
    "INSERT INTO schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version)",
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
    "CREATE INDEX IF NOT EXISTS pings_by_group ON pings (day, version, brand, os)",
    // The failed runs are a small part of the pings: the report's failure figures read
    // only this index, whose columns carry every filter.
    "CREATE INDEX IF NOT EXISTS pings_failures ON pings (result, free_disk_mb)"
    " INCLUDE (day, version, brand, os) WHERE event = 2 AND result <> 0",
};

// The statement every batch is: one round trip, the rows as arrays.
constexpr const char kInsertName[] = "tarvik_insert_pings";
constexpr const char kInsertSql[] =
    "INSERT INTO pings (received_at, day, event, path_prefix, version, old_version, language,"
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
    if (connection && PQstatus(connection.get()) == CONNECTION_OK) return {};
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
      if (pings.empty()) return StoreStatus::Success();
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
      // A single statement is its own transaction: all the batch or none of it, and
      // with synchronous_commit on (set when connecting) committed on the server's disk.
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

 private:
  static std::int64_t DayStart(std::int64_t unix_ms) {
    constexpr std::int64_t kDay = 86400000;
    std::int64_t start = unix_ms / kDay * kDay;
    return start > unix_ms ? start - kDay : start;  // floor, for times before 1970 too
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

    // Fixed text with numbered parameters; received_at repeats the day range so that
    // only the partitions of those days are read.
    std::string where = " WHERE true";
    std::vector<std::string> parameters;
    auto add = [&](const std::string& clause, const std::string& value) {
      parameters.push_back(value);
      std::string n = "$" + std::to_string(parameters.size());
      std::string text = clause;
      for (std::size_t at; (at = text.find('?')) != std::string::npos;) text.replace(at, 1, n);
      where += text;
    };
    if (query.from) add(" AND day >= ?::date AND received_at >= ?::date::timestamp AT TIME ZONE 'UTC'", *query.from);
    if (query.to) {
      add(" AND day <= ?::date AND received_at < (?::date + 1)::timestamp AT TIME ZONE 'UTC'", *query.to);
    }
    if (query.version) add(" AND version = ?", *query.version);
    if (query.brand) add(" AND brand = ?", *query.brand);
    if (query.os) add(" AND os = ?::integer", std::to_string(*query.os));

    status = reader.Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {});
    if (!status.ok()) return status;
    struct Rollback {
      Session& session;
      ~Rollback() { session.Abort(); }
    } rollback{reader};
    // Enough memory for the groups' sorts and hashes to stay out of temporary files;
    // for this transaction only.
    status = reader.Run("SET LOCAL work_mem = '256MB'", {});
    if (!status.ok()) return status;

    // The funnel per group; the totals are the groups' sums but for the distinct users,
    // counted by hashing rather than by the sort count(DISTINCT) would make of the
    // whole table.
    Result result;
    status = reader.Query(("SELECT 0, to_char(day, 'YYYY-MM-DD'),"
                    " version, brand, os, count(*),"
                    " count(*) FILTER (WHERE event = 1), count(*) FILTER (WHERE event = 2),"
                    " count(*) FILTER (WHERE event = 2 AND result = 0),"
                    " count(*) FILTER (WHERE event = 2 AND result <> 0),"
                    " count(*) FILTER (WHERE event = 2 AND result = 1223),"
                    " count(DISTINCT NULLIF(user_id, ''::bytea))"
                    " FROM pings" + where +
                    " GROUP BY day, version, brand, os")
                       .c_str(),
                   parameters, result);
    if (!status.ok()) {
      const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
      if (state && std::string(state) == "42P01") {  // undefined_table
        status.message = "the database holds no pings table: run \"tarvik-collector migrate\" first";
      }
      return status;
    }
    auto number = [&](int row, int column) -> std::int64_t {
      return PQgetisnull(result.get(), row, column)
                 ? 0
                 : std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
    };
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      Funnel f;
      f.pings = number(row, 5);
      f.runs_started = number(row, 6);
      f.runs_ended = number(row, 7);
      f.succeeded = number(row, 8);
      f.failed = number(row, 9);
      f.elevation_declined = number(row, 10);
      f.started_never_ended = std::max<std::int64_t>(0, f.runs_started - f.runs_ended);
      f.distinct_users = number(row, 11);
      FunnelGroup group;
      group.day = PQgetvalue(result.get(), row, 1);
      group.version = PQgetvalue(result.get(), row, 2);
      group.brand = PQgetvalue(result.get(), row, 3);
      group.os = static_cast<int>(number(row, 4));
      group.funnel = f;
      data.groups.push_back(std::move(group));
    }
    Funnel& totals = data.totals;
    for (const FunnelGroup& group : data.groups) {
      totals.pings += group.funnel.pings;
      totals.runs_started += group.funnel.runs_started;
      totals.runs_ended += group.funnel.runs_ended;
      totals.succeeded += group.funnel.succeeded;
      totals.failed += group.funnel.failed;
      totals.elevation_declined += group.funnel.elevation_declined;
    }
    totals.started_never_ended = std::max<std::int64_t>(0, totals.runs_started - totals.runs_ended);
    std::sort(data.groups.begin(), data.groups.end(), [](const FunnelGroup& a, const FunnelGroup& b) {
      return std::tie(a.day, a.version, a.brand, a.os) < std::tie(b.day, b.version, b.brand, b.os);
    });
    status = reader.Query(("SELECT count(*) FROM (SELECT user_id FROM pings" + where +
                    " AND user_id <> ''::bytea GROUP BY user_id) AS users")
                       .c_str(),
                   parameters, result);
    if (!status.ok()) return status;
    totals.distinct_users = number(0, 0);

    const std::string failed_end = " AND event = 2 AND result <> 0";
    status = reader.Query(("SELECT result, count(*), count(free_disk_mb), min(free_disk_mb),"
                    " max(free_disk_mb), count(*) FILTER (WHERE free_disk_mb < 100)"
                    " FROM pings" + where + failed_end + " GROUP BY result")
                       .c_str(),
                   parameters, result);
    if (!status.ok()) return status;
    FreeDisk& disk = data.free_disk_on_failures;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      data.failures_by_code.push_back({static_cast<std::uint32_t>(number(row, 0)), number(row, 1)});
      if (number(row, 2) == 0) continue;
      disk.min_mb = disk.count ? std::min(disk.min_mb, number(row, 3)) : number(row, 3);
      disk.max_mb = disk.count ? std::max(disk.max_mb, number(row, 4)) : number(row, 4);
      disk.count += number(row, 2);
      disk.under_100_mb += number(row, 5);
    }
    if (disk.count > 0) {
      // percentile_disc(0.5) is the lower median, the value at (count - 1) / 2, as the
      // SQLite report takes it.
      status = reader.Query(("SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY free_disk_mb) FROM pings" +
                      where + failed_end + " AND free_disk_mb IS NOT NULL")
                         .c_str(),
                     parameters, result);
      if (!status.ok()) return status;
      disk.median_mb = number(0, 0);
    }

    // In hex, so that the bytes come back exactly, whatever they are. Ties go by the
    // bytes: bytea compares as memcmp does, as SQLite orders BLOBs.
    std::vector<std::string> limited = parameters;
    limited.push_back(std::to_string(std::max(0, query.top_error_texts)));
    status = reader.Query(("SELECT encode(error_info, 'hex'), count(*) FROM pings" + where +
                    " AND error_info IS NOT NULL GROUP BY error_info"
                    " ORDER BY count(*) DESC, error_info LIMIT $" +
                    std::to_string(limited.size()) + "::bigint")
                       .c_str(),
                   limited, result);
    if (!status.ok()) return status;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      const std::string hex = PQgetvalue(result.get(), row, 0);
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      data.top_error_texts.push_back({std::move(bytes), number(row, 1)});
    }
    std::sort(data.failures_by_code.begin(), data.failures_by_code.end(),
              [](const CodeCount& a, const CodeCount& b) {
                return a.count != b.count ? a.count > b.count : a.result < b.result;
              });
    return StoreStatus::Success();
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
