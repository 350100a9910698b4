#include "http_server.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ping_parser.h"

namespace collector {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

bool RequestLog::Open(const std::string& path, std::string& error) {
  file_.reset(std::fopen(path.c_str(), "a"));
  if (!file_) {
    error = "cannot open the request log " + path + " for appending: " + std::strerror(errno);
    return false;
  }
  return true;
}

void RequestLog::Write(std::string_view line) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fputc('\n', file_.get());
  std::fflush(file_.get());
}

namespace {

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerContext& context)
      : stream_(std::move(socket)), context_(context) {}

  void Start() {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) client_address_ = remote.address().to_string();
    ReadRequest();
  }

 private:
  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.options.header_limit));
    if (!first_request_ && buffer_.size() == 0) {
      // Keep-alive: silence is allowed for the idle time; once a byte arrives the
      // header must follow within the header time.
      stream_.expires_after(context_.options.idle_timeout);
      stream_.async_read_some(buffer_.prepare(1024),
                              [self = shared_from_this()](beast::error_code ec, std::size_t size) {
                                if (ec) return self->Close();
                                self->buffer_.commit(size);
                                self->ReadHeader();
                              });
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    first_request_ = false;
    stream_.expires_after(context_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return Close();
    }
    if (ec == beast::error::timeout) {
      context_.metrics.Refused("timeout");
      return Close();
    }
    if (ec == http::error::header_limit) {
      // The parser takes the method and target only from a whole request line: without
      // them it was the request line that ran over.
      if (parser_->get().target().empty()) {
        context_.metrics.Refused("uri_too_long");
        return Answer(http::status::uri_too_long, "request line too long\n", false);
      }
      context_.metrics.Refused("header_too_large");
      return Answer(http::status::request_header_fields_too_large, "headers too large\n", false);
    }
    if (ec) {
      context_.metrics.Refused("bad_request");
      return Answer(http::status::bad_request, "malformed HTTP request\n", false);
    }
    const auto& request = parser_->get();
    const std::string_view target(request.target().data(), request.target().size());
    if (context_.log) {
      const std::string_view method(request.method_string().data(), request.method_string().size());
      std::string line;
      line.reserve(method.size() + target.size() + 10);
      line.append(method).append(" ").append(target).append(" HTTP/");
      line.append(std::to_string(request.version() / 10)).append(".").append(std::to_string(request.version() % 10));
      context_.log->Write(line);
    }
    keep_alive_ = request.keep_alive();
    if (!parser_->is_done()) {
      // The body was never read, so the connection cannot carry another request.
      context_.metrics.Refused("body");
      return Answer(http::status::payload_too_large, "no request takes a body\n", false);
    }
    if (request.method() != http::verb::get) {
      context_.metrics.Refused("method");
      return Answer(http::status::method_not_allowed, "only GET\n", keep_alive_, true);
    }
    const auto path = target.substr(0, target.find('?'));
    if (IsPingRoute(target)) return HandlePing(target);
    if (path == "/healthz") return HandleHealth();
    if (path == "/metrics") return Answer(http::status::ok, context_.metrics.Render(), keep_alive_, false, "text/plain; version=0.0.4");
    context_.metrics.Refused("not_found");
    Answer(http::status::not_found, "not found\n", keep_alive_);
  }

  void HandlePing(std::string_view target) {
    context_.metrics.PingReceived();
    Ping ping;
    PingRefusal refusal;
    if (!ParsePing(target, ping, refusal)) {
      context_.metrics.Refused("malformed_" + refusal.field);
      return Answer(http::status::bad_request, refusal.field + ": " + refusal.message + "\n", keep_alive_);
    }
    ping.received_unix_ms = NowUnixMs();
    if (context_.options.keep_address && !client_address_.empty()) ping.client_address = client_address_;
    context_.unanswered_pings.fetch_add(1);
    answering_ping_ = true;
    auto self = shared_from_this();
    const bool queued = context_.queue.Submit(std::move(ping), [self](const StoreStatus& status) {
      net::post(self->stream_.get_executor(), [self, status] { self->OnStored(status); });
    });
    if (!queued) {
      context_.metrics.Refused(context_.draining ? "shutting_down" : "queue_full");
      return Answer(http::status::service_unavailable, "the store is busy; try later\n", keep_alive_);
    }
  }

  void OnStored(const StoreStatus& status) {
    if (status.ok()) return Answer(http::status::ok, "", keep_alive_);
    context_.metrics.Refused("store_unavailable");
    Answer(http::status::service_unavailable, "the store cannot take the ping now\n", keep_alive_);
  }

  void HandleHealth() {
    auto self = shared_from_this();
    const bool queued = !context_.draining && context_.queue.Probe([self](const StoreStatus& status) {
      const bool healthy = status.ok() && self->context_.queue.LastBatchOk();
      net::post(self->stream_.get_executor(), [self, healthy] {
        if (healthy) return self->Answer(http::status::ok, "ok\n", self->keep_alive_);
        self->Answer(http::status::service_unavailable, "the store does not take writes\n", self->keep_alive_);
      });
    });
    if (!queued) Answer(http::status::service_unavailable, "shutting down\n", keep_alive_);
  }

  void Answer(http::status status, std::string body, bool keep_alive, bool allow_get = false,
              const char* content_type = "text/plain; charset=utf-8") {
    response_ = {};
    response_.result(status);
    response_.version(11);
    response_.set(http::field::server, "tarvik-collector");
    if (!body.empty()) response_.set(http::field::content_type, content_type);
    if (allow_get) response_.set(http::field::allow, "GET");
    response_.body() = std::move(body);
    response_.keep_alive(keep_alive && !context_.draining);
    response_.prepare_payload();
    stream_.expires_after(context_.options.idle_timeout);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->answering_ping_) {
        self->answering_ping_ = false;
        self->context_.unanswered_pings.fetch_sub(1);
      }
      if (ec || !self->response_.keep_alive()) return self->Close();
      self->ReadRequest();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  ServerContext& context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  std::string client_address_;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool answering_ping_ = false;
};

}  // namespace

HttpServer::HttpServer(net::io_context& io, ServerContext& context)
    : io_(io), context_(context), acceptor_(net::make_strand(io)), retry_(acceptor_.get_executor()) {}

bool HttpServer::Listen(std::string& error) {
  beast::error_code ec;
  const auto address = net::ip::make_address(context_.options.address, ec);
  if (ec) {
    error = "\"" + context_.options.address + "\" is not an IP address: give --listen ADDRESS:PORT, e.g. 0.0.0.0:80";
    return false;
  }
  const tcp::endpoint endpoint(address, context_.options.port);
  const std::string shown = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                            std::to_string(context_.options.port);
  if (acceptor_.open(endpoint.protocol(), ec) ||
      acceptor_.set_option(net::socket_base::reuse_address(true), ec) ||
      acceptor_.bind(endpoint, ec) || acceptor_.listen(net::socket_base::max_listen_connections, ec)) {
    error = "cannot listen on " + shown + ": " + ec.message();
    if (ec == net::error::access_denied) {
      error += ". Ports below 1024 need privileges: run as root, grant the program "
               "CAP_NET_BIND_SERVICE (setcap cap_net_bind_service=+ep tarvik-collector), or listen "
               "on another port (--listen 0.0.0.0:8080) behind a reverse proxy that serves port 80";
    } else if (ec == net::error::address_in_use) {
      error += ": another program listens there; stop it or choose another port with --listen";
    }
    return false;
  }
  return true;
}

tcp::endpoint HttpServer::LocalEndpoint() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void HttpServer::Start() { Accept(); }

void HttpServer::StopAccepting() {
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
}

void HttpServer::Accept() {
  acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code wait_error) {
        if (!wait_error && acceptor_.is_open()) Accept();
      });
      return;
    }
    std::make_shared<Session>(std::move(socket), context_)->Start();
    Accept();
  });
}

}  // namespace collector
