#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hvk::procfs {

// scandir's answer: count < 0 when the scan failed; otherwise names holds
// count entries, "." and ".." included, in alphasort order.
struct DirectoryListing {
    int count = -1;
    std::vector<std::string> names;
};

// One process directory, taken once for all the reads of that process, so
// that they all see the process the scan listed even if its pid is reused
// meanwhile: a read then fails, and Ended says so. Names are relative to
// the directory ("stat", "task/12/stat"). Used by one thread at a time.
class ProcessEntry {
public:
    virtual ~ProcessEntry();

    // Throws NZORHVK20::THVKException when the file cannot be read.
    virtual std::string Capture(const std::string& file) = 0;
    // nullopt when the link cannot be read.
    virtual std::optional<std::string> ReadLink(const char* file) = 0;
    // As ProcTree's members of the same names.
    virtual DirectoryListing ScanUnder(const char* dir) = 0;
    virtual std::optional<std::size_t> CountUnder(const char* dir) = 0;
    // After a failed read: whether the process has ended (its directory is
    // gone, or is another process's by now); with `task` ("task/12"),
    // whether that task has.
    virtual bool Ended(const std::string& task = std::string()) = 0;
    // Whether there was no such directory when the entry was taken.
    virtual bool Missing() = 0;
};

// The /proc file system under a root directory: "/proc" on a machine, a
// fixture tree in tests. Files are read with the host's CaptureFile, which
// never blocks and refuses anything but a bounded regular file.
class ProcTree {
public:
    explicit ProcTree(std::string root = "/proc");

    const std::string& Root() const noexcept { return root_; }

    // Every entry of the root.
    DirectoryListing Scan() const;
    // Every entry of the directory `dir` ("task") of the root's entry `entry`.
    DirectoryListing ScanUnder(const std::string& entry, const char* dir) const;
    // The number of entries of that directory, "." and ".." left out, counted
    // without keeping their names (an fd directory may hold a million);
    // nullopt when it cannot be read.
    std::optional<std::size_t> CountUnder(const std::string& entry, const char* dir) const;
    // The file `file` ("meminfo") of the root itself. Throws as Capture.
    std::string CaptureTop(const char* file) const;
    // The file `file` ("stat", "status", ...) of the root's entry `entry`.
    // Throws NZORHVK20::THVKException code 5 when it cannot be read.
    std::string Capture(const std::string& entry, const char* file) const;
    // The target of the symbolic link `file` ("exe") of entry `entry`, byte
    // for byte; nullopt when it cannot be read (a kernel thread has none,
    // another user's process refuses it to an unprivileged reader).
    std::optional<std::string> ReadLink(const std::string& entry, const char* file) const;
    // Whether the root still holds entry `entry`: a process that has ended
    // and been reaped has none.
    bool HasEntry(const std::string& entry) const;
    // The kernel's boot time, the btime line of the root's own stat file;
    // nullopt when that file cannot be read or has no usable btime.
    std::optional<std::time_t> BootTime() const;
    // The entry `entry` taken as an open directory: its files are opened
    // relative to it and read without a check of their kind (see
    // TOSSpecific::CaptureFileAt), its links and directories likewise.
    std::unique_ptr<ProcessEntry> OpenEntry(const std::string& entry) const;

private:
    std::string PathOf(const std::string& entry, const char* file) const;

    std::string root_;
};

}  // namespace hvk::procfs
