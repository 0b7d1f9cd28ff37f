// Per-process costs of the pieces of one request: the stat record, its dump,
// one collector pass through a fake machine, and the JSON Lines writer.
// Every figure is per process: the per_proc counter is the time of one.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "host/CIMValue.h"
#include "host/CoreLogger.h"
#include "host/HVKException.h"
#include "host/MemoryCIMClass.h"
#include "host/RootObject.h"
#include "plugins/process/ProcessCollector.h"
#include "procfs/ProcessPlatform.h"
#include "procfs/ProcessStatus.h"
#ifdef HVK_BENCH_WRITER
#include "runner/JsonWriter.h"

using namespace hvk::runner;
using hvk::process::CollectProcesses;
using hvk::procfs::DumpText;
using hvk::procfs::ProcessPlatform;
#endif

using NZORHVK20::ICIMClass;
using NZORHVK20::ICIMInstance;
using NZORHVK20::ICIMNamespace;
using NZORHVK20::TCIMValueMap;

namespace {

// A line as a 6.x kernel writes it, 52 fields.
const std::string kStatLine =
    "4242 (tmux: server) S 1 4242 4242 0 -1 4194560 11925 2571 3 0 1311 532 27 9 20 0 1 0 "
    "103847 12566528 1161 18446744073709551615 94503376429056 94503377045349 140724528457136 "
    "0 0 0 0 3674112 134369863 1 0 0 17 6 0 0 0 0 0 94503377184432 94503377211040 "
    "94503380434944 140724528463493 140724528463498 140724528463498 140724528467947 0\n";

// Agrees with kStatLine: 12566528 bytes of virtual size are 12272 kB, and 1161 resident pages of 4
// kB are 4644 kB.
const std::string kStatusText =
    "Name:\ttmux: server\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\n"
    "Pid:\t4242\nPPid:\t1\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:"
    "\t1000\t1000\t1000\t1000\n"
    "FDSize:\t64\nGroups:\t24 27 1000\nVmPeak:\t   12272 kB\nVmSize:\t   12272 kB\nVmRSS:\t    "
    "4644 kB\n"
    "Threads:\t1\nSigQ:\t0/95914\nSigPnd:\t0000000000000000\nSigBlk:\t0000000000000000\n"
    "Cpus_allowed_list:\t0-14\nvoluntary_ctxt_switches:\t2203\nnonvoluntary_ctxt_switches:\t17\n";

// The runner's logger at --log-level 0: one sink that wants fatal lines only.
void InstallQuietLogger() {
    auto logger = boost::make_shared<NZORHVK20::TCoreLogger>();
    logger->AddSink(0, [](NZORHVK20::ILogger::EHVKLogSeverity, const std::string&) {});
    // The logger is set for the whole process, so each benchmark installs it before its timed loop
    // rather than inside it.
    NZORHVK20::TRootObject::SetCoreLogger(logger);
}

// A machine with count processes whose files all hold the same texts.
class FakePlatform : public ProcessPlatform {
public:
    // Builds the /proc listing once. For a count of 500 it holds 1000 to 1499 plus ".", ".." and
    // "self", 503 names in all; the collector has to pass over those three for the commit check in
    // BM_CollectorPass to hold.
    explicit FakePlatform(int count) {
        listing_.names = {".", ".."};
        for (int i = 0; i < count; ++i) listing_.names.push_back(std::to_string(1000 + i));
        listing_.names.push_back("self");
        listing_.count = static_cast<int>(listing_.names.size());
    }

    // Returns a copy, so copying the names is part of each measured pass.
    DirectoryListing ScanDirectory() override { return listing_; }
    std::string CaptureFile(const std::string&, const char* file) override {
        // Any file other than stat gets the status text.
        return std::string_view(file) == "stat" ? kStatLine : kStatusText;
    }
    std::optional<std::string> ReadLink(const std::string&, const char*) override {
        return std::string("/usr/bin/tmux");
    }
    bool HasEntry(const std::string&) override { return true; }
    DirectoryListing ScanUnder(const std::string&, const char*) override {
        // The number comes first and has to match the names that follow, as in the constructor.
        return {3, {".", "..", "1000"}};
    }
    std::optional<std::size_t> CountUnder(const std::string&, const char*) override { return 4; }
    std::string CaptureTop(const char*) override { return "MemTotal:       16318412 kB\n"; }
    long PageSize() override { return 4096; }
    // Fits the other fixed times: Now minus this is 1766400000 - 1766313600 = 86400 s, the value
    // Uptime gives.
    std::optional<std::time_t> BootTime() override { return 1766313600; }
    bool Uptime(long& seconds) override {
        seconds = 86400;
        return true;
    }
    std::time_t Now() override { return 1766400000; }
    bool LocalTime(std::time_t when, std::tm& out) override {
        // Uses UTC for local time too, so results do not depend on the time zone of the machine
        // running the benchmark.
        return gmtime_r(&when, &out) != nullptr;
    }
    bool UtcTime(std::time_t when, std::tm& out) override {
        return gmtime_r(&when, &out) != nullptr;
    }
    std::optional<std::string> UserName(uid_t) override { return std::string("alice"); }
    std::string SystemCreationClassName(boost::shared_ptr<ICIMNamespace>) override {
        return "CIM_ComputerSystem";
    }
    std::string SystemName(boost::shared_ptr<ICIMNamespace>) override { return "bench-host"; }
    std::string OperatingSystemCreationClassName(boost::shared_ptr<ICIMNamespace>) override {
        return "CIM_OperatingSystem";
    }
    std::string OperatingSystemName() override { return "Debian GNU/Linux 12 (bookworm)"; }

private:
    DirectoryListing listing_;
};

// Call it after the timed loop, when the iteration count is final. The inverted rate is elapsed
// time divided by the total of processes: 10 passes over 5000 processes in 0.5 s give 0.5 / 50000,
// or 10 microseconds each.
void PerProcess(benchmark::State& state, std::int64_t processes) {
    state.SetItemsProcessed(state.iterations() * processes);
    state.counters["per_proc"] =
        benchmark::Counter(static_cast<double>(state.iterations() * processes),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RecordFromStatLine(benchmark::State& state) {
    InstallQuietLogger();
    for (auto _ : state) {
        TProcessStatus status(kStatLine);
        // Using one field of the result keeps the compiler from dropping the construction being
        // timed.
        benchmark::DoNotOptimize(status.rss);
    }
    PerProcess(state, 1);
}
BENCHMARK(BM_RecordFromStatLine);

// The dump as the request logs it, and through a string stream.
void BM_RecordDump(benchmark::State& state) {
    InstallQuietLogger();
    const TProcessStatus status(kStatLine);
    for (auto _ : state) benchmark::DoNotOptimize(DumpText(status));
    PerProcess(state, 1);
}
BENCHMARK(BM_RecordDump);

void BM_RecordDumpToStream(benchmark::State& state) {
    InstallQuietLogger();
    const TProcessStatus status(kStatLine);
    for (auto _ : state) {
        // A new stream for each round, so its construction counts towards the cost compared with
        // DumpText.
        std::ostringstream dump;
        dump << status;
        benchmark::DoNotOptimize(dump.str());
    }
    PerProcess(state, 1);
}
BENCHMARK(BM_RecordDumpToStream);

// One whole request: scan, every pass, commit into a sink that keeps nothing.
void BM_CollectorPass(benchmark::State& state) {
    InstallQuietLogger();
    const int count = static_cast<int>(state.range(0));
    FakePlatform platform(count);
    std::size_t committed = 0;
    // The class hands each committed instance to this callback, which counts it and keeps nothing,
    // so memory does not grow with the iterations.
    std::vector<boost::shared_ptr<ICIMClass>> classes = {
        boost::make_shared<NZORHVK20::TMemoryCIMClass>(
            "ZORQM_Process", [&committed](const ICIMInstance&) { ++committed; })};
    for (auto _ : state) CollectProcesses(platform, boost::shared_ptr<ICIMNamespace>(), classes);
    // committed runs on over all iterations: 20 passes over 500 processes must give 10000. A
    // collector that skipped processes would otherwise just look faster.
    if (committed != static_cast<std::size_t>(count) * state.iterations())
        state.SkipWithError("the collector did not commit one instance per process");
    PerProcess(state, count);
}
// Two sizes ten times apart: a per_proc that rises from the first to the second shows a cost
// growing faster than the process count.
BENCHMARK(BM_CollectorPass)->Arg(500)->Arg(5000);

#ifdef HVK_BENCH_WRITER
// Counts bytes and drops them, like standard output on /dev/null.
class NullBuffer : public std::streambuf {
public:
    std::size_t bytes = 0;

protected:
    // Reporting all n as written matters, since a smaller number would make the stream set its bad
    // bit.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::size_t>(n);
        return n;
    }
    // The buffer has no put area, so single characters arrive here one by one. not_eof turns the
    // result into something other than end of file, which means success.
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

void BM_JsonLinesWriter(benchmark::State& state) {
    InstallQuietLogger();
    FakePlatform platform(1);
    // An instance as the collector fills it, built through the same steps.
    auto processClass = boost::make_shared<NZORHVK20::TMemoryCIMClass>("ZORQM_Process", nullptr);
    // Lives outside the loop and gets its properties from the capture callback below, so it can
    // still be written once the collector pass is over.
    const boost::shared_ptr<ICIMInstance> instance = processClass->CreateInstance(TCIMValueMap());
    // One fake process means one commit, whose properties are copied one by one into instance.
    std::vector<boost::shared_ptr<ICIMClass>> capture = {
        boost::make_shared<NZORHVK20::TMemoryCIMClass>(
            "ZORQM_Process", [&instance](const ICIMInstance& committed) {
                for (const auto& [name, value] : committed.GetProperties())
                    instance->SetProperty(name, value, TCIMValueMap());
            })};
    CollectProcesses(platform, boost::shared_ptr<ICIMNamespace>(), capture);

    NullBuffer buffer;
    std::ostream out(&buffer);
    JsonWriter writer(out, {}, true);
    // Writes the same filled instance each time, so neither collecting nor filling it is part of
    // the timing.
    for (auto _ : state) writer.Write(*instance);
    // Guards against timing a writer that produces no output.
    if (buffer.bytes == 0) state.SkipWithError("the writer wrote nothing");
    PerProcess(state, 1);
}
BENCHMARK(BM_JsonLinesWriter);
#endif

}  // namespace

BENCHMARK_MAIN();
