// serve's background summarizer: on a store connection of its own, at start and then
// every ten minutes, summarizes the closed days not summarized yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace collector {

class Summarizer {
 public:
  // Starts the thread; the store at url is opened by it.
  explicit Summarizer(std::string url, std::chrono::milliseconds period = std::chrono::minutes(10));
  // Stops between two days (a day being summarized is finished first) and joins.
  ~Summarizer();
  Summarizer(const Summarizer&) = delete;
  Summarizer& operator=(const Summarizer&) = delete;

 private:
  void Run() noexcept;
  std::string url_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace collector
