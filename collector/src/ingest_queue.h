// Hands the requests' pings to writer threads that commit them in batches: one for
// SQLite, which takes one writer at a time; two for a server database, so that one
// batch is inserted while the last one's commit is flushed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics.h"
#include "ping.h"
#include "store.h"

namespace collector {

// Whoever waits for a ping's (or a probe's) commit. Told once, on the writer thread,
// so it must only hand the outcome over to its own thread and return.
class Waiter {
 public:
  virtual void Stored(const StoreStatus& status) noexcept = 0;

 protected:
  ~Waiter() = default;
};

class IngestQueue {
 public:
  // writers: how many batches may be stored at once; the store must take that many
  // concurrent Insert calls.
  IngestQueue(PingStore& store, Metrics& metrics, std::size_t max_batch, std::size_t max_queued,
              std::size_t writers = 1);
  ~IngestQueue();
  IngestQueue(const IngestQueue&) = delete;
  IngestQueue& operator=(const IngestQueue&) = delete;

  // False when the queue is full or closing: the waiter is then never told. Otherwise
  // the waiter must live until told.
  [[nodiscard]] bool Submit(Ping&& ping, Waiter& waiter) noexcept;
  // An empty commit through the writer, to tell whether the store takes writes now.
  [[nodiscard]] bool Probe(Waiter& waiter) noexcept;
  // False from a failed batch of pings until a batch succeeds or kFailureHold has
  // passed. The hold keeps a full disk visible to a health check whose empty commit
  // gets through; its end lets a collector that a load balancer stopped sending pings
  // to (because of that check) be found healthy again once its store is back.
  [[nodiscard]] bool LastBatchOk() const noexcept;
  static constexpr std::chrono::seconds kFailureHold{5};
  // Refuses new pings, commits everything queued, joins the writers.
  void Close();

 private:
  struct Entry {
    Waiter* waiter;
    bool has_ping;  // false for a probe
  };
  [[nodiscard]] bool Add(Ping* ping, Waiter& waiter) noexcept;
  void Take(std::vector<Ping>& pings, std::vector<Entry>& entries);
  void Run();

  PingStore& store_;
  Metrics& metrics_;
  const std::size_t max_batch_;
  const std::size_t max_queued_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  // In arrival order; pings_ holds the pings of the entries that have one. Kept as
  // two vectors that the writer swaps with its own, so that a batch is taken without
  // moving a ping or allocating.
  std::vector<Ping> pings_;
  std::vector<Entry> entries_;
  bool closing_ = false;
  bool last_batch_ok_ = true;
  std::chrono::steady_clock::time_point last_failure_;
  std::vector<std::thread> writers_;  // last: started once the rest is built
};

}  // namespace collector
