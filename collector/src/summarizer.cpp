/*
 * Runs day summarizing on a thread that the constructor starts. The thread opens a store of its
 * own, summarizes the closed days and logs the count or the failure. It then waits one period, or
 * until it is stopped.
 */
#include "summarizer.h"

#include <cstdio>

#include "rollup.h"
#include "store.h"

namespace collector {

Summarizer::Summarizer(std::string url, std::chrono::milliseconds period)
    : url_(std::move(url)), period_(period), thread_([this] { Run(); }) {}

Summarizer::~Summarizer() {
  {
    // Setting stop_ under the mutex keeps it from landing between the waiter's predicate check and
    // its sleep, where the notify would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Summarizer::Run() noexcept {
  try {
    std::string error;
    auto store = OpenStore(url_, error);
    if (!store) {
      std::fprintf(stderr, "tarvik-collector serve: the summarizer cannot open the store: %s\n", error.c_str());
      return;
    }
    for (;;) {
      RollupTally tally;
      const StoreStatus status = SummarizeClosedDays(*store, NowMs(), stop_, tally);
      if (tally.days > 0) {
        std::fprintf(stderr, "tarvik-collector serve: summarized %d day%s (%lld pings)\n", tally.days,
                     tally.days == 1 ? "" : "s",
                     static_cast<long long>(tally.pings));
      }
      if (!status.ok()) {
        std::fprintf(stderr, "tarvik-collector serve: summarizing the days: %s\n", status.message.c_str());
      }
      std::unique_lock<std::mutex> lock(mutex_);
      // True means stop was asked, so the thread returns; a timeout runs another pass.
      if (wake_.wait_for(lock, period_, [this] { return stop_.load(); })) return;
    }
  } catch (...) {
    std::fprintf(stderr, "tarvik-collector serve: the summarizer stopped: out of memory\n");
  }
}

}  // namespace collector
