#pragma once

// Test doubles for the collector: a machine with fixed answers, a logger that
// records every line, and a class that collects committed instances.

#include <sys/types.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"
#include "host/HVKException.h"
#include "host/Logger.h"
#include "host/MemoryCIMClass.h"
#include "host/RootObject.h"
#include "process/ProcessPlatform.h"

struct LogLine {
    int severity;
    std::string text;
    bool operator==(const LogLine& other) const {
        return severity == other.severity && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << line.severity << ": \"" << line.text << '"';
}

class RecordingLogger : public NZORHVK20::ILogger {
public:
    NZORHVK20::THVKStatusCode Log(EHVKLogSeverity severity, const std::string& message) override {
        lines.push_back({static_cast<int>(severity), message});
        return NZORHVK20::THVKStatusCode::kSuccess;
    }
    std::vector<LogLine> lines;
};

// Installs a recording logger for its lifetime, then the default one again.
class LoggerCapture {
public:
    LoggerCapture() : logger_(boost::make_shared<RecordingLogger>()) {
        NZORHVK20::TRootObject::SetCoreLogger(logger_);
    }
    ~LoggerCapture() { NZORHVK20::TRootObject::SetCoreLogger(nullptr); }
    std::vector<LogLine>& Lines() { return logger_->lines; }

private:
    boost::shared_ptr<RecordingLogger> logger_;
};

// A machine whose every answer a test sets. Files missing from `files` fail
// to capture, as a process that ended after the scan does.
class FakeProcessPlatform : public ProcessPlatform {
public:
    DirectoryListing listing{0, {}};
    std::map<std::string, std::string> files;
    long pageSize = 4096;
    std::optional<long> uptime = 1000;
    std::time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    // Local time is UTC shifted by this many seconds, unless realLocalTime.
    long localOffsetSeconds = 0;
    bool realLocalTime = false;
    bool localTimeFails = false;
    bool utcTimeFails = false;
    std::optional<std::tm> localTimeOverride;  // e.g. fields that Set rejects
    std::map<uid_t, std::string> users;
    std::vector<uid_t> userQueries;
    // A key source that is absent throws THVKException.
    std::optional<std::string> systemCreationClassName = std::string("CIM_ComputerSystem");
    std::optional<std::string> systemName = std::string("testhost");
    std::optional<std::string> osCreationClassName = std::string("CIM_OperatingSystem");
    std::optional<std::string> osName = std::string("Test OS 1.0");

    // Adds a process: its stat text and a status text with the given uid.
    void AddProcess(const std::string& name, const std::string& stat, uid_t uid = 0) {
        listing.names.push_back(name);
        listing.count = static_cast<int>(listing.names.size());
        files["/proc/" + name + "/stat"] = stat;
        files["/proc/" + name + "/status"] =
            "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + std::to_string(uid) + "\t" +
            std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
            "\nGid:\t0\t0\t0\t0\n";
    }
    void AddEntry(const std::string& name) {
        listing.names.push_back(name);
        listing.count = static_cast<int>(listing.names.size());
    }

    DirectoryListing ScanDirectory(const std::string& path) override {
        scannedPaths.push_back(path);
        return listing;
    }
    std::string CaptureFile(const std::string& path) override {
        capturedPaths.push_back(path);
        auto file = files.find(path);
        if (file == files.end())
            throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kFileNotReadable, path);
        return file->second;
    }
    long PageSize() override { return pageSize; }
    bool Uptime(long& seconds) override {
        if (!uptime) return false;
        seconds = *uptime;
        return true;
    }
    std::time_t Now() override { return now; }
    bool LocalTime(std::time_t when, std::tm& out) override {
        if (localTimeFails) return false;
        if (localTimeOverride) {
            out = *localTimeOverride;
            return true;
        }
        if (realLocalTime) return localtime_r(&when, &out) != nullptr;
        const std::time_t shifted = when + localOffsetSeconds;
        if (gmtime_r(&shifted, &out) == nullptr) return false;
        out.tm_gmtoff = localOffsetSeconds;
        return true;
    }
    bool UtcTime(std::time_t when, std::tm& out) override {
        return !utcTimeFails && gmtime_r(&when, &out) != nullptr;
    }
    std::optional<std::string> UserName(uid_t uid) override {
        userQueries.push_back(uid);
        auto user = users.find(uid);
        if (user == users.end()) return std::nullopt;
        return user->second;
    }
    std::string SystemCreationClassName(boost::shared_ptr<NZORHVK20::ICIMNamespace>) override {
        return Key(systemCreationClassName);
    }
    std::string SystemName(boost::shared_ptr<NZORHVK20::ICIMNamespace>) override {
        return Key(systemName);
    }
    std::string OperatingSystemCreationClassName(
        boost::shared_ptr<NZORHVK20::ICIMNamespace>) override {
        return Key(osCreationClassName);
    }
    std::string OperatingSystemName() override { return Key(osName); }

    std::vector<std::string> scannedPaths;
    std::vector<std::string> capturedPaths;

private:
    static std::string Key(const std::optional<std::string>& value) {
        if (!value) throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kGeneralFailure);
        return *value;
    }
};

// A stat line as the kernel writes it (52 fields), with chosen fields
// replaced by position: {18, "20"} sets the priority field.
inline std::string StatLine(const std::string& pid, const std::string& comm, char state,
                            const std::map<int, std::string>& fields = {}) {
    std::string line = pid + " " + comm + " " + std::string(1, state);
    for (int position = 3; position < 52; ++position) {
        auto field = fields.find(position);
        line += " ";
        line += field == fields.end() ? std::string("0") : field->second;
    }
    return line + "\n";
}

// What a committed instance looked like at its commit.
struct CommittedInstance {
    std::string className;
    NZORHVK20::TCIMPropertyList properties;

    const NZORHVK20::TCIMValue* Find(const std::string& name) const {
        for (const auto& property : properties)
            if (property.first == name) return &property.second;
        return nullptr;
    }
    std::string Text(const std::string& name) const {
        const NZORHVK20::TCIMValue* value = Find(name);
        return value ? value->ToString() : std::string("<unset>");
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& property : properties) names.push_back(property.first);
        return names;
    }
};

// The in-memory host class, collecting what is committed to it; `onCommit`
// runs before the instance is recorded and may throw.
class CollectingClass {
public:
    explicit CollectingClass(std::string name = "ZORQM_Process")
        : cimClass(boost::make_shared<NZORHVK20::TMemoryCIMClass>(
              std::move(name), [this](const NZORHVK20::ICIMInstance& instance) {
                  if (onCommit) onCommit(committed.size());
                  committed.push_back({instance.GetClassName(), instance.GetProperties()});
              })) {}
    CollectingClass(const CollectingClass&) = delete;
    CollectingClass& operator=(const CollectingClass&) = delete;

    boost::shared_ptr<NZORHVK20::ICIMClass> cimClass;
    std::vector<CommittedInstance> committed;
    std::function<void(std::size_t)> onCommit;
};
