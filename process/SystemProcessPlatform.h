#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "process/ProcessPlatform.h"

// The real machine: scandir, the host's file capture and schema helper, the
// C library's clock and user database. Make one per request.
class SystemProcessPlatform : public ProcessPlatform {
public:
    DirectoryListing ScanDirectory(const std::string& path) override;
    std::string CaptureFile(const std::string& path) override;
    long PageSize() override;
    bool Uptime(long& seconds) override;
    std::time_t Now() override;
    bool LocalTime(std::time_t when, std::tm& out) override;
    bool UtcTime(std::time_t when, std::tm& out) override;
    std::optional<std::string> UserName(uid_t uid) override;
    std::string SystemCreationClassName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string SystemName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string OperatingSystemCreationClassName(
        boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) override;
    std::string OperatingSystemName() override;

private:
    std::map<uid_t, std::optional<std::string>> users_;  // for one request only
};
