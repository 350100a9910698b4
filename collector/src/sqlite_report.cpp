#include "sqlite_report.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace collector {

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The filters as a WHERE fragment of fixed text and the values bound to it, in order.
struct Filter {
  std::string where;  // " AND ..." clauses, or empty
  std::vector<std::string> texts;
  std::optional<int> os;
};

Filter MakeFilter(const ReportQuery& query) {
  Filter filter;
  // The day column carries the pings_by_group index's first key, so a day range is a
  // range scan of the index rather than of the table.
  if (query.from) {
    filter.where += " AND day >= ?";
    filter.texts.push_back(*query.from);
  }
  if (query.to) {
    filter.where += " AND day <= ?";
    filter.texts.push_back(*query.to);
  }
  if (query.version) {
    filter.where += " AND version = ?";
    filter.texts.push_back(*query.version);
  }
  if (query.brand) {
    filter.where += " AND brand = ?";
    filter.texts.push_back(*query.brand);
  }
  if (query.os) {
    filter.where += " AND os = ?";
    filter.os = *query.os;
  }
  return filter;
}

StoreStatus Fault(sqlite3* db, const char* what) {
  int code = sqlite3_errcode(db);
  StoreStatus status;
  status.kind = (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR ||
                 code == SQLITE_FULL || code == SQLITE_CANTOPEN)
                    ? StoreStatus::Kind::Unavailable
                    : StoreStatus::Kind::Failed;
  status.message = std::string("the report's ") + what + " query failed: " + sqlite3_errmsg(db);
  return status;
}

// Prepares sql (which holds the filter's placeholders first) and binds the filter.
[[nodiscard]] bool Prepare(sqlite3* db, const std::string& sql, const Filter& filter,
                           Statement& statement) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  statement.reset(raw);
  int index = 1;
  for (const std::string& text : filter.texts) {
    if (sqlite3_bind_text(raw, index++, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      return false;
    }
  }
  if (filter.os && sqlite3_bind_int(raw, index, *filter.os) != SQLITE_OK) return false;
  return true;
}



// Numbers the distinct user ids. Open addressing over one array, because with a
// million users a node-based map spends the report's time waiting on memory.
class UserNumbers {
 public:
  UserNumbers() : slots_(1u << 16) {}
  std::size_t size() const { return entries_.size(); }
  std::uint32_t Number(std::string_view id) {
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.number == 0) {
        entries_.push_back({arena_.size(), id.size()});
        arena_.append(id);
        slot = {hash, static_cast<std::uint32_t>(entries_.size())};
        return slot.number - 1;
      }
      if (slot.hash == hash) {
        const auto& [offset, length] = entries_[slot.number - 1];
        if (std::string_view(arena_).substr(offset, length) == id) return slot.number - 1;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = 0;  // 1 + the user's number; 0 for an empty slot
  };
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.number == 0) continue;
      std::size_t at = slot.hash & (slots_.size() - 1);
      while (slots_[at].number != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::vector<std::pair<std::size_t, std::size_t>> entries_;  // offset and length in arena_
  std::string arena_;
};

// A set of 64-bit numbers, none of them all ones, laid out as UserNumbers is.
class NumberSet {
 public:
  NumberSet() : slots_(1u << 16, kEmpty) {}
  bool Insert(std::uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    if (Place(slots_, value)) {
      ++size_;
      return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static bool Place(std::vector<std::uint64_t>& slots, std::uint64_t value) {
    std::uint64_t mixed = value * 0x9E3779B97F4A7C15ull;
    for (std::size_t at = (mixed >> 20) & (slots.size() - 1);; at = (at + 1) & (slots.size() - 1)) {
      if (slots[at] == value) return false;
      if (slots[at] == kEmpty) {
        slots[at] = value;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    for (std::uint64_t value : old) {
      if (value != kEmpty) Place(slots_, value);
    }
  }
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace

StoreStatus SqliteReport(sqlite3* db, const ReportQuery& query, ReportData& data) noexcept {
  try {
    data = ReportData{};
    const Filter filter = MakeFilter(query);
    // One read transaction, so every figure comes from the same pings even while the
    // writer goes on.
    // A caller that holds a transaction open already has its own snapshot; it is not
    // ours to end.
    const bool own_transaction = sqlite3_get_autocommit(db) != 0;
    if (own_transaction && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fault(db, "opening");
    }
    struct Rollback {
      sqlite3* db;
      bool active;
      ~Rollback() {
        if (active) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } rollback{db, own_transaction};

    // Every figure in one pass over the rows, counted here: SQLite's GROUP BY and
    // count(DISTINCT) sort the whole table, several times slower than hashing. The
    // index serves a day range; without one, it would only add a lookup per row.
    const bool by_day = query.from || query.to;
    Statement statement;
    if (!Prepare(db,
                 std::string("SELECT day, version, brand, os, event, result, user_id, error_info,"
                             " free_disk_mb FROM pings") +
                     (by_day ? "" : " NOT INDEXED") + " WHERE 1" + filter.where,
                 filter, statement)) {
      return Fault(db, "report");
    }
    sqlite3_stmt* s = statement.get();
    std::unordered_map<std::string, std::size_t> group_of;  // day, version, brand, os
    UserNumbers user_numbers;
    NumberSet group_users;  // group index << 32 | user number
    std::map<std::uint32_t, std::int64_t> codes;
    std::unordered_map<std::string, std::int64_t> texts;
    std::vector<std::int64_t> disks;
    std::string key, bytes;
    auto column = [&](int i, std::string& into) {
      const void* blob = sqlite3_column_blob(s, i);
      int size = sqlite3_column_bytes(s, i);
      into.assign(blob && size > 0 ? static_cast<const char*>(blob) : "",
                  blob && size > 0 ? static_cast<std::size_t>(size) : 0);
    };
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      const int os = sqlite3_column_int(s, 3);
      key.clear();
      for (int i = 0; i < 3; ++i) {
        const void* text = sqlite3_column_blob(s, i);
        int size = sqlite3_column_bytes(s, i);
        if (text && size > 0) key.append(static_cast<const char*>(text), static_cast<std::size_t>(size));
        key += '\0';
      }
      key.append(reinterpret_cast<const char*>(&os), sizeof os);
      auto found = group_of.find(key);
      if (found == group_of.end()) {
        found = group_of.emplace(key, data.groups.size()).first;
        FunnelGroup group;
        column(0, group.day);
        column(1, group.version);
        column(2, group.brand);
        group.os = os;
        data.groups.push_back(std::move(group));
      }
      const std::size_t group = found->second;
      Funnel& f = data.groups[group].funnel;
      const int event = sqlite3_column_int(s, 4);
      const std::int64_t result = sqlite3_column_int64(s, 5);
      ++f.pings;
      if (event == 1) ++f.runs_started;
      const bool failed_end = event == 2 && result != 0;
      if (event == 2) {
        ++f.runs_ended;
        if (result == 0) ++f.succeeded;
        if (result != 0) ++f.failed;
        if (result == 1223) ++f.elevation_declined;
      }
      if (failed_end) ++codes[static_cast<std::uint32_t>(result)];
      const void* user = sqlite3_column_blob(s, 6);
      const int user_size = sqlite3_column_bytes(s, 6);
      if (user && user_size > 0) {
        std::uint32_t number = user_numbers.Number(
            std::string_view(static_cast<const char*>(user), static_cast<std::size_t>(user_size)));
        if (group_users.Insert(static_cast<std::uint64_t>(group) << 32 | number)) ++f.distinct_users;
      }
      if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
        column(7, bytes);
        ++texts[bytes];
      }
      if (failed_end && sqlite3_column_type(s, 8) != SQLITE_NULL) {
        disks.push_back(sqlite3_column_int64(s, 8));
      }
    }
    if (step != SQLITE_DONE) return Fault(db, "report");

    Funnel& totals = data.totals;
    for (FunnelGroup& group : data.groups) {
      Funnel& f = group.funnel;
      f.started_never_ended = std::max<std::int64_t>(0, f.runs_started - f.runs_ended);
      AddCounts(totals, f);
    }
    totals.started_never_ended = std::max<std::int64_t>(0, totals.runs_started - totals.runs_ended);
    totals.distinct_users = static_cast<std::int64_t>(user_numbers.size());
    std::sort(data.groups.begin(), data.groups.end(), [](const FunnelGroup& a, const FunnelGroup& b) {
      return std::tie(a.day, a.version, a.brand, a.os) < std::tie(b.day, b.version, b.brand, b.os);
    });

    for (const auto& [result, count] : codes) data.failures_by_code.push_back({result, count});
    std::stable_sort(data.failures_by_code.begin(), data.failures_by_code.end(),
                     [](const CodeCount& a, const CodeCount& b) { return a.count > b.count; });

    // Ties go by the bytes, as memcmp orders them, which PostgreSQL's bytea does too.
    for (auto& [text, count] : texts) data.top_error_texts.push_back({text, count});
    std::sort(data.top_error_texts.begin(), data.top_error_texts.end(),
              [](const TextCount& a, const TextCount& b) {
                return a.count != b.count ? a.count > b.count : a.text < b.text;
              });
    const std::size_t top = static_cast<std::size_t>(std::max(0, query.top_error_texts));
    if (data.top_error_texts.size() > top) data.top_error_texts.resize(top);

    FreeDisk& disk = data.free_disk_on_failures;
    if (!disks.empty()) {
      disk.count = static_cast<std::int64_t>(disks.size());
      // The lower median: the value at (count - 1) / 2 in ascending order.
      auto middle = disks.begin() + static_cast<std::ptrdiff_t>((disks.size() - 1) / 2);
      std::nth_element(disks.begin(), middle, disks.end());
      disk.median_mb = *middle;
      disk.min_mb = *std::min_element(disks.begin(), disks.end());
      disk.max_mb = *std::max_element(disks.begin(), disks.end());
      disk.under_100_mb = std::count_if(disks.begin(), disks.end(), [](std::int64_t mb) { return mb < 100; });
    }
    return StoreStatus::Success();
  } catch (const std::exception& e) {
    return {StoreStatus::Kind::Failed, std::string("the report failed: ") + e.what()};
  }
}

}  // namespace collector
