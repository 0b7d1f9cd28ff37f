#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>

namespace hvk::procfs {

// The system calls behind the /proc readers and the real process platform
// (the host's CaptureFile has a table of its own). Tests replace entries to
// make calls fail; the table is read without a lock, so it is changed only
// while no request runs.
struct SystemCalls {
    int (*scandir)(const char* path, dirent*** entries, int (*filter)(const dirent*),
                   int (*compare)(const dirent**, const dirent**));
    int (*getpwuid_r)(uid_t uid, passwd* entry, char* buffer, std::size_t size, passwd** found);
    int (*sysinfo)(struct sysinfo* info);
    std::time_t (*time)(std::time_t* now);
    std::tm* (*localtime_r)(const std::time_t* when, std::tm* out);
    std::tm* (*gmtime_r)(const std::time_t* when, std::tm* out);
    ssize_t (*readlink)(const char* path, char* buffer, std::size_t size);
    int (*access)(const char* path, int mode);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    // A process's directory and what is read under it (openat for
    // directories only: files go through the host's CaptureFileAt).
    int (*openat)(int directory, const char* path, int flags);
    int (*close)(int fd);
    int (*fstatat)(int directory, const char* path, struct stat* info, int flags);
    int (*faccessat)(int directory, const char* path, int mode, int flags);
    ssize_t (*readlinkat)(int directory, const char* path, char* buffer, std::size_t size);
    int (*scandirat)(int directory, const char* path, dirent*** entries,
                     int (*filter)(const dirent*), int (*compare)(const dirent**, const dirent**));
    DIR* (*fdopendir)(int fd);
};

SystemCalls& Calls();

}  // namespace hvk::procfs
