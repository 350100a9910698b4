// The admin listener: the dashboard, apart from the ping port so that nobody who can
// reach the pings can read the figures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace collector {

struct AdminOptions {
  std::string listen = "127.0.0.1:8081";
  std::string database;  // opened again here: the writer's connection stays its own
  // Required when listen is not a loopback address; compared in constant time.
  std::optional<std::string> token;
};

class AdminServer {
 public:
  // Binds and starts serving on a thread of its own; null, with the reason, on failure.
  static std::unique_ptr<AdminServer> Start(const AdminOptions& options, std::string& error);
  ~AdminServer();  // stops and joins
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::string address() const;  // "ADDR:PORT" actually bound (port 0 picks one)

 private:
  struct State;
  explicit AdminServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether two secrets are equal, taking the same time wherever they differ.
bool SameSecret(const std::string& given, const std::string& expected) noexcept;

// Whether the address text names a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackAddress(const std::string& host) noexcept;

}  // namespace collector
