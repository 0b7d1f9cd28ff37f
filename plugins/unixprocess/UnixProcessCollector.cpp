#include "plugins/unixprocess/UnixProcessCollector.h"

#include <algorithm>
#include <array>
#include <boost/assert.hpp>
#include <boost/current_function.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/ClassCatalog.h"
#include "host/CIMDateTime.h"
#include "host/CIMInstance.h"
#include "host/CIMValue.h"
#include "host/HVKException.h"
#include "host/Logger.h"
#include "host/RequestCounters.h"
#include "procfs/DebugLine.h"
#include "procfs/ProcFigures.h"
#include "procfs/ProcTexts.h"
#include "procfs/ProcessStatus.h"
#include "procfs/ProcessTimes.h"
#include "procfs/ProcessValues.h"
#include "procfs/ReadAhead.h"

namespace hvk::unixprocess {

using NZORHVK20::ICIMClass;
using NZORHVK20::ICIMInstance;
using NZORHVK20::ICIMNamespace;
using NZORHVK20::ILogger;
using NZORHVK20::TCIMDateTime;
using NZORHVK20::TCIMValue;
using NZORHVK20::TCIMValueMap;
using NZORHVK20::THVKException;
using NZORHVK20::THVKStatusCode;
using procfs::BuildProcessStatus;
using procfs::Line;
using procfs::ProcessPlatform;
using procfs::SendDebugLine;

namespace {

// Lines name a process's files as under /proc, whatever root the platform reads.
constexpr char kProcPrefix[] = "/proc/";

// Processes are handed from the readers to the request's thread in batches
// of this many, so that the hand-over costs a lock and a wake-up per batch,
// not per process; each reader may be this many batches ahead: enough to
// ride out one slow process, few enough to keep memory flat.
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kBatchesPerReader = 2;

// ---- host objects ---------------------------------------------------------

// A null class or instance ends the request, reported as a checked
// dereference reports it.
[[noreturn]] void NullObject(const char* function) {
    boost::assertion_failed("px != 0", function, __FILE__, __LINE__);
    throw THVKException(THVKStatusCode::kNullObject);
}

// The three classes this plug-in serves, read in one pass.
enum class Served { kProcess, kThread, kStatistics };

struct AskedClass {
    Served kind;
    ICIMClass* cimClass;
};

// What one GetData asks for, in the order given; a class asked twice is
// served twice. Every class is checked before anything is read.
struct Asked {
    std::vector<AskedClass> classes;
    bool process = false, threads = false, statistics = false;
};

Asked AskedClasses(const std::vector<boost::shared_ptr<ICIMClass>>& requested) {
    Asked asked;
    for (const boost::shared_ptr<ICIMClass>& cimClass : requested) {
        if (!cimClass) NullObject(BOOST_CURRENT_FUNCTION);
        const std::string& name = cimClass->GetName(TCIMValueMap());
        Served kind;
        if (name == kUnixProcessClassName) {
            kind = Served::kProcess;
            asked.process = true;
        } else if (name == kUnixThreadClassName) {
            kind = Served::kThread;
            asked.threads = true;
        } else if (name == kUnixProcessStatisticsClassName) {
            kind = Served::kStatistics;
            asked.statistics = true;
        } else {
            throw THVKException(THVKStatusCode::kClassNotSupported);
        }
        asked.classes.push_back({kind, cimClass.get()});
    }
    return asked;
}

void Write(ICIMInstance& instance, const char* property, TCIMValue value) {
    instance.SetProperty(property, std::move(value), TCIMValueMap());
}

template <class T>
void WriteIfKnown(ICIMInstance& instance, const char* property, std::optional<T> value) {
    if (value) Write(instance, property, TCIMValue(std::move(*value)));
}

std::string FilePath(const std::string& name, const char* file) {
    return Line({kProcPrefix, name, "/", file});
}

// ---- what the request reads once ------------------------------------------

// The four scoping keys and the start-up instant are the same for every
// process of a request; each key that cannot be had is empty, as ZORQM_Process
// writes it.
struct Request {
    ProcessPlatform& platform;
    std::array<std::string, 4> keys;
    std::optional<TCIMDateTime> startup;
    long pageSize;
    std::optional<std::string> ttyDrivers;  // read for the first process with a terminal
    bool ttyDriversRead = false;
    // For the statistics class only: the machine's memory and the uptime in
    // ticks, each read once.
    std::optional<std::uint64_t> memTotal;
    std::optional<std::uint64_t> uptimeTicks;
};

constexpr std::array<const char*, 4> kKeyNames = {"CSCreationClassName", "CSName",
                                                  "OSCreationClassName", "OSName"};

std::string KeyOrEmpty(const char* property, const std::function<std::string()>& read) {
    try {
        return read();
    } catch (const THVKException& failure) {
        SendDebugLine(ILogger::kWarning, Line({"Unable to get ", property, ": ", failure.what()}));
        return std::string();
    }
}

std::array<std::string, 4> ReadKeys(ProcessPlatform& platform,
                                    const boost::shared_ptr<ICIMNamespace>& ns) {
    return {
        KeyOrEmpty(kKeyNames[0], [&] { return platform.SystemCreationClassName(ns); }),
        KeyOrEmpty(kKeyNames[1], [&] { return platform.SystemName(ns); }),
        KeyOrEmpty(kKeyNames[2], [&] { return platform.OperatingSystemCreationClassName(ns); }),
        KeyOrEmpty(kKeyNames[3], [&] { return platform.OperatingSystemName(); }),
    };
}

// The instant every CreationDate counts from, from the boot time read once.
std::optional<TCIMDateTime> ReadStartup(ProcessPlatform& platform) {
    std::optional<TCIMDateTime> startup = StartupInstant(platform, BootSeconds(platform));
    if (!startup) SendDebugLine(ILogger::kError, "No start-up instant: CreationDate left out");
    return startup;
}

std::optional<std::uint64_t> ReadMemTotal(ProcessPlatform& platform) {
    std::optional<std::uint64_t> total;
    try {
        total = procfs::ParseMemTotal(platform.CaptureTop("meminfo"));
    } catch (const THVKException&) {}
    if (!total)
        SendDebugLine(ILogger::kWarning, "No MemTotal in /proc/meminfo: PercentMemory left out");
    return total;
}

// The uptime in ticks (100 a second), from /proc/uptime's hundredths:
//   350735.47 234388.90
// else from sysinfo's whole seconds.
std::optional<std::uint64_t> ReadUptimeTicks(ProcessPlatform& platform) {
    try {
        if (std::optional<std::uint64_t> ticks =
                procfs::ParseUptimeTicks(platform.CaptureTop("uptime")))
            return ticks;
    } catch (const THVKException&) {}
    long seconds = 0;
    if (platform.Uptime(seconds) && seconds >= 0) return static_cast<std::uint64_t>(seconds) * 100;
    SendDebugLine(ILogger::kWarning, "No uptime: CPUTime left out");
    return std::nullopt;
}

const std::optional<std::string>& TtyDrivers(Request& request) {
    if (!request.ttyDriversRead) {
        request.ttyDriversRead = true;
        try {
            request.ttyDrivers = request.platform.CaptureFile("tty", "drivers");
        } catch (const THVKException&) {
            SendDebugLine(ILogger::kWarning,
                          "Unable to read /proc/tty/drivers: ProcessTTY left out");
        }
    }
    return request.ttyDrivers;
}

// ---- one process's files --------------------------------------------------

// One task's files as read: `ended` when a failed read found its entry gone.
struct TaskFiles {
    std::string tid;
    std::optional<std::string> stat;
    std::optional<std::string> status;
    bool ended = false;
};

// The files of one process as read; nullopt where one could not be.
struct ProcessFiles {
    std::string stat;
    std::optional<std::string> status;
    std::optional<std::string> cmdline;
    std::optional<std::string> exe;  // the link's target
    std::optional<std::string> wchan;
    // The statistics class's.
    std::optional<std::string> statm;
    std::optional<std::string> io;
    std::optional<std::string> limits;
    std::optional<std::size_t> fdCount;
    // The thread class's; tasksListed false when task/ could not be read.
    std::vector<TaskFiles> tasks;
    bool tasksListed = false;
};

// What reading them gave, before anything is said about it: `ended` when a
// failed read found the process's entry gone.
struct CapturedFiles {
    std::optional<std::string> stat;
    std::optional<std::string> status;
    std::optional<std::string> cmdline;
    std::optional<std::string> exe;
    std::optional<std::string> wchan;
    std::optional<std::string> statm;
    std::optional<std::string> io;
    std::optional<std::string> limits;
    std::optional<std::size_t> fdCount;
    std::vector<TaskFiles> tasks;
    bool tasksListed = false;
    bool ended = false;
    bool missing = false;  // a narrowed request's pid that has no directory
};

// One file of the process; nullopt when it cannot be read, and then `ended`
// tells whether the process (or the task `task`) has gone with it.
std::optional<std::string> ReadFile(procfs::ProcessEntry& entry, const std::string& file,
                                    bool& ended, const std::string& task = std::string()) {
    try {
        return entry.Capture(file);
    } catch (const THVKException&) {
        ended = entry.Ended(task);
        return std::nullopt;
    }
}

// A task directory's entries are decimal tids, as the process entries are.
bool IsProcessEntry(const std::string& name);

// Every task's stat and status, in the order task/ lists them.
void CaptureTasks(procfs::ProcessEntry& entry, CapturedFiles& files) {
    const ProcessPlatform::DirectoryListing listing = entry.ScanUnder("task");
    if (listing.count < 0) {
        files.ended = entry.Ended();
        return;
    }
    files.tasksListed = true;
    for (const std::string& tid : listing.names) {
        if (!IsProcessEntry(tid)) continue;
        TaskFiles task;
        task.tid = tid;
        const std::string dir = "task/" + tid;
        task.stat = ReadFile(entry, dir + "/stat", task.ended, dir);
        if (task.stat) task.status = ReadFile(entry, dir + "/status", task.ended, dir);
        files.tasks.push_back(std::move(task));
    }
}

// The files in the order ps reads them, up to the first read that finds the
// process gone; then the statistics' and the tasks' where those classes are
// asked. All of them under one directory taken once, so that they are one
// process's even if its pid is reused meanwhile. Only reads: it runs on the
// reader threads too. With `narrowed`, a pid with no directory at all is
// `missing` rather than read.
CapturedFiles CaptureFiles(ProcessPlatform& platform, const Asked& asked, const std::string& name,
                           bool narrowed) {
    CapturedFiles files;
    const std::unique_ptr<procfs::ProcessEntry> entry = platform.OpenEntry(name);
    if (narrowed && entry->Missing()) {
        files.missing = true;
        return files;
    }
    if (asked.process || asked.statistics) {
        files.stat = ReadFile(*entry, "stat", files.ended);
        if (!files.stat) return files;
        files.status = ReadFile(*entry, "status", files.ended);
    }
    if (asked.process) {
        if (!files.ended) files.cmdline = ReadFile(*entry, "cmdline", files.ended);
        // A kernel thread has no program, and another user's is refused to an
        // unprivileged reader: both are simply no ModulePath.
        if (!files.ended) files.exe = entry->ReadLink("exe");
        if (!files.ended) files.wchan = ReadFile(*entry, "wchan", files.ended);
    }
    if (asked.statistics && !files.ended) {
        files.statm = ReadFile(*entry, "statm", files.ended);
        // io and fd/ are refused for another user's process: NULL, no line.
        if (!files.ended) files.io = ReadFile(*entry, "io", files.ended);
        if (!files.ended) files.limits = ReadFile(*entry, "limits", files.ended);
        if (!files.ended) files.fdCount = entry->CountUnder("fd");
    }
    if (asked.threads && !files.ended) CaptureTasks(*entry, files);
    return files;
}

// A process that ended during the scan is normal: one info line, and it is left out.
void ReportEnded(const std::string& name) {
    NZORHVK20::TRequestCounters::Increment(NZORHVK20::ERequestCounter::kProcessesEnded);
    SendDebugLine(ILogger::kInfo, Line({kProcPrefix, name, " ended during the scan"}));
}

// What the files say of the process, on the request's thread in scan order;
// nullopt when it is left out: it ended, or its stat file cannot be read.
// Any other file costs only its own properties.
std::optional<ProcessFiles> ReportFiles(const Asked& asked, const std::string& name,
                                        CapturedFiles files) {
    if (files.missing) return std::nullopt;
    const bool statRead = asked.process || asked.statistics;
    if (!statRead) {
        if (files.ended) {
            ReportEnded(name);
            return std::nullopt;
        }
        if (!files.tasksListed)
            SendDebugLine(ILogger::kError, Line({"Unable to read ", FilePath(name, "task")}));
        ProcessFiles threadsOnly;
        threadsOnly.tasks = std::move(files.tasks);
        threadsOnly.tasksListed = files.tasksListed;
        return threadsOnly;
    }
    if (!files.stat) {
        if (files.ended) {
            ReportEnded(name);
        } else {
            SendDebugLine(ILogger::kError, Line({"Unable to read ", FilePath(name, "stat")}));
        }
        return std::nullopt;
    }
    if (files.ended) {
        ReportEnded(name);
        return std::nullopt;
    }
    if (!files.status) {
        SendDebugLine(ILogger::kError, Line({"Unable to read ", FilePath(name, "status")}));
    }
    if (asked.process && !files.cmdline) {
        SendDebugLine(ILogger::kInfo, Line({"Unable to read ", FilePath(name, "cmdline")}));
    }
    if (asked.threads && !files.tasksListed)
        SendDebugLine(ILogger::kError, Line({"Unable to read ", FilePath(name, "task")}));
    return ProcessFiles{std::move(*files.stat), std::move(files.status), std::move(files.cmdline),
                        std::move(files.exe),   std::move(files.wchan),  std::move(files.statm),
                        std::move(files.io),    std::move(files.limits), files.fdCount,
                        std::move(files.tasks), files.tasksListed};
}

// ---- the instance ---------------------------------------------------------

std::optional<unsigned long long> Unsigned(long value) {
    if (value < 0) return std::nullopt;
    return static_cast<unsigned long long>(value);
}

// The computer system's and operating system's keys, first in every class.
void WriteScopingKeys(const Request& request, ICIMInstance& instance) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        Write(instance, kKeyNames[i], TCIMValue(request.keys[i]));
}

void WriteKeys(const Request& request, const TProcessStatus& status, ICIMInstance& instance) {
    WriteScopingKeys(request, instance);
    Write(instance, "CreationClassName", TCIMValue(kUnixProcessClassName));
    Write(instance, "Handle", TCIMValue(std::to_string(status.pid)));
}

// The properties ZORQM_Process has, in its order and from the same value
// functions, so that the two classes agree about a process.
void WriteProcessView(const Request& request, const std::string& name, const TProcessStatus& status,
                      const std::optional<uid_t>& uid, ICIMInstance& instance) {
    Write(instance, "Name", TCIMValue(procfs::CommandName(status.comm)));
    Write(instance, "Priority", TCIMValue(procfs::NiceValue(status.priority)));
    if (request.startup) {
        const std::optional<TCIMDateTime> created = procfs::CreationInstant(
            *request.startup, procfs::SplitTicks(static_cast<unsigned long>(status.starttime)));
        if (created) {
            Write(instance, "CreationDate", TCIMValue(*created));
        } else {
            SendDebugLine(ILogger::kError,
                          Line({"CreationDate out of range for ", FilePath(name, "stat")}));
        }
    }
    Write(instance, "KernelModeTime", TCIMValue(procfs::TicksToMilliseconds(status.stime)));
    Write(instance, "UserModeTime", TCIMValue(procfs::TicksToMilliseconds(status.utime)));
    Write(instance, "WorkingSetSize",
          TCIMValue(procfs::WorkingSetBytes(status.rss, request.pageSize)));
    // The one value that differs from ZORQM_Process's on purpose: a letter its
    // contract maps to 3 gets the closest state here, or Other.
    Write(instance, "ExecutionState",
          TCIMValue(procfs::UnixProcessExecutionState(status.state).state));
    Write(instance, "User", TCIMValue(uid ? UserOf(request.platform, *uid) : std::string()));
}

// The creation date of a process or task; nullopt, with a line, where no
// CIM datetime holds it.
std::optional<TCIMDateTime> CreationDate(const Request& request, const std::string& path,
                                         const TProcessStatus& status) {
    if (!request.startup) return std::nullopt;
    const std::optional<TCIMDateTime> created = procfs::CreationInstant(
        *request.startup, procfs::SplitTicks(static_cast<unsigned long>(status.starttime)));
    if (!created) SendDebugLine(ILogger::kError, Line({"CreationDate out of range for ", path}));
    return created;
}

// What ZORQM_UnixProcess and ZORQM_UnixThread add for grouping: the state
// letter, the kernel-thread flag and the effective uid.
void WriteKernelView(const TProcessStatus& status, const std::optional<std::string>& statusText,
                     ICIMInstance& instance) {
    Write(instance, "KernelState", TCIMValue(std::string(1, status.state)));
    Write(instance, "KernelThread", TCIMValue(procfs::IsKernelThread(status.flags)));
    if (statusText) {
        if (const std::optional<uid_t> effective = procfs::ParseEffectiveUid(*statusText))
            Write(instance, "EffectiveUserID",
                  TCIMValue(static_cast<unsigned long long>(*effective)));
    }
}

void WriteUnixView(Request& request, const TProcessStatus& status, const std::optional<uid_t>& uid,
                   const std::optional<std::uint32_t>& threads, ProcessFiles& files,
                   ICIMInstance& instance) {
    Write(instance, "ParentProcessID", TCIMValue(std::to_string(status.ppid)));
    if (uid) Write(instance, "RealUserID", TCIMValue(static_cast<unsigned long long>(*uid)));
    WriteIfKnown(instance, "ProcessGroupID", Unsigned(status.pgrp));
    WriteIfKnown(instance, "ProcessSessionID", Unsigned(status.session));
    if (status.tty > 0) {
        if (const std::optional<std::string>& drivers = TtyDrivers(request))
            WriteIfKnown(instance, "ProcessTTY", procfs::TerminalName(status.tty, *drivers));
    }
    WriteIfKnown(instance, "ModulePath", std::move(files.exe));
    if (files.cmdline)
        Write(instance, "Parameters", TCIMValue(procfs::SplitCommandLine(*files.cmdline)));
    Write(instance, "ProcessNiceValue", TCIMValue(procfs::NiceValue(status.priority)));
    if (files.wchan)
        WriteIfKnown(instance, "ProcessWaitingForEvent", procfs::WaitChannel(*files.wchan));
    if (threads) Write(instance, "ThreadCount", TCIMValue(*threads));
    const procfs::UnixExecutionState state = procfs::UnixProcessExecutionState(status.state);
    if (state.state == 1)
        Write(instance, "OtherExecutionDescription", TCIMValue(state.otherDescription));
    WriteKernelView(status, files.status, instance);
}

// ---- the thread class -------------------------------------------------------

void WriteThreadKeys(const Request& request, const std::string& pid, const std::string& tid,
                     ICIMInstance& instance) {
    WriteScopingKeys(request, instance);
    Write(instance, "ProcessCreationClassName", TCIMValue(kUnixProcessClassName));
    Write(instance, "ProcessHandle", TCIMValue(pid));
    Write(instance, "CreationClassName", TCIMValue(kUnixThreadClassName));
    Write(instance, "Handle", TCIMValue(tid));
}

// Stat field 41, the scheduling policy of the task.
constexpr unsigned kPolicyField = 41;

void CollectTask(const Request& request, ICIMClass& threadClass, const std::string& pid,
                 TaskFiles& task) {
    const std::string entry = Line({pid, "/task/", task.tid});
    if (!task.stat) {
        if (task.ended) {
            ReportEnded(entry);
        } else {
            SendDebugLine(ILogger::kError, Line({"Unable to read ", FilePath(entry, "stat")}));
        }
        return;
    }
    if (task.ended) {
        ReportEnded(entry);
        return;
    }
    const std::optional<std::uint64_t> policy =
        procfs::StatFieldAfterName(*task.stat, kPolicyField);
    const std::string statPath = FilePath(entry, "stat");
    const std::unique_ptr<TProcessStatus> status =
        BuildProcessStatus(statPath, std::move(*task.stat));
    if (!status) return;

    const boost::shared_ptr<ICIMInstance> instance = threadClass.CreateInstance(TCIMValueMap());
    if (!instance) NullObject(BOOST_CURRENT_FUNCTION);
    WriteThreadKeys(request, pid, task.tid, *instance);
    Write(*instance, "Name", TCIMValue(procfs::CommandName(status->comm)));
    Write(*instance, "Priority", TCIMValue(procfs::NiceValue(status->priority)));
    Write(*instance, "ExecutionState", TCIMValue(procfs::ThreadExecutionState(status->state)));
    Write(*instance, "KernelModeTime", TCIMValue(procfs::TicksToMilliseconds(status->stime)));
    Write(*instance, "UserModeTime", TCIMValue(procfs::TicksToMilliseconds(status->utime)));
    if (policy) {
        const procfs::SchedPolicy sched = procfs::SchedPolicyOf(*policy);
        Write(*instance, "SchedPolicy", TCIMValue(sched.code));
        if (!sched.otherName.empty())
            Write(*instance, "OtherSchedPolicy", TCIMValue(sched.otherName));
    }
    WriteIfKnown(*instance, "CreationDate", CreationDate(request, statPath, *status));
    if (task.status) {
        if (const std::optional<uid_t> uid = procfs::ParseRealUid(*task.status))
            Write(*instance, "User", TCIMValue(UserOf(request.platform, *uid)));
    }
    WriteKernelView(*status, task.status, *instance);
    instance->Commit(TCIMValueMap());
}

void CollectThreads(const Request& request, ICIMClass& threadClass, const std::string& pid,
                    ProcessFiles& files) {
    for (TaskFiles& task : files.tasks) CollectTask(request, threadClass, pid, task);
}

// ---- the statistics class ---------------------------------------------------

// Which statistics of the process an instance holds: figures since it started.
constexpr char kStatisticsName[] = "lifetime";

std::optional<unsigned long long> KibToBytes(const std::optional<std::uint64_t>& kib) {
    if (!kib || *kib > (~0ULL >> 10)) return std::nullopt;
    return static_cast<unsigned long long>(*kib) << 10;
}

template <class T>
std::optional<unsigned long long> Wide(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return static_cast<unsigned long long>(*value);
}

void WriteStatisticsKeys(const Request& request, const TProcessStatus& status,
                         ICIMInstance& instance) {
    WriteScopingKeys(request, instance);
    Write(instance, "Handle", TCIMValue(std::to_string(status.pid)));
    Write(instance, "ProcessCreationClassName", TCIMValue(kUnixProcessClassName));
    Write(instance, "Name", TCIMValue(kStatisticsName));
}

// A file that was read but says nothing usable costs its properties, named
// at severity 2; a refused one (another user's io) is silent.
void ReportUnusable(const std::string& name, const char* file, const char* what) {
    SendDebugLine(ILogger::kWarning, Line({"No ", what, " in ", FilePath(name, file)}));
}

void CollectStatistics(const Request& request, ICIMClass& statisticsClass, const std::string& name,
                       const TProcessStatus& status, const ProcessFiles& files) {
    const procfs::StatusFigures figures =
        files.status ? procfs::ParseStatusFigures(*files.status) : procfs::StatusFigures{};
    const boost::shared_ptr<ICIMInstance> instance = statisticsClass.CreateInstance(TCIMValueMap());
    if (!instance) NullObject(BOOST_CURRENT_FUNCTION);
    ICIMInstance& out = *instance;
    WriteStatisticsKeys(request, status, out);
    if (request.uptimeTicks && status.utime >= 0 && status.stime >= 0 && status.starttime >= 0) {
        WriteIfKnown(
            out, "CPUTime",
            procfs::CpuPercent(
                static_cast<std::uint64_t>(status.utime) + static_cast<std::uint64_t>(status.stime),
                static_cast<std::uint64_t>(status.starttime), *request.uptimeTicks));
    }
    WriteIfKnown(out, "VirtualText", Wide(figures.vmExe));
    WriteIfKnown(out, "VirtualData", Wide(figures.vmData));
    WriteIfKnown(out, "VirtualStack", Wide(figures.vmStk));
    WriteIfKnown(out, "CpuTimeDeadChildren", Unsigned(status.cutime));
    WriteIfKnown(out, "SystemTimeDeadChildren", Unsigned(status.cstime));
    const std::optional<unsigned long long> resident = KibToBytes(figures.vmRss);
    WriteIfKnown(out, "ResidentSetSize", resident);
    WriteIfKnown(out, "VirtualMemorySize", KibToBytes(figures.vmSize));
    WriteIfKnown(out, "SwappedSize", KibToBytes(figures.vmSwap));
    if (files.statm) {
        if (const std::optional<procfs::StatmPages> pages = procfs::ParseStatm(*files.statm)) {
            Write(out, "SharedResidentSize",
                  TCIMValue(static_cast<unsigned long long>(pages->shared) *
                            static_cast<unsigned long long>(request.pageSize)));
        } else {
            ReportUnusable(name, "statm", "seven page counts");
        }
    }
    Write(out, "MinorPageFaults", TCIMValue(static_cast<unsigned long long>(status.minflt)));
    Write(out, "MajorPageFaults", TCIMValue(static_cast<unsigned long long>(status.majflt)));
    WriteIfKnown(out, "VoluntaryContextSwitches", Wide(figures.voluntarySwitches));
    WriteIfKnown(out, "InvoluntaryContextSwitches", Wide(figures.involuntarySwitches));
    if (files.io) {
        const procfs::IoCounters io = procfs::ParseIo(*files.io);
        WriteIfKnown(out, "ReadBytes", Wide(io.readBytes));
        WriteIfKnown(out, "WriteBytes", Wide(io.writeBytes));
        WriteIfKnown(out, "ReadChars", Wide(io.readChars));
        WriteIfKnown(out, "WriteChars", Wide(io.writeChars));
        WriteIfKnown(out, "ReadCalls", Wide(io.readCalls));
        WriteIfKnown(out, "WriteCalls", Wide(io.writeCalls));
    }
    WriteIfKnown(out, "OpenFileDescriptors", Wide(files.fdCount));
    if (files.limits) {
        const procfs::SoftLimit limit = procfs::ParseOpenFilesLimit(*files.limits);
        if (!limit.found) ReportUnusable(name, "limits", "Max open files line");
        WriteIfKnown(out, "FileDescriptorLimit", Wide(limit.soft));
    }
    if (resident && request.memTotal)
        WriteIfKnown(out, "PercentMemory", procfs::PercentMemory(*resident, *request.memTotal));
    out.Commit(TCIMValueMap());
}

// The status file's two values; a line that is missing costs its property
// and is named at severity 1.
void ParseStatus(const std::string& name, const std::optional<std::string>& status,
                 std::optional<uid_t>& uid, std::optional<std::uint32_t>& threads) {
    if (!status) return;
    uid = procfs::ParseRealUid(*status);
    if (!uid) SendDebugLine(ILogger::kError, Line({"No Uid line in ", FilePath(name, "status")}));
    threads = procfs::ParseThreadCount(*status);
    if (!threads) {
        SendDebugLine(ILogger::kError, Line({"No Threads line in ", FilePath(name, "status")}));
    }
}

// ---- one pass -------------------------------------------------------------

// Process entries are plain decimal numbers; "self", "sys" and the rest are not.
bool IsProcessEntry(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

void CollectProcess(Request& request, ICIMClass& processClass, const std::string& name,
                    const TProcessStatus& status, const std::optional<uid_t>& uid,
                    const std::optional<std::uint32_t>& threads, ProcessFiles& files) {
    const boost::shared_ptr<ICIMInstance> instance = processClass.CreateInstance(TCIMValueMap());
    if (!instance) NullObject(BOOST_CURRENT_FUNCTION);
    WriteKeys(request, status, *instance);
    WriteProcessView(request, name, status, uid, *instance);
    WriteUnixView(request, status, uid, threads, files, *instance);
    instance->Commit(TCIMValueMap());
}

// One process entry into every asked class, in the order asked.
void CollectEntry(Request& request, const Asked& asked, const std::string& name,
                  CapturedFiles captured) {
    std::optional<ProcessFiles> files = ReportFiles(asked, name, std::move(captured));
    if (!files) return;
    std::unique_ptr<TProcessStatus> status;
    std::optional<uid_t> uid;
    std::optional<std::uint32_t> threads;
    if (asked.process || asked.statistics) {
        status = BuildProcessStatus(FilePath(name, "stat"), std::move(files->stat));
        if (!status) return;
        if (asked.process) ParseStatus(name, files->status, uid, threads);
    }
    for (const AskedClass& target : asked.classes) {
        switch (target.kind) {
            case Served::kProcess:
                CollectProcess(request, *target.cimClass, name, *status, uid, threads, *files);
                break;
            case Served::kThread:
                CollectThreads(request, *target.cimClass, name, *files);
                break;
            case Served::kStatistics:
                CollectStatistics(request, *target.cimClass, name, *status, *files);
                break;
        }
    }
}

}  // namespace

namespace {

// What both requests read once, before the first process.
Request ReadRequest(ProcessPlatform& platform, const boost::shared_ptr<ICIMNamespace>& ns,
                    const Asked& asked) {
    Request request{
        platform, ReadKeys(platform, ns), ReadStartup(platform), platform.PageSize(), std::nullopt,
        false,    std::nullopt,           std::nullopt};
    if (asked.statistics) {
        request.memTotal = ReadMemTotal(platform);
        request.uptimeTicks = ReadUptimeTicks(platform);
    }
    return request;
}

// Every entry into the asked classes, in the order given. The files of the
// entries ahead are read on reader threads, a batch at a time, while this
// thread reports, builds and commits each process in order; a request too
// small to fill two batches reads inline.
void CollectEntries(Request& request, const Asked& asked,
                    const std::vector<const std::string*>& entries, bool narrowed) {
    const procfs::ReaderThreads readers(
        entries.size() > 2 * kReadBatch ? procfs::ReaderThreadsWanted() : 1);
    ProcessPlatform& platform = request.platform;
    procfs::ReadAhead<CapturedFiles> ahead(
        entries.size(),
        [&](std::size_t i) { return CaptureFiles(platform, asked, *entries[i], narrowed); },
        readers.Count(), kBatchesPerReader * readers.Count(), kReadBatch);
    for (const std::string* name : entries) CollectEntry(request, asked, *name, ahead.Next());
}

}  // namespace

void CollectUnixProcesses(ProcessPlatform& platform, boost::shared_ptr<ICIMNamespace> ns,
                          std::vector<boost::shared_ptr<ICIMClass>>& classes) {
    const Asked asked = AskedClasses(classes);
    if (asked.classes.empty()) return;
    const ProcessPlatform::DirectoryListing listing = platform.ScanDirectory();
    if (listing.count < 0) {
        SendDebugLine(ILogger::kFatal, "Unable to scan /proc");
        throw THVKException(THVKStatusCode::kDataSourceUnavailable);
    }
    Request request = ReadRequest(platform, ns, asked);
    std::vector<const std::string*> entries;
    for (const std::string& name : listing.names)
        if (IsProcessEntry(name)) entries.push_back(&name);
    CollectEntries(request, asked, entries, false);
}

void CollectUnixProcessesFor(ProcessPlatform& platform, boost::shared_ptr<ICIMNamespace> ns,
                             std::vector<boost::shared_ptr<ICIMClass>>& classes,
                             const std::vector<pid_t>& pids) {
    const Asked asked = AskedClasses(classes);
    if (asked.classes.empty()) return;
    // The order the full request's scan (alphasort) gives, each pid once.
    std::vector<std::string> names;
    for (const pid_t pid : pids)
        if (pid > 0) names.push_back(std::to_string(pid));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return;
    Request request = ReadRequest(platform, ns, asked);
    std::vector<const std::string*> entries;
    for (const std::string& name : names) entries.push_back(&name);
    CollectEntries(request, asked, entries, true);
}

}  // namespace hvk::unixprocess
