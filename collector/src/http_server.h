// The HTTP side of serve: the ping route, /healthz and /metrics, keep-alive, timeouts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ingest_queue.h"
#include "metrics.h"

namespace collector {

struct ServerOptions {
  std::string address = "0.0.0.0";
  unsigned short port = 80;
  std::chrono::milliseconds header_timeout{10000};  // from a request's first byte
  std::chrono::milliseconds idle_timeout{30000};    // a kept-alive connection's silence
  std::size_t header_limit = 8192;                  // request line and headers together
  bool keep_address = false;
};

// Appends each received request line to a file, one per line, for the release tools.
class RequestLog {
 public:
  [[nodiscard]] bool Open(const std::string& path, std::string& error);
  void Write(std::string_view line) noexcept;

 private:
  struct Closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  std::mutex mutex_;
  std::unique_ptr<std::FILE, Closer> file_;
};

// What every connection shares; outlives them all.
struct ServerContext {
  ServerOptions options;
  IngestQueue& queue;
  Metrics& metrics;
  RequestLog* log = nullptr;
  std::atomic<bool> draining{false};
  std::atomic<int> unanswered_pings{0};  // handed to the queue, answer not yet written
};

class Mailbox;

// Each connection lives on one of the contexts, each run by one thread, so that a
// connection's handlers never need a strand; the first context also accepts.
class HttpServer {
 public:
  HttpServer(std::vector<boost::asio::io_context*> contexts, ServerContext& context);
  ~HttpServer();
  // Opens, binds and listens; on failure says why and what to do in error.
  [[nodiscard]] bool Listen(std::string& error);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  void Start();
  void StopAccepting();

 private:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  void Accept();

  std::vector<boost::asio::io_context*> contexts_;
  std::vector<std::unique_ptr<Mailbox>> mailboxes_;  // one per context
  std::size_t next_context_ = 0;
  ServerContext& context_;
  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::io_context::executor_type> acceptor_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      retry_;
  std::optional<Socket> incoming_;  // the next connection's socket, on its context
};

}  // namespace collector
