// The least any process inventory must do: list /proc and read the stat and
// status file of every process once. Nothing is parsed, kept or written, so
// its time is the kernel's share of the work plus one process start.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

char buffer[64 * 1024];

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

}  // namespace

int main() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        std::perror("proc-floor: /proc");
        return 1;
    }
    char path[300];  // d_name holds at most 255 bytes
    unsigned long files = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsProcessNumber(entry->d_name)) continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        ReadWhole(path);
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        ReadWhole(path);
        files += 2;
    }
    ::closedir(proc);
    return files > 0 ? 0 : 1;
}
