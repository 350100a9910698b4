/*
 * Runs the serve command: parses its options, opens and migrates the store, then serves pings over
 * HTTP and, unless turned off, the dashboard, until SIGINT or SIGTERM. Each request thread runs an
 * event loop of its own, and the HTTP server hands pings to the IngestQueue, which writes them to
 * the store in batches. A signal stops the listener. A separate thread then closes the queue and
 * waits up to five seconds for unanswered pings before stopping every loop, and the main thread
 * joins the workers and returns 0.
 */
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "admin_server.h"
#include "commands.h"
#include "http_server.h"
#include "ingest_queue.h"
#include "metrics.h"
#include "store.h"
#include "summarizer.h"

namespace collector {

namespace {

constexpr const char kServeUsage[] =
    "usage: tarvik-collector serve [OPTIONS]\n"
    "\n"
    "Answers the installer's usage pings (GET /[PREFIX/]install?...) and stores every one;\n"
    "a ping is answered 200 only once it is on disk, 503 when the store cannot take it,\n"
    "400 when it is not one the installer writes. Also GET /healthz and GET /metrics.\n"
    "Makes or updates the database's schema when it starts. SIGTERM or Ctrl-C: stops\n"
    "accepting, stores what is queued, exits 0.\n"
    "\n"
    "options:\n"
    "  --listen ADDR:PORT        where to listen (default 0.0.0.0:80, the port the\n"
    "                            installer pings; port 0 picks a free one)\n"
    "  --db URL                  sqlite:PATH or postgresql://USER@HOST:PORT/DATABASE\n"
    "                            (default sqlite:tarvik-pings.sqlite)\n"
    "  --keep-address            store each ping's client IP address (default: not kept)\n"
    "  --log-requests FILE       append each received request line to FILE\n"
    "  --threads N               threads answering requests (default 4)\n"
    "  --header-timeout SECONDS  a request's header must arrive within this (default 10)\n"
    "  --idle-timeout SECONDS    a kept-alive connection may be silent this long (default 30)\n"
    "  --max-batch N             most pings committed in one transaction (default 1000)\n"
    "  --max-queue N             most pings waiting for the store; more get 503\n"
    "                            (default 100000)\n"
    "  --admin-listen ADDR:PORT  where the dashboard (GET /dashboard) is served, apart\n"
    "                            from the pings (default 127.0.0.1:8081; \"off\" for none)\n"
    "  --admin-token-file FILE   the dashboard's secret, asked for as the password (any\n"
    "                            user name); needed when --admin-listen is not loopback\n";

bool ParseListen(const std::string& text, ServerOptions& options) {
  // The last colon splits host from port, so "[::1]:8080" gives host "::1" once the brackets go,
  // and port 8080; an empty host or port, more than five digits or a number above 65535 is
  // refused, while port 0 passes.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::strtol(port.c_str(), nullptr, 10);
  if (number > 65535) return false;
  options.address = host;
  options.port = static_cast<unsigned short>(number);
  return true;
}

bool ParseSeconds(const char* text, std::chrono::milliseconds& out) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // !(seconds > 0) refuses NaN as well as zero and negatives; trailing text such as "10s" is
  // refused too.
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) return false;
  out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
  // Rounding to the nearest millisecond gives 0 for, say, 0.0004, which becomes 1 ms, so a timeout
  // is never zero.
  if (out.count() == 0) out = std::chrono::milliseconds(1);
  return true;
}

bool ParseCount(const char* text, long max, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // strtol clamps an overflowing number to LONG_MAX, which is above every max used here and so is
  // refused.
  if (end == text || *end != '\0' || value < 1 || value > max) return false;
  out = value;
  return true;
}

// The admin token from its file: the first line, which must not be empty. A secret in
// a file keeps it out of the process list, where a command-line argument would show.
bool ReadToken(const std::string& path, std::string& token, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read the admin token file " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[1024];
  const std::size_t length = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  token.assign(buffer, length);
  // Only the text before the first CR or LF counts, so a trailing newline in the file is dropped.
  token = token.substr(0, token.find_first_of("\r\n"));
  if (token.size() < 16) {
    error = "the admin token in " + path + " is " + std::to_string(token.size()) +
            " characters long; use at least 16 (e.g. head -c 24 /dev/urandom | base64)";
    return false;
  }
  return true;
}

int Usage(const char* problem, const char* word) {
  std::fprintf(stderr, "tarvik-collector serve: %s \"%s\"\n\n%s", problem, word, kServeUsage);
  // Exit status 2 marks a usage error, apart from 1 for a failure while starting.
  return 2;
}

}  // namespace

int RunServe(int argc, char** argv) noexcept {
  try {
    ServerOptions options;
    std::string url = "sqlite:tarvik-pings.sqlite";
    std::string log_path;
    long threads = 4, max_batch = 1000, max_queue = 100000;
    AdminOptions admin;
    bool admin_given = false;
    std::string token_path;
    // argv holds only the options, from index 0, with no command name before them.
    for (int i = 0; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "-h" || word == "--help") {
        std::fputs(kServeUsage, stdout);
        return 0;
      }
      if (word == "--keep-address") {
        options.keep_address = true;
        continue;
      }
      // Each option listed here consumes the next argument as its value; any other word is refused
      // as unknown.
      const bool takes_value = word == "--listen" || word == "--db" || word == "--log-requests" ||
                               word == "--threads" || word == "--header-timeout" ||
                               word == "--idle-timeout" || word == "--max-batch" || word == "--max-queue" ||
                               word == "--admin-listen" || word == "--admin-token-file";
      if (!takes_value) return Usage("unknown argument", argv[i]);
      if (i + 1 >= argc) return Usage("a value must follow", argv[i]);
      const char* value = argv[++i];
      bool good = true;
      if (word == "--listen") {
        good = ParseListen(value, options);
      } else if (word == "--db") {
        url = value;
      } else if (word == "--log-requests") {
        log_path = value;
        good = !log_path.empty();
      } else if (word == "--threads") {
        good = ParseCount(value, 64, threads);
      } else if (word == "--header-timeout") {
        good = ParseSeconds(value, options.header_timeout);
      } else if (word == "--idle-timeout") {
        good = ParseSeconds(value, options.idle_timeout);
      } else if (word == "--admin-listen") {
        admin.listen = value;
        admin_given = true;
        good = !admin.listen.empty();
      } else if (word == "--admin-token-file") {
        token_path = value;
        good = !token_path.empty();
      } else if (word == "--max-batch") {
        good = ParseCount(value, 1000000, max_batch);
      } else {
        // Only --max-queue reaches this branch, since takes_value admitted no other word.
        good = ParseCount(value, 100000000, max_queue);
      }
      if (!good) return Usage(("bad value for " + word + ":").c_str(), value);
    }

    // A file-size limit or a closed client must give an error to handle, not death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    std::string error;
    // The token is read before the store opens, so a bad token file fails without touching the
    // database.
    if (!token_path.empty()) {
      std::string token;
      if (!ReadToken(token_path, token, error)) {
        std::fprintf(stderr, "tarvik-collector serve: %s\n", error.c_str());
        return 1;
      }
      admin.token = token;
    }
    auto store = OpenStore(url, error);
    if (!store) {
      std::fprintf(stderr, "tarvik-collector serve: %s\n", error.c_str());
      return 1;
    }
    // The schema is made or updated before anything listens, so no ping reaches an old schema.
    const StoreStatus migrated = store->Migrate();
    if (!migrated.ok()) {
      std::fprintf(stderr, "tarvik-collector serve: %s\n", migrated.message.c_str());
      return 1;
    }
    // Summarizes the closed days on a connection of its own; stops with serve.
    Summarizer summarizer(url);
    RequestLog log;
    if (!log_path.empty() && !log.Open(log_path, error)) {
      std::fprintf(stderr, "tarvik-collector serve: %s\n", error.c_str());
      return 1;
    }
    Metrics metrics;
    // A database server takes two batches at once, so one is inserted while the other's
    // commit is flushed; SQLite takes one writer at a time.
    const bool server_database = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    // The last argument is how many batches the store takes at once.
    IngestQueue queue(*store, metrics, static_cast<std::size_t>(max_batch), static_cast<std::size_t>(max_queue),
                      server_database ? 2 : 1);
    // The request log is passed only when --log-requests was given; otherwise the pointer is null.
    ServerContext context{options, queue, metrics, log_path.empty() ? nullptr : &log};
    // One event loop per thread, each with its own connections: no strand, no lock
    // between a connection's steps.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::io_context*> loops;
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<WorkGuard> keep_running;
    for (long i = 0; i < threads; ++i) {
      // The hint 1 tells each io_context it is run by one thread.
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      loops.push_back(contexts.back().get());
      // A work guard keeps a loop's run() from returning while it has nothing to do; the guards
      // are never reset, so the loops end only through stop_all.
      keep_running.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
    // The first loop is run by the main thread and carries the signal wait.
    boost::asio::io_context& io = *contexts.front();
    auto stop_all = [&contexts] {
      for (auto& context : contexts) context->stop();
    };
    HttpServer server(loops, context);
    if (!server.Listen(error)) {
      std::fprintf(stderr, "tarvik-collector serve: %s\n", error.c_str());
      // The queue is closed on each failure after it exists, before returning.
      queue.Close();
      return 1;
    }
    server.Start();

    // The dashboard: a listener of its own, so that whoever reaches the pings cannot
    // read the figures. One asked for by --admin-listen must start; the default one
    // gives way (another collector on this machine may hold its port).
    admin.database = url;
    std::unique_ptr<AdminServer> dashboard;
    // "off" skips the dashboard; any other value, the default included, is tried.
    if (admin.listen != "off") {
      dashboard = AdminServer::Start(admin, error);
      if (!dashboard) {
        std::fprintf(stderr, "tarvik-collector serve: %s%s\n", error.c_str(),
                     admin_given ? "" : "; going on without the dashboard");
        if (admin_given) {
          server.StopAccepting();
          queue.Close();
          return 1;
        }
      }
    }

    std::thread drainer;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      // An error code means the wait was cancelled rather than a signal received, and then nothing
      // is done.
      if (ec) return;
      // draining is set first and the listener stopped next, both on the first loop's thread.
      context.draining = true;
      server.StopAccepting();
      // Off the I/O threads: the queue's last answers still travel through them.
      drainer = std::thread([&] {
        queue.Close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 10 ms until no ping is left unanswered or 5 seconds have passed; after the
        // deadline, stop_all ends the loops even with pings still unanswered.
        while (context.unanswered_pings.load() > 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stopping each loop makes each run() return, which lets the main thread go on to the
        // joins.
        stop_all();
      });
    });

    // The endpoint the socket actually got, so with port 0 the printed port is the one picked; an
    // IPv6 address is printed in brackets.
    const auto endpoint = server.LocalEndpoint();
    const auto address = endpoint.address();
    std::printf("tarvik-collector serve: listening on %s:%u, database %s\n",
                (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()).c_str(),
                static_cast<unsigned>(endpoint.port()), url.c_str());
    if (dashboard) {
      std::printf("tarvik-collector serve: dashboard on http://%s/dashboard%s\n",
                  dashboard->address().c_str(), admin.token ? " (with the admin token)" : "");
    }
    // Flushed so the address shows at once even when stdout is a pipe or a file and so fully
    // buffered.
    std::fflush(stdout);

    // A handler that throws (out of memory) costs its connection, never the server.
    auto run = [](boost::asio::io_context* loop) {
      // After an exception run() is entered again on the same loop; only a normal return, after
      // stop, ends the lambda.
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& exception) {
          std::fprintf(stderr, "tarvik-collector serve: a request failed: %s\n", exception.what());
        } catch (...) {
          std::fprintf(stderr, "tarvik-collector serve: a request failed\n");
        }
      }
    };
    std::vector<std::thread> workers;
    // Loops 1 to threads - 1 get workers and loop 0 runs on this thread, so each of the threads
    // loops has a thread of its own.
    for (long i = 1; i < threads; ++i) workers.emplace_back(run, loops[static_cast<std::size_t>(i)]);
    run(&io);
    for (auto& worker : workers) worker.join();
    // Joined here because the drainer captures local objects by reference and must end before they
    // are destroyed.
    if (drainer.joinable()) drainer.join();
    queue.Close();
    dashboard.reset();
    std::fprintf(stderr, "tarvik-collector serve: stopped; every queued ping was answered\n");
    return 0;
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "tarvik-collector serve: %s\n", exception.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "tarvik-collector serve: unexpected failure\n");
    return 1;
  }
}

}  // namespace collector
