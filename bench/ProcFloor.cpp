// The least any process inventory must do: list /proc and read the files of
// every process once. Nothing is parsed, kept or written, so its time is the
// kernel's share of the work plus one process start. Each mode reads on one
// thread what one class reads:
//   hvk-proc-floor            stat and status (ZORQM_Process)
//   hvk-proc-floor --unix     stat, status, cmdline, the exe link and wchan
//                             (ZORQM_UnixProcess)
//   hvk-proc-floor --stats    stat, status, statm, io and the entries of fd/
//                             counted (ZORQM_UnixProcessStatisticalInformation)
//   hvk-proc-floor --threads  task/ listed, and every task's stat and status
//                             (ZORQM_UnixThread)
//   hvk-proc-floor --unix --parallel N
//                             what --unix reads, on N threads (at most 64),
//                             each with a descriptor table of its own; /proc
//                             is listed first, then the threads take 16
//                             processes at a time
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local char buffer[64 * 1024];

bool IsProcessNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// One open, reads to end of file, one close; a vanished process is no error.
void ReadWhole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
}

void ReadFile(char* path, const char* entry, const char* file) {
    std::snprintf(path, 300, "/proc/%s/%s", entry, file);
    ReadWhole(path);
}

// The entries of /proc/ENTRY/DIR that are numbers, each handed to `each`;
// "." and ".." and the rest are passed over.
template <class Each>
unsigned long ForEachNumber(char* path, const char* entry, const char* dir, Each each) {
    std::snprintf(path, 300, "/proc/%s/%s", entry, dir);
    DIR* directory = ::opendir(path);
    if (directory == nullptr) return 0;
    unsigned long count = 0;
    while (const dirent* found = ::readdir(directory)) {
        if (!IsProcessNumber(found->d_name)) continue;
        ++count;
        each(found->d_name);
    }
    ::closedir(directory);
    return count;
}

// The five reads of --unix for one process.
void ReadUnix(char* path, const char* entry) {
    ReadFile(path, entry, "stat");
    ReadFile(path, entry, "status");
    ReadFile(path, entry, "cmdline");
    std::snprintf(path, 300, "/proc/%s/exe", entry);
    (void)!::readlink(path, buffer, sizeof buffer);
    ReadFile(path, entry, "wchan");
}

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

// --unix --parallel N: the listing first, then N threads that each unshare
// their descriptor table and claim 16 processes at a time.
int ReadUnixInParallel(unsigned threads) {
    std::vector<std::string> names;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        std::perror("proc-floor: /proc");
        return 1;
    }
    while (const dirent* entry = ::readdir(proc))
        if (IsProcessNumber(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(proc);
    constexpr std::size_t kBatch = 16;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            if (::unshare(CLONE_FILES) == 0) {
#ifdef SYS_close_range
                (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE);
#endif
            }
            char path[300];
            for (;;) {
                const std::size_t first = next.fetch_add(kBatch);
                if (first >= names.size()) return;
                const std::size_t end = std::min(names.size(), first + kBatch);
                for (std::size_t i = first; i < end; ++i) ReadUnix(path, names[i].c_str());
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    return names.empty() ? 1 : 0;
}

enum class Mode { kProcess, kUnix, kStats, kThreads };

Mode ModeOf(int argc, char** argv) {
    if (argc < 2) return Mode::kProcess;
    if (std::strcmp(argv[1], "--unix") == 0) return Mode::kUnix;
    if (std::strcmp(argv[1], "--stats") == 0) return Mode::kStats;
    if (std::strcmp(argv[1], "--threads") == 0) return Mode::kThreads;
    return Mode::kProcess;
}

}  // namespace

int main(int argc, char** argv) {
    const Mode mode = ModeOf(argc, argv);
    if (mode == Mode::kUnix && argc == 4 && std::strcmp(argv[2], "--parallel") == 0) {
        const int threads = std::atoi(argv[3]);
        if (threads < 1 || threads > 64) {
            std::fprintf(stderr, "proc-floor: --parallel takes 1 to 64\n");
            return 2;
        }
        return ReadUnixInParallel(static_cast<unsigned>(threads));
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        std::perror("proc-floor: /proc");
        return 1;
    }
    char path[300];  // d_name holds at most 255 bytes
    char taskPath[600];
    unsigned long files = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsProcessNumber(entry->d_name)) continue;
        if (mode == Mode::kThreads) {
            const char* pid = entry->d_name;
            files +=
                2 * ForEachNumber(path, pid, "task", [&](const char* tid) {
                    std::snprintf(taskPath, sizeof taskPath, "/proc/%s/task/%s/stat", pid, tid);
                    ReadWhole(taskPath);
                    std::snprintf(taskPath, sizeof taskPath, "/proc/%s/task/%s/status", pid, tid);
                    ReadWhole(taskPath);
                });
            continue;
        }
        if (mode == Mode::kUnix) {
            ReadUnix(path, entry->d_name);
            files += 5;
            continue;
        }
        ReadFile(path, entry->d_name, "stat");
        ReadFile(path, entry->d_name, "status");
        files += 2;
        if (mode == Mode::kStats) {
            ReadFile(path, entry->d_name, "statm");
            ReadFile(path, entry->d_name, "io");
            ForEachNumber(path, entry->d_name, "fd", [](const char*) {});
            files += 3;
        }
    }
    ::closedir(proc);
    return files > 0 ? 0 : 1;
}
