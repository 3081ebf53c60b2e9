/*
 * The constructor binds a listener to an ephemeral loopback port and starts an acceptor thread,
 * which spawns one worker thread per connection. Each worker parses HTTP/1.1 requests, possibly
 * several per connection. It appends each one to requests_ under mutex_ and signals arrived_,
 * which wait_for blocks on. The destructor stops the acceptor first, then shuts down open
 * connections to unblock workers waiting in recv. It joins them, and only then closes the sockets.
 */
#include "core/sdk-telemetry/tests/loopback_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zav::telemetry::testing {

LoopbackCollector::LoopbackCollector(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname then reports which one was chosen.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackCollector::~LoopbackCollector() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int connection : connections_) ::shutdown(connection, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    // Descriptors are closed only after every worker has returned, so no number is reused while a
    // worker still reads it.
    for (int connection : connections_) ::close(connection);
    ::close(listener_);
}

std::string LoopbackCollector::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> LoopbackCollector::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the same way on success or timeout; the caller compares the size of the result with
    // `count` to tell which.
    arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
}

std::vector<ReceivedRequest> LoopbackCollector::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackCollector::accept_loop() {
    while (!stopping_) {
        pollfd fd{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop takes to notice stopping_.
        if (::poll(&fd, 1, 50) <= 0) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        workers_.emplace_back([this, connection] { serve(connection); });
    }
}

void LoopbackCollector::serve(int connection) {
    std::string buffer;
    char chunk[4096];
    auto fill = [&]() {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    while (!stopping_) {
        std::size_t header_end;
        // Reads until the blank line that ends the headers; a closed or failed connection ends the
        // worker and discards a partial request.
        while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return;
        }
        ReceivedRequest request;
        const std::string head = buffer.substr(0, header_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t space = request_line.find(' ');
        request.method = request_line.substr(0, space);
        // The path is the text between the first and the last space of the request line.
        request.path = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
        // Each pass takes the line after the previous one; lines without a colon are skipped and
        // names are lower-cased.
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::size_t value_start = colon + 1;
            while (value_start < line.size() && line[value_start] == ' ') ++value_start;
            request.headers[name] = line.substr(value_start);
        }
        // Only a Content-Length body is read; a request without that header gets an empty body.
        const std::size_t body_length =
            request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        buffer.erase(0, header_end + 4);
        while (buffer.size() < body_length) {
            if (!fill()) return;
        }
        request.body = buffer.substr(0, body_length);
        buffer.erase(0, body_length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
        }
        arrived_.notify_all();
        if (status_ == 0) {
            // Never answer: hold the connection until the collector stops.
            while (fill()) {
            }
            return;
        }
        const std::string response =
            "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE; otherwise the
        // loop waits for the next request on the same connection.
        if (::send(connection, response.data(), response.size(), MSG_NOSIGNAL) < 0) return;
    }
}

}  // namespace zav::telemetry::testing
