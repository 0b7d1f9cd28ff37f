#include "procfs/ProcTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/HVKException.h"
#include "host/OSSpecific.h"
#include "procfs/ProcTexts.h"
#include "procfs/SystemCalls.h"

namespace hvk::procfs {

namespace {

// A symbolic link's target is read up to this length.
constexpr std::size_t kLongestLink = std::size_t{1} << 20;

// scandir hands back an array of malloc'd entries; this frees all of them
// on every way out, an exception while copying the names included.
class ScandirResult {
public:
    ScandirResult(dirent** entries, int count) : entries_(entries), count_(count) {}
    ~ScandirResult() {
        for (int i = 0; i < count_; ++i) std::free(entries_[i]);
        std::free(entries_);
    }
    ScandirResult(const ScandirResult&) = delete;
    ScandirResult& operator=(const ScandirResult&) = delete;

private:
    dirent** entries_;
    int count_;
};

}  // namespace

ProcTree::ProcTree(std::string root) : root_(std::move(root)) {}

namespace {

// What scandir or scandirat gave, as a listing; frees their array.
DirectoryListing ListingOf(dirent** entries, int count) {
    DirectoryListing listing;
    listing.count = count;
    if (listing.count < 0) return listing;
    ScandirResult owner(entries, listing.count);
    listing.names.reserve(static_cast<std::size_t>(listing.count));
    for (int i = 0; i < listing.count; ++i) listing.names.emplace_back(entries[i]->d_name);
    return listing;
}

DirectoryListing ScanPath(const std::string& path) {
    dirent** entries = nullptr;
    const int count = Calls().scandir(path.c_str(), &entries, nullptr, alphasort);
    return ListingOf(entries, count);
}

// Closes an opendir handle on every way out.
class OpenDirectory {
public:
    explicit OpenDirectory(DIR* directory) : directory_(directory) {}
    ~OpenDirectory() {
        if (directory_) Calls().closedir(directory_);
    }
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    DIR* get() const noexcept { return directory_; }

private:
    DIR* directory_;
};

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryListing ProcTree::Scan() const { return ScanPath(root_); }

DirectoryListing ProcTree::ScanUnder(const std::string& entry, const char* dir) const {
    return ScanPath(PathOf(entry, dir));
}

namespace {

// The entries of an opened directory, "." and ".." left out.
std::optional<std::size_t> CountEntries(const OpenDirectory& directory) {
    if (!directory.get()) return std::nullopt;
    std::size_t count = 0;
    errno = 0;
    while (const dirent* found = Calls().readdir(directory.get())) {
        if (!IsDotEntry(found->d_name)) ++count;
    }
    // A directory that fails midway (its process ended) has no count.
    if (errno != 0) return std::nullopt;
    return count;
}

// A symbolic link's target through `read` (readlink or readlinkat), byte
// for byte; nullopt when it cannot be read.
template <class TRead>
std::optional<std::string> ReadLinkWith(TRead read) {
    // Room for any path the kernel writes (PATH_MAX and " (deleted)"); a
    // longer target, possible only in a fixture tree, grows the buffer.
    char local[PATH_MAX + 16];
    std::vector<char> larger;
    char* buffer = local;
    std::size_t size = sizeof local;
    for (;;) {
        const ssize_t got = read(buffer, size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (static_cast<std::size_t>(got) < size)
            return std::string(buffer, static_cast<std::size_t>(got));
        if (size >= kLongestLink) return std::nullopt;
        larger.resize(size * 2);
        buffer = larger.data();
        size = larger.size();
    }
}

// A process directory held open: every name is looked up under it, so a
// pid reused meanwhile cannot mix two processes' files. O_PATH: the
// descriptor only anchors look-ups, nothing is read through it.
class DirectoryEntry final : public ProcessEntry {
public:
    explicit DirectoryEntry(std::string path) : path_(std::move(path)) {
        do {
            fd_ = Calls().openat(AT_FDCWD, path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) openError_ = errno;
    }
    ~DirectoryEntry() override {
        if (fd_ >= 0) Calls().close(fd_);
    }
    DirectoryEntry(const DirectoryEntry&) = delete;
    DirectoryEntry& operator=(const DirectoryEntry&) = delete;

    std::string Capture(const std::string& file) override {
        if (fd_ < 0) {
            throw NZORHVK20::THVKException(
                NZORHVK20::THVKStatusCode::kFileNotReadable,
                path_ + "/" + file + ": open: " + std::strerror(openError_));
        }
        return NZORHVK20::TOSSpecific::CaptureFileAt(fd_, path_, file.c_str());
    }

    std::optional<std::string> ReadLink(const char* file) override {
        if (fd_ < 0) return std::nullopt;
        return ReadLinkWith([&](char* buffer, std::size_t size) {
            return Calls().readlinkat(fd_, file, buffer, size);
        });
    }

    DirectoryListing ScanUnder(const char* dir) override {
        if (fd_ < 0) return {};
        dirent** entries = nullptr;
        const int count = Calls().scandirat(fd_, dir, &entries, nullptr, alphasort);
        return ListingOf(entries, count);
    }

    std::optional<std::size_t> CountUnder(const char* dir) override {
        if (fd_ < 0) return std::nullopt;
        const int fd = Calls().openat(fd_, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        DIR* const directory = Calls().fdopendir(fd);
        if (!directory) {
            Calls().close(fd);
            return std::nullopt;
        }
        return CountEntries(OpenDirectory(directory));
    }

    bool Ended(const std::string& task) override {
        if (fd_ < 0) return Missing() || Calls().faccessat(AT_FDCWD, path_.c_str(), F_OK, 0) != 0;
        if (!task.empty()) return Calls().faccessat(fd_, task.c_str(), F_OK, 0) != 0;
        // The path may name a new process by now: ended unless it is still
        // the directory held.
        struct stat held {
        }, now{};
        if (Calls().fstatat(fd_, "", &held, AT_EMPTY_PATH) != 0) return true;
        if (Calls().fstatat(AT_FDCWD, path_.c_str(), &now, 0) != 0) return true;
        return held.st_dev != now.st_dev || held.st_ino != now.st_ino;
    }

    bool Missing() override { return fd_ < 0 && (openError_ == ENOENT || openError_ == ENOTDIR); }

private:
    const std::string path_;
    int fd_ = -1;
    int openError_ = 0;
};

}  // namespace

ProcessEntry::~ProcessEntry() = default;

std::optional<std::size_t> ProcTree::CountUnder(const std::string& entry, const char* dir) const {
    return CountEntries(OpenDirectory(Calls().opendir(PathOf(entry, dir).c_str())));
}

std::unique_ptr<ProcessEntry> ProcTree::OpenEntry(const std::string& entry) const {
    return std::make_unique<DirectoryEntry>(root_ + "/" + entry);
}

std::string ProcTree::CaptureTop(const char* file) const {
    return NZORHVK20::TOSSpecific::CaptureFile(root_ + "/" + file);
}

std::string ProcTree::PathOf(const std::string& entry, const char* file) const {
    std::string path;
    path.reserve(root_.size() + entry.size() + 16);
    path.append(root_).append("/").append(entry).append("/").append(file);
    return path;
}

std::string ProcTree::Capture(const std::string& entry, const char* file) const {
    return NZORHVK20::TOSSpecific::CaptureFile(PathOf(entry, file));
}

std::optional<std::string> ProcTree::ReadLink(const std::string& entry, const char* file) const {
    const std::string path = PathOf(entry, file);
    return ReadLinkWith([&](char* buffer, std::size_t size) {
        return Calls().readlink(path.c_str(), buffer, size);
    });
}

bool ProcTree::HasEntry(const std::string& entry) const {
    const std::string path = root_ + "/" + entry;
    return Calls().access(path.c_str(), F_OK) == 0;
}

std::optional<std::time_t> ProcTree::BootTime() const {
    try {
        return ParseBootTime(NZORHVK20::TOSSpecific::CaptureFile(root_ + "/stat"));
    } catch (const NZORHVK20::THVKException&) {
        return std::nullopt;
    }
}

}  // namespace hvk::procfs
