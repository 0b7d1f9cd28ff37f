#pragma once

// A Prometheus server of the test's own on a free loopback port, scraping
// one target every second, and the HTTP calls its tests make.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/HttpTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace prometheus_test {

using Clock = std::chrono::steady_clock;

struct HttpResult {
    int status = -1;
    std::string body;
};

// One GET to 127.0.0.1:port, as HTTP/1.0 so that the reply comes whole
// (never chunked) and ends with the connection; status -1 without an answer.
inline HttpResult HttpGet(int port, const std::string& target) {
    const auto reply =
        HttpExchange(port, false, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    if (!reply) return {};
    return {reply->status, reply->body};
}

inline std::string UrlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A Prometheus server of its own, with its configuration and storage in a
// temporary directory that goes with it.
class PrometheusServer {
public:
    PrometheusServer(const std::string& binary, int targetPort) {
        directory_.Write("prometheus.yml",
                         "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: hvk\n"
                         "    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                             std::to_string(targetPort) + "']\n");
        // The port may be taken between the choice and the bind: try again.
        for (int attempt = 0; attempt < 3 && !Running(); ++attempt) Start(binary);
    }

    bool Running() const { return process_ != nullptr; }
    std::string Log() const { return process_ ? process_->Err() : log_; }

    // The data member of one successful API answer.
    std::optional<nlohmann::json> Api(const std::string& target) const {
        const HttpResult reply = HttpGet(port_, target);
        if (reply.status != 200) return std::nullopt;
        const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
        if (json.is_discarded() || json.value("status", "") != "success") return std::nullopt;
        return json["data"];
    }

private:
    void Start(const std::string& binary) {
        port_ = FreeLoopbackPort();
        auto process = std::make_unique<ChildProcess>(std::vector<std::string>{
            binary, "--config.file=" + directory_.Path() + "/prometheus.yml",
            "--storage.tsdb.path=" + directory_.Path() + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && process->Running()) {
            if (HttpGet(port_, "/-/ready").status == 200) {
                process_ = std::move(process);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        process->Stop(SIGKILL);
        log_ = process->Err();
    }

    TempDir directory_{"hvk-prometheus"};
    int port_ = -1;
    std::string log_;                        // of a start that failed
    std::unique_ptr<ChildProcess> process_;  // declared last: stopped before the directory goes
};

inline std::string FindPrometheus() {
    for (const char* path : {"/usr/bin/prometheus", "/usr/local/bin/prometheus"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

}  // namespace prometheus_test
