/*
 * Serves a read-only HTML dashboard over HTTP on one background thread. Start checks the listen
 * address, refuses an address other machines can reach unless a token is given, opens the store,
 * binds the acceptor and starts a thread running State::Run. Run accepts one connection at a time
 * and hands it to Serve, which reads a single request under a header limit and socket time-outs;
 * Answer then checks method, secret, path and query, asks the store for a report and renders it.
 * The destructor sets the stopping flag and connects to its own listener, so the blocking accept
 * returns and the thread can be joined.
 */
#include "admin_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "dashboard.h"
#include "store.h"

namespace collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Headers past this size end the read with header_limit, which Serve answers with 431.
constexpr std::size_t kHeaderLimit = 8 * 1024;
// Applied as both receive and send time-outs on each accepted socket.
constexpr int kClientSeconds = 10;

// Splits at the last colon so an IPv6 form works: "[::1]:8080" gives host "::1" and port 8080. The
// port is checked digit by digit, so it fails as soon as it passes 65535 and cannot overflow; an
// empty host such as ":80" fails.
bool SplitAddress(const std::string& text, std::string& host, unsigned short& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long value = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) return false;
  }
  port = static_cast<unsigned short>(value);
  return !host.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form value as a browser sends it: "+" for a space, percent escapes.
std::string FormValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Checks only the shape, digits and dashes, so a month of 13 still passes.
bool IsDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The dashboard's filters from its query; false with the reason for a bad one.
bool ReadQuery(std::string_view query, ReportQuery& out, std::string& problem) {
  // Pairs are split at '&'; an empty pair, a name without '=' or an empty value sets no filter.
  // Only the value is form-decoded, not the name, and any unknown name fails the whole query.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const std::string name(pair.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : FormValue(pair.substr(equals + 1));
    if (value.empty()) continue;  // an empty field of the form means no filter
    if (name == "from" || name == "to") {
      if (!IsDay(value)) {
        problem = name + " must be a day, YYYY-MM-DD";
        return false;
      }
      (name == "from" ? out.from : out.to) = value;
    } else if (name == "version") {
      out.version = value;
    } else if (name == "brand") {
      out.brand = value;
    } else if (name == "os") {
      // At most two digits, so stoi below never sees an empty or overflowing number.
      if (value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos) {
        problem = "os must be the Windows code, 1 to 7";
        return false;
      }
      out.os = std::stoi(value);
    } else {
      problem = "unknown filter \"" + name + "\"";
      return false;
    }
  }
  return true;
}

// Takes 6 bits per character and emits a byte each time 8 are held: "YTpi" gives "a:b". Decoding
// stops at the first '='; any other character outside the alphabet makes the result empty.
std::string Base64Decode(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto index = kAlphabet.find(c);
    if (index == std::string::npos) return std::string();
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// The secret the request offers: a bearer token, or the password of basic
// authentication (which is what a browser asks its user for).
std::string OfferedSecret(const http::request<http::empty_body>& request) {
  const auto field = request[http::field::authorization];
  const std::string_view value(field.data(), field.size());
  if (value.rfind("Bearer ", 0) == 0) return std::string(value.substr(7));
  if (value.rfind("Basic ", 0) == 0) {
    const std::string pair = Base64Decode(value.substr(6));
    const auto colon = pair.find(':');
    return colon == std::string::npos ? std::string() : pair.substr(colon + 1);
  }
  return std::string();
}

// The moment the page is made, passed to RenderDashboard.
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return buffer;
}

}  // namespace

bool SameSecret(const std::string& given, const std::string& expected) noexcept {
  // Every byte of the expected secret is compared whatever the given one holds, so the
  // time taken says nothing about how much of it was right.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  // The loop runs over the expected secret's length only; a shorter offered secret is padded with
  // zeros, and the length check above still makes it differ.
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char offered =
        i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(offered ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected secret never matches, whatever is offered.
  return difference == 0 && !expected.empty();
}

// Only the name "localhost" is taken by name; any other host name fails to parse as an address and
// so counts as reachable from other machines.
bool IsLoopbackAddress(const std::string& host) noexcept {
  if (host == "localhost") return true;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

// Shared by the owning AdminServer and the serving thread; options and store are set before the
// thread starts and not changed after, and stopping is the only field both write or read while it
// runs.
struct AdminServer::State {
  AdminOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<PingStore> store;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The checks run in this order: method, then secret, then path, so without the secret no path or
  // query is looked at. keep_alive is off because Serve answers one request per connection.
  http::response<http::string_body> Answer(const http::request<http::empty_body>& request) {
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "tarvik-collector");
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(false);
    auto finish = [&response](http::status status, std::string body) {
      response.result(status);
      response.body() = std::move(body);
      response.prepare_payload();
      return response;
    };
    if (request.method() != http::verb::get) {
      response.set(http::field::allow, "GET");
      return finish(http::status::method_not_allowed, "only GET\n");
    }
    // With no token every request is let through. With a token that is set but empty, SameSecret
    // never matches and every request gets 401.
    if (options.token && !SameSecret(OfferedSecret(request), *options.token)) {
      response.set(http::field::www_authenticate,
                   "Basic realm=\"tarvik-collector dashboard\", charset=\"UTF-8\"");
      return finish(http::status::unauthorized, "the dashboard needs the admin token\n");
    }
    const std::string_view target(request.target().data(), request.target().size());
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != "/dashboard") return finish(http::status::not_found, "not here: see /dashboard\n");
    ReportQuery query;
    std::string problem;
    if (question != std::string_view::npos &&
        !ReadQuery(target.substr(question + 1), query, problem)) {
      return finish(http::status::bad_request, problem + "\n");
    }
    ReportData data;
    const StoreStatus status = store->Report(query, data);
    if (!status.ok()) {
      return finish(http::status::service_unavailable,
                    "the report cannot be made now: " + status.message + "\n");
    }
    // The HTML and framing headers are added only to a rendered dashboard; every earlier answer
    // stays plain text.
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set("Content-Security-Policy", kDashboardPolicy);
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    return finish(http::status::ok, RenderDashboard(data, query, NowText()));
  }

  // Accept, read and write all block, so the socket time-outs are what bound a slow client. A
  // header overflow gets 431; a closed stream, end of file, would_block (what an expiring receive
  // time-out reports) or timed_out is closed without an answer; any other read error gets 400. The
  // literal 11 is HTTP/1.1.
  void Serve(tcp::socket socket) {
    // A client that stalls holds the (single) admin thread only this long.
    timeval limit{kClientSeconds, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    boost::system::error_code error;
    http::read(socket, buffer, parser, error);
    if (error) {
      if (error == http::error::header_limit) {
        http::response<http::string_body> response{http::status::request_header_fields_too_large, 11};
        response.body() = "request too large\n";
        response.prepare_payload();
        http::write(socket, response, error);
      } else if (error != http::error::end_of_stream && error != asio::error::eof &&
                 error != asio::error::would_block && error != asio::error::timed_out) {
        http::response<http::string_body> response{http::status::bad_request, 11};
        response.body() = "malformed request\n";
        response.prepare_payload();
        http::write(socket, response, error);
      }
      return;
    }
    auto response = Answer(parser.get());
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  // The flag is checked again after accept so the destructor's wake-up connection is dropped
  // rather than served; a failed accept just loops.
  void Run() {
    while (!stopping.load()) {
      tcp::socket socket(io);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      if (stopping.load()) break;
      if (error) continue;
      Serve(std::move(socket));
    }
  }
};

std::unique_ptr<AdminServer> AdminServer::Start(const AdminOptions& options, std::string& error) {
  std::string host;
  unsigned short port = 0;
  if (!SplitAddress(options.listen, host, port)) {
    error = "--admin-listen \"" + options.listen + "\" is not ADDRESS:PORT";
    return nullptr;
  }
  // An empty token is treated as no token here, so it is accepted only on loopback.
  if (!IsLoopbackAddress(host) && (!options.token || options.token->empty())) {
    error = "--admin-listen " + options.listen +
            " is reachable from other machines: give --admin-token-file with a secret "
            "(the dashboard then asks for it), or listen on 127.0.0.1";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->options = options;
  state->store = OpenStore(options.database, error);
  if (!state->store) return nullptr;
  boost::system::error_code failure;
  // "localhost" is passed as the IPv4 loopback only, so the listener is not on the IPv6 one.
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, failure);
  if (failure) {
    error = "--admin-listen: \"" + host + "\" is not an IP address";
    return nullptr;
  }
  const tcp::endpoint endpoint(address, port);
  state->acceptor.open(endpoint.protocol(), failure);
  // reuse_address lets a restart bind the port while earlier connections are still closing.
  if (!failure) state->acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
  if (!failure) state->acceptor.bind(endpoint, failure);
  if (!failure) state->acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    error = "cannot listen on " + options.listen + " for the dashboard: " + failure.message();
    return nullptr;
  }
  // The thread keeps a raw pointer; the State it points to is owned by the AdminServer, whose
  // destructor joins the thread before the State is destroyed.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(state)));
}

AdminServer::AdminServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AdminServer::~AdminServer() {
  state_->stopping.store(true);
  // The accept blocks; a connection of our own wakes it, and it sees the flag.
  boost::system::error_code error;
  tcp::socket wake(state_->io);
  // Errors are ignored: the connect only needs to make the pending accept return.
  wake.connect(state_->acceptor.local_endpoint(error), error);
  if (state_->thread.joinable()) state_->thread.join();
}

// Reads the port from the bound socket, so a listen port of 0 shows the one actually given; IPv6
// is bracketed to match the ADDRESS:PORT form SplitAddress reads.
std::string AdminServer::address() const {
  boost::system::error_code error;
  const auto endpoint = state_->acceptor.local_endpoint(error);
  if (error) return std::string();
  const auto host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}

}  // namespace collector
