#include "host/OSSpecific.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "host/HVKException.h"

namespace NZORHVK20 {

namespace {

constexpr std::size_t kFirstBufferSize = 4096;
constexpr std::size_t kKeptBufferSize = 1 << 20;

TOSSpecific::TSystemCalls gSystemCalls = {
    [](const char* path, int flags) { return ::open(path, flags); },
    ::read,
    ::close,
    ::fstat,
    ::uname,
    [](int directory, const char* name, int flags) { return ::openat(directory, name, flags); },
};

// Non-blocking: a FIFO opens at once instead of waiting for a writer.
constexpr int kCaptureFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

[[noreturn]] void Refused(const std::string& path, const std::string& reason) {
    throw THVKException(THVKStatusCode::kFileNotReadable, path + ": " + reason);
}

[[noreturn]] void Unreadable(const std::string& path, const char* step, int error) {
    Refused(path, std::string(step) + ": " + std::strerror(error));
}

// Closes on every way out, so a failed read leaks no descriptor.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd) noexcept : fd_(fd) {}
    ~TFileDescriptor() {
        if (fd_ >= 0) gSystemCalls.close(fd_);
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    int Get() const noexcept { return fd_; }
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// This thread's read buffer, kept for the next capture; whichever way a
// capture ends, a rare large file does not keep its memory.
class TCaptureBuffer {
public:
    TCaptureBuffer() {
        if (buffer_.size() < kFirstBufferSize) buffer_.resize(kFirstBufferSize);
    }
    ~TCaptureBuffer() {
        if (buffer_.size() > kKeptBufferSize) std::vector<char>(kFirstBufferSize).swap(buffer_);
    }
    TCaptureBuffer(const TCaptureBuffer&) = delete;
    TCaptureBuffer& operator=(const TCaptureBuffer&) = delete;
    std::vector<char>& Get() noexcept { return buffer_; }

private:
    static thread_local std::vector<char> buffer_;
};

thread_local std::vector<char> TCaptureBuffer::buffer_;

// The value of PRETTY_NAME in os-release text, quotes removed; empty if absent.
std::string PrettyName(const std::string& text) {
    static const char kKey[] = "PRETTY_NAME=";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, sizeof(kKey) - 1, kKey) == 0) {
            std::string value = text.substr(pos + sizeof(kKey) - 1, end - pos - (sizeof(kKey) - 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        pos = end + 1;
    }
    return std::string();
}

std::string ReadOperatingSystemName() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            std::string name = PrettyName(TOSSpecific::CaptureFile(file));
            if (!name.empty()) return name;
        } catch (const THVKException&) {
            // Fall through to the next source.
        }
    }
    struct utsname uts;
    if (gSystemCalls.uname(&uts) != 0) {
        throw THVKException(THVKStatusCode::kDataSourceUnavailable,
                            std::string("uname: ") + std::strerror(errno));
    }
    return std::string(uts.sysname) + " " + uts.release;
}

// Reads `file` to its end. `path` names it in a failure; it is called only then.
template <class TPath>
std::string ReadToEnd(const TFileDescriptor& file, const TPath& path) {
    // Files under /proc report size 0, so the size is learnt by reading; the
    // text is copied out once, at its final size.
    TCaptureBuffer capture;
    std::vector<char>& buffer = capture.Get();
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size())
            buffer.resize(std::min(buffer.size() * 2, TOSSpecific::kCaptureLimit + 1));
        const ssize_t got =
            gSystemCalls.read(file.Get(), buffer.data() + used, buffer.size() - used);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            Unreadable(path(), "read", errno);
        }
        used += static_cast<std::size_t>(got);
        if (used > TOSSpecific::kCaptureLimit)
            Refused(path(), "longer than " + std::to_string(TOSSpecific::kCaptureLimit) + " bytes");
    }
    return std::string(buffer.data(), used);
}

}  // namespace

std::string TOSSpecific::CaptureFile(const std::string& path) {
    int fd;
    do {
        fd = gSystemCalls.open(path.c_str(), kCaptureFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Unreadable(path, "open", errno);
    TFileDescriptor file(fd);

    struct stat info {};
    if (gSystemCalls.fstat(file.Get(), &info) != 0) Unreadable(path, "fstat", errno);
    if (S_ISDIR(info.st_mode)) Refused(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) Refused(path, "not a regular file");
    return ReadToEnd(file, [&path]() -> const std::string& { return path; });
}

std::string TOSSpecific::CaptureFileAt(int directory, const std::string& directoryPath,
                                       const char* name) {
    const auto path = [&] { return directoryPath + "/" + name; };
    int fd;
    do {
        fd = gSystemCalls.openat(directory, name, kCaptureFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Unreadable(path(), "open", errno);
    return ReadToEnd(TFileDescriptor(fd), path);
}

int TOSSpecific::OpenAppendFile(const std::string& path) {
    const bool anyKind = path == "/dev/null" || path == "/dev/stdout" || path == "/dev/stderr";
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENXIO && (path == "/dev/stdout" || path == "/dev/stderr")) {
        // A socket (the journal's, under systemd) cannot be opened again by
        // name; the descriptor itself is shared instead, its flags as they are.
        fd = ::fcntl(path == "/dev/stdout" ? STDOUT_FILENO : STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) return fd;
        errno = ENXIO;
    }
    if (fd < 0) {
        // A FIFO without a reader fails to open (ENXIO): say what it is.
        const int error = errno;
        struct stat info {};
        if (!anyKind && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
            !S_ISDIR(info.st_mode))
            Refused(path, "not a regular file");
        Refused(path, std::strerror(error));
    }
    TFileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) Unreadable(path, "fstat", errno);
    if (!anyKind && !S_ISREG(info.st_mode)) Refused(path, "not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        Unreadable(path, "fcntl", errno);
    return file.Release();
}

std::string TOSSpecific::GetOperatingSystemName() {
    static const std::string name = ReadOperatingSystemName();
    return name;
}

TOSSpecific::TSystemCalls& TOSSpecific::SystemCalls() { return gSystemCalls; }

}  // namespace NZORHVK20
