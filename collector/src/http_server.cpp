#include "http_server.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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

using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                        net::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

// The answer to almost every request, written as it stands rather than serialized
// anew each time.
constexpr std::string_view kStoredKeepAlive =
    "HTTP/1.1 200 OK\r\nServer: tarvik-collector\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kStoredClose =
    "HTTP/1.1 200 OK\r\nServer: tarvik-collector\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A request's line, and whether it keeps the connection; its fields are not kept, as
// no route reads one (the parser still checks them, and their size).
class RequestHead final : public http::basic_parser<true> {
 public:
  RequestHead(std::string& method, std::string& target) : method_(method), target_(target) {
    method_.clear();
    target_.clear();
  }
  http::verb verb() const noexcept { return verb_; }
  int version() const noexcept { return version_; }
  bool has_line() const noexcept { return has_line_; }

 private:
  void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    verb_ = verb;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
    has_line_ = true;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string& method_;
  std::string& target_;
  http::verb verb_ = http::verb::unknown;
  int version_ = 11;
  bool has_line_ = false;
};

class Session;

}  // namespace

// The answers a commit sends to one event loop's connections: the writer drops them
// here and wakes the loop once per batch, not once per ping.
class Mailbox {
 public:
  explicit Mailbox(net::io_context& loop) : loop_(loop) {}

  // On the writer thread.
  void Deliver(std::shared_ptr<Session> session, bool ok) noexcept;

 private:
  void Drain();

  net::io_context& loop_;
  std::mutex mutex_;  // guards pending_ and posted_
  std::vector<std::pair<std::shared_ptr<Session>, bool>> pending_;
  bool posted_ = false;
  std::vector<std::pair<std::shared_ptr<Session>, bool>> draining_;  // the loop's own
};

namespace {

class Session final : public std::enable_shared_from_this<Session>, public Waiter {
 public:
  Session(Socket socket, ServerContext& context, Mailbox& mailbox)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), context_(context), mailbox_(mailbox) {}

  // On the connection's loop, once the commit holding its ping or probe ended.
  void Told(bool ok) {
    if (health_check_) return OnHealth(ok);
    OnStored(ok);
  }

  Socket::executor_type Executor() { return socket_.get_executor(); }

  void Start() {
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) client_address_ = remote.address().to_string();
    ReadRequest();
  }

  // On the writer thread: only hand the outcome to this connection's loop. The
  // session keeps itself alive (waiting_) until then.
  void Stored(const StoreStatus& status) noexcept override { mailbox_.Deliver(std::move(waiting_), status.ok()); }

 private:
  // Time-outs: one deadline per connection, moved by each step. The timer is re-armed
  // only for a deadline earlier than the one it waits for; one that has moved later is
  // found when the timer fires, which then sleeps on to it. So a quick request costs
  // about one timer operation, not one per read and write.
  void SetDeadline(std::chrono::milliseconds after, bool counted) {
    deadline_ = Clock::now() + after;
    timeout_counted_ = counted;
    if (timer_armed_ && armed_at_ <= deadline_) return;
    Arm();
  }

  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void Arm() {
    timer_armed_ = true;
    armed_at_ = deadline_;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(deadline_);  // ends a wait for a later time, whose handler is then stale
    timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) { self->OnTimer(ec, generation); });
  }

  void OnTimer(beast::error_code ec, std::uint64_t generation) {
    if (generation != timer_generation_) return;  // replaced by an earlier deadline
    timer_armed_ = false;
    if (ec || !socket_.is_open()) return;
    if (deadline_ == Clock::time_point::max()) return;  // no step is timed now
    if (Clock::now() < deadline_) return Arm();
    if (timeout_counted_) context_.metrics.Refused("timeout");
    Close();  // the pending read or write ends with operation_aborted
  }

  void ReadRequest() {
    head_.emplace(method_, target_);
    head_->header_limit(static_cast<std::uint32_t>(context_.options.header_limit));
    if (!first_request_ && buffer_.size() == 0) {
      // Keep-alive: silence is allowed for the idle time; once a byte arrives the
      // header must follow within the header time.
      SetDeadline(context_.options.idle_timeout, false);
      socket_.async_read_some(buffer_.prepare(1024),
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
    SetDeadline(context_.options.header_timeout, true);
    http::async_read_header(socket_, buffer_, *head_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    ClearDeadline();
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return Close();
    }
    if (ec == http::error::header_limit) {
      // The parser takes the method and target only from a whole request line: without
      // them it was the request line that ran over.
      if (!head_->has_line()) {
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
    const std::string_view target(target_);
    if (context_.log) {
      const int version = head_->version();
      std::string line;
      line.reserve(method_.size() + target.size() + 10);
      line.append(method_).append(" ").append(target).append(" HTTP/");
      line.append(std::to_string(version / 10)).append(".").append(std::to_string(version % 10));
      context_.log->Write(line);
    }
    keep_alive_ = head_->keep_alive();
    if (!head_->is_done()) {
      // The body was never read, so the connection cannot carry another request.
      context_.metrics.Refused("body");
      return Answer(http::status::payload_too_large, "no request takes a body\n", false);
    }
    if (head_->verb() != http::verb::get) {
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
    health_check_ = false;
    waiting_ = shared_from_this();
    if (!context_.queue.Submit(std::move(ping), *this)) {
      waiting_.reset();
      context_.metrics.Refused(context_.draining ? "shutting_down" : "queue_full");
      return Answer(http::status::service_unavailable, "the store is busy; try later\n", keep_alive_);
    }
  }

  void OnStored(bool ok) {
    if (ok) return AnswerStored();
    context_.metrics.Refused("store_unavailable");
    Answer(http::status::service_unavailable, "the store cannot take the ping now\n", keep_alive_);
  }

  void HandleHealth() {
    health_check_ = true;
    waiting_ = shared_from_this();
    if (context_.draining || !context_.queue.Probe(*this)) {
      waiting_.reset();
      Answer(http::status::service_unavailable, "shutting down\n", keep_alive_);
    }
  }

  void OnHealth(bool ok) {
    if (ok && context_.queue.LastBatchOk()) return Answer(http::status::ok, "ok\n", keep_alive_);
    Answer(http::status::service_unavailable, "the store does not take writes\n", keep_alive_);
  }

  void AnswerStored() {
    const bool keep_alive = keep_alive_ && !context_.draining;
    const std::string_view answer = keep_alive ? kStoredKeepAlive : kStoredClose;
    SetDeadline(context_.options.idle_timeout, false);
    net::async_write(socket_, net::const_buffer(answer.data(), answer.size()),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       self->Written(ec, keep_alive);
                     });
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
    SetDeadline(context_.options.idle_timeout, false);
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Written(ec, self->response_.keep_alive());
    });
  }

  void Written(beast::error_code ec, bool keep_alive) {
    ClearDeadline();
    if (answering_ping_) {
      answering_ping_ = false;
      context_.unanswered_pings.fetch_sub(1);
    }
    if (ec || !keep_alive) return Close();
    ReadRequest();
  }

  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  Socket socket_;
  Timer timer_;
  ServerContext& context_;
  Mailbox& mailbox_;
  beast::flat_buffer buffer_;
  std::string method_, target_;  // of the request being answered; kept for their capacity
  std::optional<RequestHead> head_;
  http::response<http::string_body> response_;
  std::string client_address_;
  std::shared_ptr<Session> waiting_;  // set while the writer holds this session
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_{};  // when the armed timer fires
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  bool timeout_counted_ = false;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool answering_ping_ = false;
  bool health_check_ = false;
};

}  // namespace

void Mailbox::Deliver(std::shared_ptr<Session> session, bool ok) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(std::move(session), ok);
    if (posted_) return;
    net::post(loop_, [this] { Drain(); });
    posted_ = true;
  } catch (...) {
    // Out of memory: the connection stays unanswered and its client gives up.
  }
}

void Mailbox::Drain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_.swap(pending_);
    posted_ = false;
  }
  for (auto& [session, ok] : draining_) session->Told(ok);
  draining_.clear();
}

HttpServer::HttpServer(std::vector<net::io_context*> contexts, ServerContext& context)
    : contexts_(std::move(contexts)),
      context_(context),
      acceptor_(contexts_.front()->get_executor()),
      retry_(contexts_.front()->get_executor()) {
  for (net::io_context* loop : contexts_) mailboxes_.push_back(std::make_unique<Mailbox>(*loop));
}

HttpServer::~HttpServer() = default;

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
  net::io_context& next = *contexts_[next_context_];
  Mailbox& mailbox = *mailboxes_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  incoming_.emplace(next.get_executor());
  acceptor_.async_accept(*incoming_, [this, &mailbox](beast::error_code ec) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](beast::error_code wait_error) {
        if (!wait_error && acceptor_.is_open()) Accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(std::move(*incoming_), context_, mailbox);
    // Started on its own context's thread, where all its handlers run.
    net::post(session->Executor(), [session] { session->Start(); });
    Accept();
  });
}

}  // namespace collector
