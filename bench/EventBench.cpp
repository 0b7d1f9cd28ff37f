// The process connector under forks of our own: the delay from fork() to the
// event leaving the stream (p50, p99), and the fork rate the stream keeps up
// with before it reports loss. Needs what the connector needs (CAP_NET_ADMIN,
// the initial namespaces); elsewhere it says why and prints no figures.
//   hvk-event-bench [forks]     default 2000
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/HVKException.h"
#include "procfs/ConnectorEventSource.h"
#include "procfs/EventStream.h"

namespace {

using hvk::procfs::ConnectorEventSource;
using hvk::procfs::EventStream;
using hvk::procfs::ProcessEvent;
using hvk::procfs::ProcessEventKind;
using Clock = std::chrono::steady_clock;

pid_t ForkAndExit() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid;
}

std::unique_ptr<EventStream> OpenStream(std::size_t capacity, const char* emptyRoot) {
    auto source = std::make_unique<ConnectorEventSource>();
    source->Start();
    // Rescans read an empty root: the bench counts events, not processes.
    return std::make_unique<EventStream>(std::move(source), hvk::procfs::ProcTree(emptyRoot),
                                         capacity);
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One fork at a time, each awaited: the delay of a quiet machine.
void Delay(int forks, const char* root) {
    std::unique_ptr<EventStream> stream = OpenStream(65536, root);
    std::vector<double> delays;
    for (int i = 0; i < forks; ++i) {
        const Clock::time_point before = Clock::now();
        const pid_t pid = ForkAndExit();
        if (pid < 0) break;
        const Clock::time_point deadline = before + std::chrono::seconds(2);
        while (Clock::now() < deadline) {
            const std::optional<ProcessEvent> e = stream->Next(std::chrono::milliseconds(100));
            if (e && e->kind == ProcessEventKind::kStarted && e->pid == pid) {
                delays.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                break;
            }
        }
        waitpid(pid, nullptr, 0);
    }
    std::printf("fork to event: %zu of %d seen, p50 %.0f us, p99 %.0f us\n", delays.size(), forks,
                Percentile(delays, 0.5), Percentile(delays, 0.99));
}

// Forks as fast as four threads can while the consumer takes events; every
// child gives a start and an end.
void Rate(int forks, const char* root) {
    std::unique_ptr<EventStream> stream = OpenStream(65536, root);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> forkers;
    for (int t = 0; t < 4; ++t)
        forkers.emplace_back([&] {
            for (int i = 0; i < forks / 4; ++i) {
                const pid_t pid = ForkAndExit();
                if (pid > 0) waitpid(pid, nullptr, 0);
            }
        });
    std::uint64_t events = 0;
    std::uint64_t lost = 0;
    bool lostUnknown = false;
    Clock::time_point last = Clock::now();
    for (;;) {
        const std::optional<ProcessEvent> e = stream->Next(std::chrono::milliseconds(500));
        if (!e) break;
        last = Clock::now();
        ++events;
        if (e->kind == ProcessEventKind::kLost) {
            if (e->lostCount) lost += *e->lostCount;
            else lostUnknown = true;
        }
    }
    for (std::thread& forker : forkers) forker.join();
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf("%d forks in %.2f s: %.0f forks/s, %.0f events/s taken, lost %llu%s\n", forks,
                seconds, forks / seconds, static_cast<double>(events) / seconds,
                static_cast<unsigned long long>(lost),
                lostUnknown ? " and some the kernel dropped" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int forks = argc > 1 ? std::atoi(argv[1]) : 2000;
    char root[] = "/tmp/hvk-event-bench-XXXXXX";
    if (!mkdtemp(root)) return 1;
    try {
        Delay(std::min(forks, 500), root);
        Rate(forks, root);
    } catch (const NZORHVK20::THVKException& e) {
        std::printf("no connector here: %s\n", e.Detail().c_str());
    }
    rmdir(root);
    return 0;
}
