// The writer: whatever queues while a commit runs goes into the next one; a failed
// commit answers every ping in it with the failure; a full queue refuses at once.
#include <doctest/doctest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ingest_queue.h"

namespace {

// Holds its first commit until released, and records every batch's user ids.
class GatedStore final : public collector::PingStore {
 public:
  collector::StoreStatus outcome = collector::StoreStatus::Success();

  [[nodiscard]] collector::StoreStatus Migrate() noexcept override { return {}; }
  [[nodiscard]] collector::StoreStatus Report(const collector::ReportQuery&, collector::ReportData&) noexcept override {
    return {};
  }
  [[nodiscard]] collector::StoreStatus Insert(const std::vector<collector::Ping>& pings) noexcept override {
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<std::string> users;
    for (const auto& ping : pings) users.push_back(ping.user_id);
    batches.push_back(users);
    entered.notify_all();
    opened.wait(lock, [this] { return open; });
    return outcome;
  }
  void WaitForBatches(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    REQUIRE(entered.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= count; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }

  std::mutex mutex;
  std::condition_variable entered, opened;
  bool open = false;
  std::vector<std::vector<std::string>> batches;
};

// Calls back as the server's connection would be told; lives in a deque so that its
// address stays put while the queue holds it.
struct Told final : collector::Waiter {
  explicit Told(std::function<void(const collector::StoreStatus&)> call) : call(std::move(call)) {}
  void Stored(const collector::StoreStatus& status) noexcept override { call(status); }
  std::function<void(const collector::StoreStatus&)> call;
};

collector::Ping User(const std::string& id) {
  collector::Ping ping;
  ping.user_id = id;
  return ping;
}

}  // namespace

TEST_CASE("pings queued during a commit go into the next one, at most the batch size each") {
  struct Case {
    collector::StoreStatus outcome;
    std::size_t max_batch;
    std::vector<std::vector<std::string>> batches;
  };
  const std::vector<Case> cases = {
      {collector::StoreStatus::Success(), 100, {{"first"}, {"a", "b", "c", "d", "e"}}},
      {collector::StoreStatus::Success(), 2, {{"first"}, {"a", "b"}, {"c", "d"}, {"e"}}},
      {{collector::StoreStatus::Kind::Unavailable, "disk full"}, 100, {{"first"}, {"a", "b", "c", "d", "e"}}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.max_batch);
    GatedStore store;
    store.outcome = c.outcome;
    collector::Metrics metrics;
    std::mutex answers_mutex;
    std::vector<std::pair<std::string, bool>> answers;
    std::deque<Told> waiters;  // outlive the queue, which may tell them until it closes
    {
      collector::IngestQueue queue(store, metrics, c.max_batch, 100);
      auto answer = [&](const std::string& id) -> Told& {
        return waiters.emplace_back([&, id](const collector::StoreStatus& status) {
          std::lock_guard<std::mutex> lock(answers_mutex);
          answers.emplace_back(id, status.ok());
        });
      };
      REQUIRE(queue.Submit(User("first"), answer("first")));
      store.WaitForBatches(1);  // the writer is inside its first commit
      for (const char* id : {"a", "b", "c", "d", "e"}) REQUIRE(queue.Submit(User(id), answer(id)));
      {
        std::lock_guard<std::mutex> lock(answers_mutex);
        CHECK(answers.empty());  // nothing is answered before its commit ends
      }
      store.Open();
      queue.Close();  // commits what is queued, then returns
    }
    CHECK(store.batches == c.batches);
    REQUIRE(answers.size() == 6);
    for (const auto& [id, ok] : answers) {
      CAPTURE(id);
      CHECK(ok == c.outcome.ok());
    }
  }
}

TEST_CASE("a full queue and a closed one refuse at once, without calling back") {
  GatedStore store;
  collector::Metrics metrics;
  collector::IngestQueue queue(store, metrics, 10, 2);
  int called = 0;
  Told count([&called](const collector::StoreStatus&) { ++called; });
  REQUIRE(queue.Submit(User("held"), count));
  store.WaitForBatches(1);
  CHECK(queue.Submit(User("1"), count));
  CHECK(queue.Submit(User("2"), count));
  CHECK_FALSE(queue.Submit(User("3"), count));  // two wait already
  store.Open();
  queue.Close();
  CHECK(called == 3);
  CHECK_FALSE(queue.Submit(User("late"), count));
  CHECK(called == 3);
}

TEST_CASE("a probe queued among pings is answered with the batch it falls in, which it counts toward") {
  // Entries past a batch stay queued in order: a probe must not take a ping's place,
  // nor leave a ping of its batch behind.
  struct Case {
    std::size_t max_batch;
    std::vector<std::vector<std::string>> batches;  // what the store was given
    std::vector<std::size_t> probe_told_after;       // batches committed when each probe was told
  };
  const std::vector<Case> cases = {
      {2, {{"first"}, {"a"}, {"b", "c"}}, {2}},              // a and the probe, then b and c
      {3, {{"first"}, {"a", "b"}, {"c"}}, {2}},              // a, the probe, b
      {1, {{"first"}, {"a"}, {}, {"b"}, {"c"}}, {3}},        // the probe alone: an empty commit
      {100, {{"first"}, {"a", "b", "c"}}, {2}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.max_batch);
    GatedStore store;
    collector::Metrics metrics;
    std::vector<std::size_t> probe_told_after;
    std::deque<Told> waiters;
    {
      collector::IngestQueue queue(store, metrics, c.max_batch, 100);
      Told ignore([](const collector::StoreStatus&) {});
      Told probe([&](const collector::StoreStatus&) {
        std::lock_guard<std::mutex> lock(store.mutex);
        probe_told_after.push_back(store.batches.size());
      });
      REQUIRE(queue.Submit(User("first"), ignore));
      store.WaitForBatches(1);
      REQUIRE(queue.Submit(User("a"), ignore));
      REQUIRE(queue.Probe(probe));
      REQUIRE(queue.Submit(User("b"), ignore));
      REQUIRE(queue.Submit(User("c"), ignore));
      store.Open();
      queue.Close();
    }
    CHECK(store.batches == c.batches);
    CHECK(probe_told_after == c.probe_told_after);
  }
}

TEST_CASE("with two writers, the next batch is stored while the last one's commit is still held") {
  GatedStore store;  // holds every commit until opened
  collector::Metrics metrics;
  std::mutex answers_mutex;
  std::vector<std::string> answered;
  std::deque<Told> waiters;
  auto answer = [&](const std::string& id) -> Told& {
    return waiters.emplace_back([&, id](const collector::StoreStatus& status) {
      CHECK(status.ok());
      std::lock_guard<std::mutex> lock(answers_mutex);
      answered.push_back(id);
    });
  };
  {
    collector::IngestQueue queue(store, metrics, 100, 100, 2);
    // Should a REQUIRE below fail, the held commits must end before the queue joins.
    struct OpenOnExit {
      GatedStore& store;
      ~OpenOnExit() { store.Open(); }
    } open_on_exit{store};
    REQUIRE(queue.Submit(User("first"), answer("first")));
    store.WaitForBatches(1);
    REQUIRE(queue.Submit(User("a"), answer("a")));
    REQUIRE(queue.Submit(User("b"), answer("b")));
    store.WaitForBatches(2);  // one writer alone would still wait on the first commit
    {
      std::lock_guard<std::mutex> lock(answers_mutex);
      CHECK(answered.empty());  // neither batch answered before its commit returned
    }
    store.Open();
    queue.Close();
  }
  // The second writer may take a before b arrives: a and b in one batch or two.
  REQUIRE(store.batches.size() >= 2);
  CHECK(store.batches[0] == std::vector<std::string>{"first"});
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < store.batches.size(); ++i) {
    rest.insert(rest.end(), store.batches[i].begin(), store.batches[i].end());
  }
  std::sort(rest.begin(), rest.end());
  CHECK(rest == std::vector<std::string>{"a", "b"});
  std::sort(answered.begin(), answered.end());
  CHECK(answered == std::vector<std::string>{"a", "b", "first"});
}
