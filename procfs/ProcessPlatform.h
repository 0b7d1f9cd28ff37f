#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "host/CIMNamespace.h"
#include "procfs/ProcTree.h"

namespace hvk::procfs {

// What getpwuid_r said of a uid.
struct UserLookUp {
    std::optional<std::string> name;  // nullopt: no entry, or the look-up failed
    int error = 0;                    // its errno when it failed; 0 for a missing entry
};

// Every call the collector makes into the machine goes through this seam, so
// a test can fix or fail any of them. The real one holds nothing beyond one
// request (it may remember uid-to-name answers for that long).
class ProcessPlatform {
public:
    using DirectoryListing = procfs::DirectoryListing;

    virtual ~ProcessPlatform();

    // The entries of the process directory.
    virtual DirectoryListing ScanDirectory() = 0;
    // The entry `entry` for the reads of one process. By default each read
    // goes through the members below by path, and Ended and Missing ask
    // HasEntry.
    virtual std::unique_ptr<ProcessEntry> OpenEntry(const std::string& entry);
    // The file `file` ("stat", "status") of the directory entry `entry`.
    // Throws NZORHVK20::THVKException when the file cannot be read.
    virtual std::string CaptureFile(const std::string& entry, const char* file) = 0;
    // The target of the symbolic link `file` ("exe") of entry `entry`;
    // nullopt when it cannot be read.
    virtual std::optional<std::string> ReadLink(const std::string& entry, const char* file) = 0;
    // The entries of the directory `dir` ("task") of entry `entry`.
    virtual DirectoryListing ScanUnder(const std::string& entry, const char* dir) = 0;
    // How many entries the directory `dir` ("fd") of entry `entry` holds,
    // "." and ".." left out; nullopt when it cannot be read.
    virtual std::optional<std::size_t> CountUnder(const std::string& entry, const char* dir) = 0;
    // A file of the process directory itself ("meminfo"). Throws
    // NZORHVK20::THVKException when it cannot be read.
    virtual std::string CaptureTop(const char* file) = 0;
    // Whether the directory still has entry `entry`: after a failed read,
    // tells a process that ended from a file that could not be read.
    virtual bool HasEntry(const std::string& entry) = 0;
    virtual long PageSize() = 0;
    // The kernel's boot time in seconds since the epoch; nullopt when it
    // cannot be read.
    virtual std::optional<std::time_t> BootTime() = 0;
    // sysinfo's uptime in whole seconds; false when sysinfo fails.
    virtual bool Uptime(long& seconds) = 0;
    // time(): whole seconds since the epoch.
    virtual std::time_t Now() = 0;
    // localtime_r / gmtime_r; false when the conversion fails.
    virtual bool LocalTime(std::time_t when, std::tm& out) = 0;
    virtual bool UtcTime(std::time_t when, std::tm& out) = 0;
    // getpwuid_r; nullopt when the user database has no entry.
    virtual std::optional<std::string> UserName(uid_t uid) = 0;
    // The same with the look-up's error (by default UserName's answer, never
    // an error).
    virtual UserLookUp LookUpUser(uid_t uid);

    // The files the system classes read outside the process directory: the
    // os-release text and the utmp records, whole. Each throws
    // NZORHVK20::THVKException when it cannot be read; a platform that has
    // neither (the default) always does.
    virtual std::string CaptureOsRelease();
    virtual std::string CaptureUtmp();

    // The scoping keys' sources; each may throw NZORHVK20::THVKException.
    virtual std::string SystemCreationClassName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string SystemName(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string OperatingSystemCreationClassName(
        boost::shared_ptr<NZORHVK20::ICIMNamespace> ns) = 0;
    virtual std::string OperatingSystemName() = 0;
};

// The User of a process whose real uid is `uid`: its name in the user
// database, else the uid in decimal.
std::string UserOf(ProcessPlatform& platform, uid_t uid);

}  // namespace hvk::procfs
