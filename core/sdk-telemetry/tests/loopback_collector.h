#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::telemetry::testing {

// One HTTP request as the collector received it.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A minimal HTTP/1.1 server on 127.0.0.1 (ephemeral port) standing in for an OTLP collector. It
// records every request and answers each with a fixed status, or never answers at all.
class LoopbackCollector {
  public:
    // `status` 0: read requests but never answer.
    explicit LoopbackCollector(int status = 200);
    ~LoopbackCollector();
    LoopbackCollector(const LoopbackCollector&) = delete;
    LoopbackCollector& operator=(const LoopbackCollector&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    // Waits until at least `count` requests arrived or `limit` passed; returns all received so far.
    std::vector<ReceivedRequest> wait_for(std::size_t count, std::chrono::milliseconds limit);
    // All requests received so far.
    std::vector<ReceivedRequest> received();

  private:
    void accept_loop();
    void serve(int connection);

    const int status_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace zav::telemetry::testing
