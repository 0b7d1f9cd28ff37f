#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "host/CIMNamespace.h"

// Every call the collector makes into the machine goes through this seam, so
// a test can fix or fail any of them. The real one holds nothing beyond one
// request (it may remember uid-to-name answers for that long).
class ProcessPlatform {
public:
    // The shape of scandir's answer: count < 0 means the scan failed;
    // otherwise names holds count entries, "." and ".." included, in
    // alphasort order.
    struct DirectoryListing {
        int count = -1;
        std::vector<std::string> names;
    };

    virtual ~ProcessPlatform();

    virtual DirectoryListing ScanDirectory(const std::string& path) = 0;
    // Throws NZORHVK20::THVKException when the file cannot be read.
    virtual std::string CaptureFile(const std::string& path) = 0;
    virtual long PageSize() = 0;
    // sysinfo's uptime in whole seconds; false when sysinfo fails.
    virtual bool Uptime(long& seconds) = 0;
    // time(): whole seconds since the epoch.
    virtual std::time_t Now() = 0;
    // localtime_r / gmtime_r; false when the conversion fails.
    virtual bool LocalTime(std::time_t when, std::tm& out) = 0;
    virtual bool UtcTime(std::time_t when, std::tm& out) = 0;
    // getpwuid_r; nullopt when the user database has no entry.
    virtual std::optional<std::string> UserName(uid_t uid) = 0;

    // The scoping keys' sources; each may throw NZORHVK20::THVKException.
    virtual std::string SystemCreationClassName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string SystemName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string OperatingSystemCreationClassName(
        boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string OperatingSystemName() = 0;
};
