// hvk-inventory --metrics-names namedprocess beside the per-process exporter,
// both in one private pid namespace (so both see only this test's
// processes), with one configuration file, each on its own loopback port.
// Both are scraped once before the children start: the exporter counts a
// process's CPU in full only when it saw the process start.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// The script run as pid 1's child in the namespace: the two servers, a
// priming scrape, the children (named by the links they are run through),
// and the two expositions written to DIR.
const char kScript[] = R"SH(set -eu
D=$1 EXPORTER=$2 HVK=$3 PLUGIN=$4 THEIRS=$5 OURS=$6
$EXPORTER -config.path $D/pe.yml -web.listen-address 127.0.0.1:$THEIRS -threads=false \
  -gather-smaps=false 2>$D/exporter.err &
$HVK --serve 127.0.0.1:$OURS --plugin $PLUGIN --metrics-config $D/pe.yml \
  --metrics-names namedprocess 2>$D/hvk.err &
for port in $THEIRS $OURS; do
  i=0; until curl -sf -o /dev/null http://127.0.0.1:$port/metrics; do
    i=$((i+1)); [ $i -lt 100 ] || exit 3; sleep 0.1; done
done
ln -s "$(command -v sh)" $D/burner
ln -s /usr/bin/python3 $D/writer
ln -s /usr/bin/python3 $D/spawner
# The burner, like the writer, starts its work after the exporter has seen it.
$D/burner -c 'sleep 1; while :; do :; done' &
BURNER=$!
$D/writer -c 'import os, sys, time
time.sleep(1)  # after the exporter has seen it: it counts from then on
out = os.open(sys.argv[1] + "/out", os.O_WRONLY | os.O_CREAT, 0o600)
for _ in range(160):
    os.write(out, b"x" * 65536)
    os.fsync(out)
open(sys.argv[1] + "/written", "w").close()
time.sleep(30)' $D &
$D/spawner -c 'import threading, time
for _ in range(7): threading.Thread(target=time.sleep, args=(30,)).start()
time.sleep(30)' &
sleep 0.2
curl -sf -o /dev/null http://127.0.0.1:$THEIRS/metrics
sleep 3
# Both servers read the same figures: the burner is stopped and the writer
# has finished writing before either is scraped.
kill -STOP $BURNER
i=0; until [ -e $D/written ]; do i=$((i+1)); [ $i -lt 300 ] || exit 4; sleep 0.1; done
curl -sf http://127.0.0.1:$THEIRS/metrics >$D/exporter.prom &
curl -sf http://127.0.0.1:$OURS/metrics >$D/hvk.prom
wait %6
)SH";

// series (name and labels as written) -> value
std::map<std::string, double> Samples(const std::string& path) {
    std::map<std::string, double> samples;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

// A loopback port free now (the namespace shares the host's network).
std::string FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

double Near(double a, double b) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1.0});
}

TEST(ExporterSideBySideTest, SameGroupsAndFiguresAsTheExporter) {
    if (geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    const char* exporter = "/usr/bin/prometheus-process-exporter";
    if (access(exporter, X_OK) != 0)
        GTEST_SKIP() << "prometheus-process-exporter is not installed (scripts/deps.sh)";
    if (RunChild({"unshare", "--pid", "--fork", "--mount-proc", "true"}).status != 0)
        GTEST_SKIP() << "unshare --pid --fork --mount-proc is not allowed here";
    const TempDir directory("hvk-side-by-side");
    struct statfs fs {};
    ASSERT_EQ(statfs(directory.Path().c_str(), &fs), 0);
    if (fs.f_type == kTmpfsMagic)
        GTEST_SKIP() << "the temporary directory is on tmpfs: no write_bytes";
    directory.Write(
        "pe.yml", "process_names:\n  - name: \"{{.Comm}}\"\n    comm: [burner, writer, spawner]\n");
    const std::string script = directory.Write("run.sh", kScript);
    ChildOptions options;
    options.timeLimit = std::chrono::seconds(50);
    const ChildResult run = RunChild(
        {"unshare", "--pid", "--fork", "--mount-proc", "sh", script, directory.Path(), exporter,
         HVK_BINARY_DIR "/bin/hvk-inventory", HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so",
         FreePort(), FreePort()},
        options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto theirs = Samples(directory.Path() + "/exporter.prom");
    const auto ours = Samples(directory.Path() + "/hvk.prom");
    const auto groups = [](const std::map<std::string, double>& samples) {
        std::map<std::string, double> procs;
        const std::string prefix = "namedprocess_namegroup_num_procs{groupname=\"";
        for (const auto& [series, value] : samples) {
            if (series.rfind(prefix, 0) == 0)
                procs[series.substr(prefix.size(), series.size() - prefix.size() - 2)] = value;
        }
        return procs;
    };
    EXPECT_EQ(groups(ours), groups(theirs));
    ASSERT_EQ(groups(theirs).size(), 3u) << testing::PrintToString(groups(theirs));
    for (const auto& [group, count] : groups(theirs)) {
        const std::string g = "{groupname=\"" + group + "\"";
        const auto both = [&](const std::string& series) {
            return std::make_pair(ours.count(series) ? ours.at(series) : -1,
                                  theirs.count(series) ? theirs.at(series) : -1);
        };
        const auto threads = both("namedprocess_namegroup_num_threads" + g + "}");
        EXPECT_EQ(threads.first, threads.second) << group;
        const auto resident =
            both("namedprocess_namegroup_memory_bytes" + g + ",memtype=\"resident\"}");
        // The kernel batches RSS counts per thread, so processes read a few
        // pages apart at different moments: 5 %, or 256 KiB a thread.
        EXPECT_TRUE(Near(resident.first, resident.second) <= 0.05 ||
                    std::fabs(resident.first - resident.second) <= 262144 * threads.second)
            << group << ": " << resident.first << " vs " << resident.second;
        const auto user = both("namedprocess_namegroup_cpu_seconds_total" + g + ",mode=\"user\"}");
        const auto system =
            both("namedprocess_namegroup_cpu_seconds_total" + g + ",mode=\"system\"}");
        EXPECT_LE(Near(user.first + system.first, user.second + system.second), 0.10) << group;
        const auto written = both("namedprocess_namegroup_write_bytes_total" + g + "}");
        // Start-up writes of a few pages (python's caches) may fall before
        // the exporter first sees a process: 10 %, or 64 KiB.
        EXPECT_TRUE(Near(written.first, written.second) <= 0.10 ||
                    std::fabs(written.first - written.second) <= 65536)
            << group << ": " << written.first << " vs " << written.second;
        if (group == "burner") {
            // A loaded machine gives it less than its 3 s of one core.
            EXPECT_GT(user.second + system.second, 0.3);
        }
        if (group == "writer") {
            EXPECT_GT(written.second, 1e6);
        }
        if (group == "spawner") {
            EXPECT_EQ(threads.second, 8);
        }
    }
}

}  // namespace
