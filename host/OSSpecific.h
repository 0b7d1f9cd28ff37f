#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "host/Export.h"

struct stat;
struct utsname;

namespace NZORHVK20 {

class HVK_EXPORT TOSSpecific {
public:
    // The longest file CaptureFile returns; anything larger is refused.
    static constexpr std::size_t kCaptureLimit = std::size_t{16} << 20;

    // The whole file, byte for byte, NULs included, read until end of file
    // (files under /proc report size 0). Opened non-blocking and without
    // becoming a controlling terminal; anything but a regular file is
    // refused, so a FIFO, a terminal or a device never blocks or floods the
    // caller. Throws THVKException code 5 when the file cannot be opened or
    // read, is not a regular file (a directory included) or is longer than
    // kCaptureLimit; Detail() names the path and the reason.
    static std::string CaptureFile(const std::string& path);

    // The same for the file `name` under the open directory `directory`
    // (`directoryPath` names it in Detail()), without CaptureFile's check of
    // the file's kind. Only for a tree that holds nothing but kernel texts
    // (/proc), where the non-blocking open alone keeps a read bounded: a
    // FIFO without a writer reads as empty; a FIFO with one or a terminal
    // answers EAGAIN, which is refused and never retried; a directory
    // answers EISDIR; an endless device stops at kCaptureLimit. Throws as
    // CaptureFile does.
    static std::string CaptureFileAt(int directory, const std::string& directoryPath,
                                     const char* name);

    // A descriptor for appending to a log: the file is created (0644) when
    // missing and must be a regular file, so a FIFO or a device can neither
    // block the opening nor take the lines; /dev/null, /dev/stdout and
    // /dev/stderr are taken by name whatever they are (a pipe, a socket, a
    // terminal). Opened non-blocking for the check only: writes block, so a
    // full pipe never loses a line. The caller closes it. Throws
    // THVKException code 5 when the file cannot be opened or is refused;
    // Detail() names the path and the reason.
    static int OpenAppendFile(const std::string& path);

    // PRETTY_NAME of /etc/os-release, else the kernel's name and release;
    // read once per process and then kept.
    static std::string GetOperatingSystemName();

    // The system calls behind the members above. Tests replace entries to
    // make calls fail; the table is read without a lock, so it is changed only
    // while nothing captures.
    struct TSystemCalls {
        int (*open)(const char* path, int flags);
        ssize_t (*read)(int fd, void* buffer, std::size_t size);
        int (*close)(int fd);
        int (*fstat)(int fd, struct stat* info);
        int (*uname)(struct utsname* info);
        int (*openat)(int directory, const char* name, int flags);
    };
    static TSystemCalls& SystemCalls();
};

}  // namespace NZORHVK20
