#pragma once

// What the fuzz targets share: a machine with one process, 4242, whose stat
// and status texts a target chooses (every other answer fixed), and a core
// logger that discards.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "host/CoreLogger.h"
#include "host/HVKException.h"
#include "host/RootObject.h"
#include "process/ProcessPlatform.h"

namespace fuzz {

using NZORHVK20::ICIMNamespace;
using NZORHVK20::THVKException;
using NZORHVK20::THVKStatusCode;

inline constexpr char kStat[] =
    "4242 (fuzz) S 1 4242 4242 0 -1 4194560 120 0 0 0 3 2 0 0 20 0 1 0 12345 8822784 900 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

// Users 0..999 have names; every other uid is unknown to the user database.
inline std::string NameOf(uid_t uid) { return "user" + std::to_string(uid); }

class FakePlatform : public ProcessPlatform {
public:
    FakePlatform(std::string stat, std::string status)
        : stat_(std::move(stat)), status_(std::move(status)) {}

    DirectoryListing ScanDirectory(const std::string&) override { return {3, {".", "..", "4242"}}; }
    std::string CaptureFile(const std::string& path) override {
        if (path == "/proc/4242/stat") return stat_;
        if (path == "/proc/4242/status") return status_;
        throw THVKException(THVKStatusCode::kFileNotReadable, path);
    }
    long PageSize() override { return 4096; }
    bool Uptime(long& seconds) override {
        seconds = 1000;
        return true;
    }
    // 2023-11-14 22:13:20 UTC, up for 1000 s.
    std::time_t Now() override { return 1700000000; }
    bool LocalTime(std::time_t when, std::tm& out) override { return gmtime_r(&when, &out); }
    bool UtcTime(std::time_t when, std::tm& out) override { return gmtime_r(&when, &out); }
    std::optional<std::string> UserName(uid_t uid) override {
        if (uid < 1000) return NameOf(uid);
        return std::nullopt;
    }
    std::string SystemCreationClassName(boost::shared_ptr<ICIMNamespace>) override { return "CS"; }
    std::string SystemName(boost::shared_ptr<ICIMNamespace>) override { return "host"; }
    std::string OperatingSystemCreationClassName(boost::shared_ptr<ICIMNamespace>) override {
        return "OS";
    }
    std::string OperatingSystemName() override { return "Linux"; }

private:
    std::string stat_;
    std::string status_;
};

// Every line is built and handed to a sink, then dropped.
inline void InstallDiscardingLogger() {
    auto logger = boost::make_shared<NZORHVK20::TCoreLogger>();
    logger->AddSink(NZORHVK20::ILogger::kDebug,
                    [](NZORHVK20::ILogger::EHVKLogSeverity, const std::string&) {});
    NZORHVK20::TRootObject::SetCoreLogger(logger);
}

}  // namespace fuzz
