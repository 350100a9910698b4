// Hands the requests' pings to one writer thread that commits them in batches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "metrics.h"
#include "ping.h"
#include "store.h"

namespace collector {

class IngestQueue {
 public:
  // Called on the writer thread once the ping's batch is committed or has failed.
  using Done = std::function<void(const StoreStatus&)>;

  IngestQueue(PingStore& store, Metrics& metrics, std::size_t max_batch, std::size_t max_queued);
  ~IngestQueue();
  IngestQueue(const IngestQueue&) = delete;
  IngestQueue& operator=(const IngestQueue&) = delete;

  // False when the queue is full or closing: done is then never called.
  [[nodiscard]] bool Submit(Ping ping, Done done);
  // An empty commit through the writer, to tell whether the store takes writes now.
  [[nodiscard]] bool Probe(Done done);
  // True while no batch of pings has failed since the last one that succeeded.
  [[nodiscard]] bool LastBatchOk() const noexcept;
  // Refuses new pings, commits everything queued, joins the writer.
  void Close();

 private:
  struct Item {
    std::optional<Ping> ping;  // empty for a probe
    Done done;
  };
  void Run();

  PingStore& store_;
  Metrics& metrics_;
  const std::size_t max_batch_;
  const std::size_t max_queued_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Item> items_;
  bool closing_ = false;
  bool last_batch_ok_ = true;
  std::thread writer_;  // last: started once the rest is built
};

}  // namespace collector
