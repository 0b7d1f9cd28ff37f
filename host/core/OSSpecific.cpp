#include "host/OSSpecific.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/HVKException.h"

namespace NZORHVK20 {

namespace {

constexpr std::size_t kKeptBufferSize = 1 << 20;

[[noreturn]] void Unreadable(const std::string& path, const char* step, int error) {
    throw THVKException(THVKStatusCode::kFileNotReadable,
                        path + ": " + step + ": " + std::strerror(error));
}

// Closes on every way out, so a failed read leaks no descriptor.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd) noexcept : fd_(fd) {}
    ~TFileDescriptor() { ::close(fd_); }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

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
    if (uname(&uts) != 0) {
        throw THVKException(THVKStatusCode::kDataSourceUnavailable,
                            std::string("uname: ") + std::strerror(errno));
    }
    return std::string(uts.sysname) + " " + uts.release;
}

}  // namespace

std::string TOSSpecific::CaptureFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Unreadable(path, "open", errno);
    TFileDescriptor file(fd);

    // Files under /proc report size 0, so the size is learnt by reading, into
    // a buffer of this thread's own that stays for the next capture: the
    // text is copied out once, at its final size.
    thread_local std::vector<char> buffer(4096);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t got = ::read(file.Get(), buffer.data() + used, buffer.size() - used);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            Unreadable(path, "read", errno);
        }
        used += static_cast<std::size_t>(got);
    }
    std::string text(buffer.data(), used);
    // A rare large file does not keep its memory for the rest of the thread.
    if (buffer.size() > kKeptBufferSize) std::vector<char>(4096).swap(buffer);
    return text;
}

std::string TOSSpecific::GetOperatingSystemName() {
    static const std::string name = ReadOperatingSystemName();
    return name;
}

}  // namespace NZORHVK20
