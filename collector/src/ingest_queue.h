// Hands the requests' pings to one writer thread that commits them in batches.
#pragma once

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
  IngestQueue(PingStore& store, Metrics& metrics, std::size_t max_batch, std::size_t max_queued);
  ~IngestQueue();
  IngestQueue(const IngestQueue&) = delete;
  IngestQueue& operator=(const IngestQueue&) = delete;

  // False when the queue is full or closing: the waiter is then never told. Otherwise
  // the waiter must live until told.
  [[nodiscard]] bool Submit(Ping&& ping, Waiter& waiter) noexcept;
  // An empty commit through the writer, to tell whether the store takes writes now.
  [[nodiscard]] bool Probe(Waiter& waiter) noexcept;
  // True while no batch of pings has failed since the last one that succeeded.
  [[nodiscard]] bool LastBatchOk() const noexcept;
  // Refuses new pings, commits everything queued, joins the writer.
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
  std::thread writer_;  // last: started once the rest is built
};

}  // namespace collector
