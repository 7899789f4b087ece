#include "remote/remote_server.h"

#include "core/logging.h"
#include "remote/remote_handler.h"
#include "remote/window_queue.h"
#include "remote/request_reader.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace zelvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// After the reply the connection is drained until the peer closes, so that
// unread bytes do not turn the close into a reset that loses the reply.
constexpr std::size_t drain_limit = 256 * 1024;
constexpr std::chrono::milliseconds drain_timeout{2000};

}  // namespace

// Two threads. The network thread accepts connections and reads every
// request at once, each within its deadline, and writes the replies; so slow
// or silent peers only hold their own connection. The request thread takes
// the complete requests one at a time, in the order they were completed, and
// serves them; it never waits for the GUI thread, which a play from the
// window holds while the stream opens.
class RemoteServer::server {
public:
    server(application& app, int port, std::chrono::milliseconds timeout)
        : app_(app), timeout_(timeout), acceptor_(ioc_), window_(std::make_shared<remote::window_queue>()) {
        if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
    }

    ~server() {
        if (network_thread_.joinable() || request_thread_.joinable()) shutdown();
        error_code ec;
        acceptor_.close(ec);
    }

    void start_threads() {
        accept_next();
        network_thread_ = std::thread([this] { serve_network(); });
        request_thread_ = std::thread([this] { serve_requests(); });
    }

    // Ends both threads and waits for them; what the requests posted to the
    // window and has not begun is dropped. Runs on the GUI thread.
    void shutdown() {
        {
            std::lock_guard lock(queue_mutex_);
            stopping_ = true;
        }
        queue_changed_.notify_all();
        asio::post(ioc_, [this] {
            error_code ec;
            acceptor_.close(ec);
            while (!live_.empty()) live_.front()->finish();
            ioc_.stop();
        });
        if (network_thread_.joinable()) network_thread_.join();
        if (request_thread_.joinable()) request_thread_.join();
        window_->void_pending();
        error_code ec;
        acceptor_.close(ec);
        queue_.clear();
    }

private:
    class session;
    using session_list = std::list<std::shared_ptr<session>>;

    // Everything of a session runs on the network thread; the request thread
    // only holds a reference while it serves the request.
    class session : public std::enable_shared_from_this<session> {
    public:
        session(server& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}

        void start(session_list::iterator self) {
            self_ = self;
            parser_.emplace();
            remote::limit_request(*parser_);
            // One deadline for the whole request, however it trickles in.
            stream_.expires_after(owner_.timeout_);
            http::async_read(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
        }

        bool reading() const { return reading_; }

        // Closes the connection and gives up its place; safe to call again.
        void finish() {
            if (finished_) return;
            const auto keep = shared_from_this();  // the list may hold the last reference
            finished_ = true;
            reading_ = false;
            error_code ec;
            stream_.socket().close(ec);
            owner_.forget(self_);
        }

        void reply(std::string bytes) {
            if (finished_) return;
            reply_ = std::move(bytes);
            stream_.expires_after(owner_.timeout_);
            asio::async_write(stream_, asio::buffer(reply_),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (ec) return self->finish();
                                  self->drain();
                              });
        }

    private:
        void on_read(error_code ec) {
            if (finished_) return;
            reading_ = false;
            error_code peer_error;
            const auto peer = stream_.socket().remote_endpoint(peer_error);
            auto end = remote::end_of_read(ec, *parser_, !peer_error && peer.address().is_loopback());
            if (!end.complete) {
                if (end.reply) return reply(std::move(*end.reply));
                return finish();
            }
            parser_.reset();
            buffer_.consume(buffer_.size());
            // No deadline while the request waits for its turn.
            stream_.expires_never();
            owner_.enqueue(std::move(*end.complete), shared_from_this());
        }

        void drain() {
            error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            if (ec) return finish();
            stream_.expires_after(std::min<std::chrono::milliseconds>(owner_.timeout_, drain_timeout));
            read_rest();
        }

        void read_rest() {
            stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
                self->drained_ += n;
                if (ec || self->drained_ > drain_limit) return self->finish();
                self->read_rest();
            });
        }

        server& owner_;
        beast::tcp_stream stream_;
        session_list::iterator self_;
        bool reading_ = true;
        bool finished_ = false;
        beast::flat_buffer buffer_;
        std::optional<remote::request_parser> parser_;
        std::string reply_;
        std::array<char, 4096> scratch_{};
        std::size_t drained_ = 0;
    };

    struct pending_request {
        remote::request request;
        std::shared_ptr<session> connection;
    };

    // Network thread.
    void accept_next() {
        if (!acceptor_.is_open() || accepting_) return;
        if (live_.size() >= static_cast<std::size_t>(max_connections)) {
            // Make room by dropping the connection that has waited longest for
            // its request. When every other place is taken by a request that
            // waits for its turn or its reply, new connections wait in the
            // listening queue instead.
            const auto oldest = std::find_if(live_.begin(), live_.end(), [](const auto& s) { return s->reading(); });
            if (oldest == live_.end() || *oldest == live_.back()) return;
            (*oldest)->finish();
        }
        accepting_ = true;
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            accepting_ = false;
            if (!acceptor_.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: try again a moment later
                // rather than spinning.
                retry_.emplace(ioc_);
                retry_->expires_after(std::chrono::milliseconds(100));
                retry_->async_wait([this](error_code) { accept_next(); });
                return;
            }
            auto connection = std::make_shared<session>(*this, std::move(socket));
            live_.push_back(connection);
            connection->start(std::prev(live_.end()));
            accept_next();
        });
    }

    // Network thread: a connection has been closed.
    void forget(session_list::iterator it) {
        live_.erase(it);
        accept_next();
    }

    // Network thread: a complete request joins the queue.
    void enqueue(remote::request req, std::shared_ptr<session> connection) {
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back({std::move(req), std::move(connection)});
        }
        queue_changed_.notify_one();
    }

    void serve_network() {
        for (;;) {
            try {
                ioc_.run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "Remote server error: " << logging::one_line(e.what()) << std::endl;
            } catch (...) {
                std::cerr << "Remote server error" << std::endl;
            }
        }
    }

    // Request thread: serves the queued requests one at a time.
    void serve_requests() {
        for (;;) {
            pending_request next;
            {
                std::unique_lock lock(queue_mutex_);
                queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            RemoteHandler handler(app_, window_);
            auto bytes = handler.handle(next.request);
            // The connection is only touched on the network thread, and the
            // last reference is dropped there too.
            asio::post(ioc_, [connection = std::move(next.connection), bytes = std::move(bytes)]() mutable {
                if (bytes) connection->reply(std::move(*bytes));
                else connection->finish();
            });
        }
    }

    application& app_;
    std::chrono::milliseconds timeout_;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    std::optional<asio::steady_timer> retry_;
    std::shared_ptr<remote::window_queue> window_;
    session_list live_;  // in the order of their connections
    bool accepting_ = false;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<pending_request> queue_;  // in the order the requests were completed
    bool stopping_ = false;

    std::thread network_thread_;
    std::thread request_thread_;
};

RemoteServer::RemoteServer(application& app, int port)
    : app(app), port_(port), logger(logging::get_logger("remote")) {}

RemoteServer::~RemoteServer() {
    if (server_) server_->shutdown();
}

int RemoteServer::port() const { return port_; }

void RemoteServer::set_port(int port) { port_ = port; }

bool RemoteServer::running() const { return server_ != nullptr; }

void RemoteServer::set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }

void RemoteServer::start() {
    if (server_) return;
    try {
        auto made = std::make_unique<server>(app, port_, io_timeout_);
        made->start_threads();
        server_ = std::move(made);
        logger.info("Remote server started on port " + std::to_string(port_));
    } catch (const boost::system::system_error& e) {
        logger.error("Failed to start remote server: " + e.code().message());
    } catch (const std::exception& e) {
        logger.error(std::string("Failed to start remote server: ") + e.what());
    } catch (...) {
        logger.error("Failed to start remote server: unknown error");
    }
}

void RemoteServer::stop() {
    if (!server_) return;
    try {
        server_->shutdown();
    } catch (...) {
    }
    server_.reset();
    logger.info("Remote server stopped");
}

}  // namespace zelvo
