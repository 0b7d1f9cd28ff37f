#include "procfs/ReadAhead.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/RootObject.h"
#include "host/ThreadBudget.h"

namespace hvk::procfs {

namespace {

constexpr std::size_t kMostReaders = 8;

std::size_t UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&cores));
}

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

// close_range through its number: older C libraries lack the wrapper.
bool CloseFrom3() noexcept {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) == 0;
#else
    return false;
#endif
}

// Without close_range: every descriptor this thread's table lists from 3 up.
void CloseListedFrom3() noexcept {
    DIR* const listed = ::opendir("/proc/thread-self/fd");
    if (!listed) return;
    const int own = ::dirfd(listed);
    std::vector<int> open;
    try {
        while (const dirent* found = ::readdir(listed)) {
            const int fd = std::atoi(found->d_name);
            if (fd >= 3 && fd != own) open.push_back(fd);
        }
    } catch (...) {}
    ::closedir(listed);
    for (const int fd : open) ::close(fd);
}

}  // namespace

bool TakeOwnDescriptorTable() noexcept {
    if (!kReadersOwnDescriptorTables) {
        // ThreadSanitizer tracks descriptors per process: one number open in
        // two tables reads to it as a race, and its report fails a check.
        return false;
    }
    if (::unshare(CLONE_FILES) != 0) return false;
    // The copy holds everything the process had open; only 0, 1 and 2 stay.
    if (!CloseFrom3()) CloseListedFrom3();
    return true;
}

std::size_t ReaderThreadsWanted() {
    if (const char* setting = std::getenv("HVK_READERS")) {
        char* end = nullptr;
        const long value = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0' && value >= 1 &&
            value <= static_cast<long>(kMostReaders))
            return static_cast<std::size_t>(value);
    }
    const std::size_t cores = UsableCores();
    return cores < kMostReaders ? cores : kMostReaders;
}

ReaderThreads::ReaderThreads(std::size_t wanted) {
    if (wanted < 2) return;
    count_ = NZORHVK20::TRootObject::GetThreadBudget().Take(wanted);
}

ReaderThreads::~ReaderThreads() {
    if (count_ > 0) NZORHVK20::TRootObject::GetThreadBudget().Give(count_);
}

}  // namespace hvk::procfs
