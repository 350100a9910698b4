/*
 * Aggregates ping rows in one pass: Add files each row under a group keyed by day, version, brand
 * and os, and counts funnel steps, failure codes, error texts, free disk values and distinct users
 * there. User ids are numbered once in UserNumbers and hashed once with UserHash. Each (group,
 * user) pair is deduplicated in NumberSet, so a user counts once per group. Finish turns the
 * groups into sorted summaries and resets all state, so the accumulator can be filled again
 * afterwards.
 */
#include "funnel_accumulator.h"

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "user_hash.h"

namespace collector {

namespace {

// Numbers the distinct user ids. Open addressing over one array, because with a
// million users a node-based map spends the report's time waiting on memory.
class UserNumbers {
 public:
  // The slot count is a power of two, so masking the hash replaces a modulo.
  UserNumbers() : slots_(1u << 16) {}
  std::size_t size() const { return entries_.size(); }
  // The id's number; new_id tells whether it was first seen now.
  std::uint32_t Number(std::string_view id, bool& new_id) {
    // Growing before inserting keeps the table at most half full, so a probe always reaches an
    // empty slot. For example, 32768 entries in 65536 slots give 65538 > 65536, and the table
    // doubles.
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    new_id = false;
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      // An empty slot ends the probe: the id is new. Its bytes are copied into arena_, because the
      // string_view need not outlive this call.
      if (slot.number == 0) {
        entries_.push_back({arena_.size(), id.size()});
        arena_.append(id);
        slot = {hash, static_cast<std::uint32_t>(entries_.size())};
        new_id = true;
        return slot.number - 1;
      }
      // The stored full hash is compared first, and the arena bytes only when hashes match.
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
    // The swap leaves an empty, doubled table in slots_. Entries are re-placed from their stored
    // hashes, so no id is hashed again, and entries_ and arena_ stay as they are.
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
  // Every slot starts as kEmpty, so an all-ones value could not be told from an empty slot.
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
    // Values are shaped like index << 32 | number. The mask alone would keep only low bits of the
    // number, putting the same user of every group on one slot; multiplying and taking bits from
    // 20 up mixes the group in.
    std::uint64_t mixed = value * 0x9E3779B97F4A7C15ull;
    for (std::size_t at = (mixed >> 20) & (slots.size() - 1);; at = (at + 1) & (slots.size() - 1)) {
      // Equality is tested before emptiness, so a value already present returns false without
      // being placed twice.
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

// codes holds only failed ends. free_disk maps a reported MB value to its count. user_hashes gets
// a hash once per distinct user of the group.
struct Group {
  FunnelGroup group;
  std::unordered_map<std::uint32_t, std::int64_t> codes;
  std::unordered_map<std::string, std::int64_t> texts;
  std::unordered_map<std::int64_t, std::int64_t> free_disk;
  std::vector<std::uint64_t> user_hashes;
};

}  // namespace

struct FunnelAccumulator::State {
  // The key is the three strings, each followed by a NUL, then the raw os bytes. The NULs keep
  // ("ab","c") apart from ("a","bc").
  std::unordered_map<std::string, std::size_t> group_of;  // day, version, brand, os
  std::vector<Group> groups;
  UserNumbers user_numbers;
  // This is indexed by user number, so UserHash runs once per distinct id across all groups.
  std::vector<std::uint64_t> hash_of_number;
  // The user number fits in the low 32 bits, so each (group, user) pair gives a distinct value.
  NumberSet group_users;  // group index << 32 | user number
  // The key string is kept across Add calls so its buffer is reused rather than allocated for each
  // row.
  std::string key;
  std::int64_t rows = 0;
};

FunnelAccumulator::FunnelAccumulator() : state_(std::make_unique<State>()) {}
FunnelAccumulator::~FunnelAccumulator() = default;

std::int64_t FunnelAccumulator::rows() const noexcept { return state_->rows; }

void FunnelAccumulator::Add(const PingRow& row) {
  State& s = *state_;
  ++s.rows;
  s.key.clear();
  for (std::string_view part : {row.day, row.version, row.brand}) {
    s.key.append(part);
    s.key += '\0';
  }
  s.key.append(reinterpret_cast<const char*>(&row.os), sizeof row.os);
  auto found = s.group_of.find(s.key);
  if (found == s.group_of.end()) {
    // The new group's index is groups.size() before the push_back just below, which is its
    // position once pushed.
    found = s.group_of.emplace(s.key, s.groups.size()).first;
    Group group;
    group.group.day = row.day;
    group.group.version = row.version;
    group.group.brand = row.brand;
    group.group.os = row.os;
    s.groups.push_back(std::move(group));
  }
  const std::size_t index = found->second;
  Group& group = s.groups[index];
  Funnel& f = group.group.funnel;
  ++f.pings;
  // Event 1 counts as a start and event 2 as an end; any other event only adds to pings.
  if (row.event == 1) ++f.runs_started;
  const bool failed_end = row.event == 2 && row.result != 0;
  if (row.event == 2) {
    ++f.runs_ended;
    if (row.result == 0) ++f.succeeded;
    if (row.result != 0) ++f.failed;
    // A result of 1223 counts both as failed and as elevation declined.
    if (row.result == 1223) ++f.elevation_declined;
  }
  if (failed_end) ++group.codes[static_cast<std::uint32_t>(row.result)];
  if (!row.user_id.empty()) {
    bool new_id = false;
    const std::uint32_t number = s.user_numbers.Number(row.user_id, new_id);
    // Numbers are handed out in order, so a new id's number equals hash_of_number.size() before
    // this push, keeping the two aligned.
    if (new_id) s.hash_of_number.push_back(UserHash(row.user_id));
    if (s.group_users.Insert(static_cast<std::uint64_t>(index) << 32 | number)) {
      ++f.distinct_users;
      group.user_hashes.push_back(s.hash_of_number[number]);
    }
  }
  // Error texts are counted for every ping that has one, while free disk values count only on
  // failed ends.
  if (row.error_info) ++group.texts[std::string(*row.error_info)];
  if (failed_end && row.free_disk_mb) ++group.free_disk[*row.free_disk_mb];
}

std::vector<GroupSummary> FunnelAccumulator::Finish() {
  State& s = *state_;
  std::vector<GroupSummary> out;
  out.reserve(s.groups.size());
  for (Group& group : s.groups) {
    GroupSummary summary;
    summary.group = std::move(group.group);
    Funnel& f = summary.group.funnel;
    // The difference is clamped at zero. For example, 3 starts and 5 ends give 0 rather than -2.
    f.started_never_ended = std::max<std::int64_t>(0, f.runs_started - f.runs_ended);
    for (const auto& [result, count] : group.codes) summary.codes.push_back({result, count});
    std::sort(summary.codes.begin(), summary.codes.end(),
              [](const CodeCount& a, const CodeCount& b) { return a.result < b.result; });
    for (auto& [text, count] : group.texts) summary.texts.push_back({text, count});
    std::sort(summary.texts.begin(), summary.texts.end(),
              [](const TextCount& a, const TextCount& b) { return a.text < b.text; });
    // The (MB, count) pairs are sorted by MB.
    summary.free_disk.assign(group.free_disk.begin(), group.free_disk.end());
    std::sort(summary.free_disk.begin(), summary.free_disk.end());
    summary.user_hashes = std::move(group.user_hashes);
    std::sort(summary.user_hashes.begin(), summary.user_hashes.end());
    // Two ids of one group with the same hash: the count above stays exact, the
    // column keeps the hash once.
    summary.user_hashes.erase(std::unique(summary.user_hashes.begin(), summary.user_hashes.end()),
                              summary.user_hashes.end());
    out.push_back(std::move(summary));
    // Each group's maps are released as soon as it is summarised, which lowers peak memory.
    group = Group{};
  }
  // The output is sorted by day, version, brand and os, whatever order the groups were first seen
  // in.
  std::sort(out.begin(), out.end(), [](const GroupSummary& a, const GroupSummary& b) {
    return std::tie(a.group.day, a.group.version, a.group.brand, a.group.os) <
           std::tie(b.group.day, b.group.version, b.group.brand, b.group.os);
  });
  *state_ = State{};
  return out;
}

}  // namespace collector
