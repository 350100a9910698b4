#include "ingest_queue.h"

#include <chrono>

namespace collector {

IngestQueue::IngestQueue(PingStore& store, Metrics& metrics, std::size_t max_batch,
                         std::size_t max_queued)
    : store_(store),
      metrics_(metrics),
      max_batch_(max_batch == 0 ? 1 : max_batch),
      max_queued_(max_queued == 0 ? 1 : max_queued),
      writer_([this] { Run(); }) {}

IngestQueue::~IngestQueue() { Close(); }

bool IngestQueue::Submit(Ping ping, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || items_.size() >= max_queued_) return false;
    items_.push_back(Item{std::move(ping), std::move(done)});
    metrics_.QueueDepth(static_cast<std::int64_t>(items_.size()));
  }
  wake_.notify_one();
  return true;
}

bool IngestQueue::Probe(Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || items_.size() >= max_queued_) return false;
    items_.push_back(Item{std::nullopt, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

bool IngestQueue::LastBatchOk() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_batch_ok_;
}

void IngestQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// Group commit: whatever queued while the last commit was syncing goes into the next
// transaction, so a busy server syncs once per batch, and a quiet one at once.
void IngestQueue::Run() {
  for (;;) {
    std::vector<Item> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !items_.empty(); });
      if (items_.empty()) return;  // closing, and nothing left
      while (!items_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      metrics_.QueueDepth(static_cast<std::int64_t>(items_.size()));
    }
    std::vector<Ping> pings;
    pings.reserve(batch.size());
    for (auto& item : batch) {
      if (item.ping) pings.push_back(std::move(*item.ping));
    }
    const auto start = std::chrono::steady_clock::now();
    const StoreStatus status = store_.Insert(pings);
    if (!pings.empty()) {
      metrics_.StoreLatency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (status.ok()) metrics_.PingsStored(pings.size());
      std::lock_guard<std::mutex> lock(mutex_);
      last_batch_ok_ = status.ok();
    }
    for (auto& item : batch) {
      try {
        item.done(status);
      } catch (...) {
        // A request whose answer cannot be sent must not stop the writer.
      }
    }
  }
}

}  // namespace collector
