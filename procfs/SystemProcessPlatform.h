#pragma once

#include <paths.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "procfs/ProcTree.h"
#include "procfs/ProcessPlatform.h"

namespace hvk::procfs {

// Where the real machine keeps the files outside /proc that the system
// classes read; fixture tests point them elsewhere.
struct SystemFiles {
    // The first of these that can be read; os-release(5) names both.
    std::vector<std::string> osRelease{"/etc/os-release", "/usr/lib/os-release"};
    std::string utmp = _PATH_UTMP;
};

// The real machine: the /proc tree under `root`, the host's schema helper,
// the C library's clock and user database, all through the system-call
// tables. Make one per request.
class SystemProcessPlatform : public ProcessPlatform {
public:
    explicit SystemProcessPlatform(std::string root = "/proc");
    SystemProcessPlatform(std::string root, SystemFiles files);

    DirectoryListing ScanDirectory() override;
    // The entry as an open directory (ProcTree::OpenEntry).
    std::unique_ptr<ProcessEntry> OpenEntry(const std::string& entry) override;
    std::string CaptureFile(const std::string& entry, const char* file) override;
    std::optional<std::string> ReadLink(const std::string& entry, const char* file) override;
    bool HasEntry(const std::string& entry) override;
    DirectoryListing ScanUnder(const std::string& entry, const char* dir) override;
    std::optional<std::size_t> CountUnder(const std::string& entry, const char* dir) override;
    std::string CaptureTop(const char* file) override;
    long PageSize() override;
    std::optional<std::time_t> BootTime() override;
    bool Uptime(long& seconds) override;
    std::time_t Now() override;
    bool LocalTime(std::time_t when, std::tm& out) override;
    bool UtcTime(std::time_t when, std::tm& out) override;
    std::optional<std::string> UserName(uid_t uid) override;
    UserLookUp LookUpUser(uid_t uid) override;
    std::string SystemCreationClassName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string SystemName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string OperatingSystemCreationClassName(
        boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string OperatingSystemName() override;
    std::string CaptureOsRelease() override;
    std::string CaptureUtmp() override;

private:
    procfs::ProcTree tree_;
    SystemFiles files_;
    std::map<uid_t, UserLookUp> users_;  // for one request only
};

}  // namespace hvk::procfs
