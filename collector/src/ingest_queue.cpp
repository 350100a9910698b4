#include "ingest_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace collector {

IngestQueue::IngestQueue(PingStore& store, Metrics& metrics, std::size_t max_batch,
                         std::size_t max_queued, std::size_t writers)
    : store_(store),
      metrics_(metrics),
      max_batch_(max_batch == 0 ? 1 : max_batch),
      max_queued_(max_queued == 0 ? 1 : max_queued) {
  for (std::size_t i = 0; i < std::max<std::size_t>(writers, 1); ++i) writers_.emplace_back([this] { Run(); });
}

IngestQueue::~IngestQueue() { Close(); }

bool IngestQueue::Submit(Ping&& ping, Waiter& waiter) noexcept { return Add(&ping, waiter); }

bool IngestQueue::Probe(Waiter& waiter) noexcept { return Add(nullptr, waiter); }

bool IngestQueue::Add(Ping* ping, Waiter& waiter) noexcept {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_ || entries_.size() >= max_queued_) return false;
      entries_.push_back(Entry{&waiter, ping != nullptr});
      if (ping) {
        try {
          pings_.push_back(std::move(*ping));
        } catch (...) {
          entries_.pop_back();
          throw;
        }
        metrics_.QueueDepth(static_cast<std::int64_t>(entries_.size()));
      }
    }
    wake_.notify_one();
    return true;
  } catch (...) {
    return false;  // out of memory: refused like a full queue
  }
}

bool IngestQueue::LastBatchOk() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_batch_ok_ || std::chrono::steady_clock::now() - last_failure_ >= kFailureHold;
}

void IngestQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& writer : writers_) {
    if (writer.joinable()) writer.join();
  }
}

// Takes the oldest entries, at most a batch, into the writer's (empty) vectors. Under
// the lock.
void IngestQueue::Take(std::vector<Ping>& pings, std::vector<Entry>& entries) {
  if (entries_.size() <= max_batch_) {
    pings.swap(pings_);
    entries.swap(entries_);
    return;
  }
  // More than a batch waits (the store is slow, or the batch small): the rest stays.
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(max_batch_);
  std::size_t with_ping = 0;
  for (auto entry = entries_.begin(); entry != end; ++entry) with_ping += entry->has_ping ? 1 : 0;
  entries.assign(entries_.begin(), end);
  entries_.erase(entries_.begin(), end);
  const auto last_ping = pings_.begin() + static_cast<std::ptrdiff_t>(with_ping);
  pings.assign(std::make_move_iterator(pings_.begin()), std::make_move_iterator(last_ping));
  pings_.erase(pings_.begin(), last_ping);
}

// Group commit: whatever queued while the last commit was syncing goes into the next
// transaction, so a busy server syncs once per batch, and a quiet one at once. With
// two writers, one takes the next batch while the other's commit is still flushed.
void IngestQueue::Run() {
  pthread_setname_np(pthread_self(), "tarvik-writer");  // for top and perf; a failure is harmless
  std::vector<Ping> pings;
  std::vector<Entry> entries;
  for (;;) {
    pings.clear();
    entries.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !entries_.empty(); });
      if (entries_.empty()) return;  // closing, and nothing left
      Take(pings, entries);
      metrics_.QueueDepth(static_cast<std::int64_t>(entries_.size()));
    }
    const auto start = std::chrono::steady_clock::now();
    const StoreStatus status = store_.Insert(pings);
    if (!pings.empty()) {
      metrics_.StoreLatency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (status.ok()) metrics_.PingsStored(pings.size());
      std::lock_guard<std::mutex> lock(mutex_);
      last_batch_ok_ = status.ok();
      if (!status.ok()) last_failure_ = std::chrono::steady_clock::now();
    }
    for (const Entry& entry : entries) entry.waiter->Stored(status);
  }
}

}  // namespace collector
