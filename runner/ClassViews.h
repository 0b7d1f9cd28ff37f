#pragma once

// How the runner shows each class a plug-in serves, beside the catalog's
// facts: the default table's columns with their short headers (as ps has
// them), the integers that hold a signed value, and the strings that sort as
// numbers. Adding a class is one ClassView entry in kClassViews; a class
// without one gets a table of every property it writes, under full names.

#include <string_view>

#include "catalog/ClassCatalog.h"

namespace hvk::runner {

enum class ECellForm {
    kValue,        // the property as the catalog describes it
    kStateLetter,  // ExecutionState as ps's one letter (kStateLetters)
    kCpuTime,      // property + plus, milliseconds, as H:MM:SS
    // A string array of arguments joined, or, when it has none (a kernel
    // thread, a zombie), the name in `plus` in brackets, as ps shows it.
    kCommandLine,
    kHundredths,  // an integer in hundredths, as 12.34
    kElapsed,     // the time since a datetime, as ps's ELAPSED: [[dd-]hh:]mm:ss
    kClassName,   // the instance's class, by its -c short name where it has one
};

struct TableColumn {
    std::string_view header;
    std::string_view property;
    ECellForm form = ECellForm::kValue;
    std::string_view plus = {};  // kCpuTime: the second addend
};

struct ClassView {
    std::string_view className;
    // The default table, left to right; the last column is the one cut to
    // fit the terminal, so it should be the name or command line.
    FactList<TableColumn> columns;
    // Integer properties that carry the 32-bit pattern of a signed number
    // (nice values): the table shows them signed, every other format as
    // written.
    FactList<std::string_view> signedValues;
    // String properties that hold a process number and sort as numbers.
    FactList<std::string_view> numericText;
};

// ExecutionState values as the letters of ps's S column.
inline constexpr ValueName kStateLetters[] = {
    {2, "S"}, {3, "R"}, {4, "D"}, {8, "T"}, {11, "Z"},
};

namespace view_data {

inline constexpr TableColumn kProcessColumns[] = {
    {"PID", "Handle"},
    {"USER", "User"},
    {"S", "ExecutionState", ECellForm::kStateLetter},
    {"NI", "Priority"},
    {"RSS", "WorkingSetSize"},
    {"TIME", "UserModeTime", ECellForm::kCpuTime, "KernelModeTime"},
    {"START", "CreationDate"},
    {"NAME", "Name"},
};
inline constexpr std::string_view kProcessSigned[] = {"Priority"};
inline constexpr std::string_view kProcessNumericText[] = {"Handle"};

inline constexpr TableColumn kUnixProcessColumns[] = {
    {"PID", "Handle"},
    {"PPID", "ParentProcessID"},
    {"USER", "User"},
    {"S", "KernelState"},
    {"NI", "ProcessNiceValue"},
    {"RSS", "WorkingSetSize"},
    {"TIME", "UserModeTime", ECellForm::kCpuTime, "KernelModeTime"},
    {"START", "CreationDate"},
    {"COMMAND", "Parameters", ECellForm::kCommandLine, "Name"},
};
inline constexpr std::string_view kUnixProcessSigned[] = {"Priority", "ProcessNiceValue"};
inline constexpr std::string_view kUnixProcessNumericText[] = {"Handle", "ParentProcessID"};

// ps -L's columns; S is the kernel's own letter.
inline constexpr TableColumn kUnixThreadColumns[] = {
    {"PID", "ProcessHandle"}, {"TID", "Handle"},
    {"USER", "User"},         {"S", "KernelState"},
    {"NI", "Priority"},       {"TIME", "UserModeTime", ECellForm::kCpuTime, "KernelModeTime"},
    {"NAME", "Name"},
};
inline constexpr std::string_view kUnixThreadSigned[] = {"Priority"};
inline constexpr std::string_view kUnixThreadNumericText[] = {"Handle", "ProcessHandle"};

inline constexpr TableColumn kStatisticsColumns[] = {
    {"PID", "Handle"},
    {"%CPU", "CPUTime"},
    {"%MEM", "PercentMemory", ECellForm::kHundredths},
    {"VSZ", "VirtualMemorySize"},
    {"RSS", "ResidentSetSize"},
    {"SWAP", "SwappedSize"},
    {"MINFLT", "MinorPageFaults"},
    {"MAJFLT", "MajorPageFaults"},
    {"FD", "OpenFileDescriptors"},
    {"READ", "ReadBytes"},
    {"WRITE", "WriteBytes"},
};
inline constexpr std::string_view kStatisticsNumericText[] = {"Handle"};

// uname -r, uptime -s and free's figures (KiB, as free shows them), one
// line; the OS's name last.
inline constexpr TableColumn kOperatingSystemColumns[] = {
    {"HOST", "CSName"},
    {"KERNEL", "Version"},
    {"BOOT", "LastBootUpTime"},
    {"TZ", "CurrentTimeZone"},
    {"USERS", "NumberOfUsers"},
    {"PROCS", "NumberOfProcesses"},
    {"MEM", "TotalVisibleMemorySize"},
    {"FREE", "FreePhysicalMemory"},
    {"SWAP", "TotalSwapSpaceSize"},
    {"NAME", "Name"},
};

inline constexpr TableColumn kComputerSystemColumns[] = {
    {"FORMAT", "NameFormat"},
    {"DEDICATED", "Dedicated"},
    {"NAME", "Name"},
};

}  // namespace view_data

inline constexpr ClassView kClassViews[] = {
    {kProcessClassName, view_data::kProcessColumns, view_data::kProcessSigned,
     view_data::kProcessNumericText},
    {kUnixProcessClassName, view_data::kUnixProcessColumns, view_data::kUnixProcessSigned,
     view_data::kUnixProcessNumericText},
    {kUnixThreadClassName, view_data::kUnixThreadColumns, view_data::kUnixThreadSigned,
     view_data::kUnixThreadNumericText},
    {kUnixProcessStatisticsClassName,
     view_data::kStatisticsColumns,
     {},
     view_data::kStatisticsNumericText},
    {"CIM_OperatingSystem", view_data::kOperatingSystemColumns, {}, {}},
    {"CIM_ComputerSystem", view_data::kComputerSystemColumns, {}, {}},
};

// A ps keyword that -o and -s take: the first of its columns whose
// properties a requested class writes, the classes tried in the order given.
struct PsKeyword {
    std::string_view keyword;
    FactList<TableColumn> columns;  // each headed by ps's own header
};

namespace view_data {

inline constexpr TableColumn kPidColumns[] = {{"PID", "ProcessHandle"}, {"PID", "Handle"}};
inline constexpr TableColumn kPpidColumns[] = {{"PPID", "ParentProcessID"}};
inline constexpr TableColumn kUserColumns[] = {{"USER", "User"}};
// ps's uid is the effective one; ruid the real one.
inline constexpr TableColumn kUidColumns[] = {{"UID", "EffectiveUserID"}};
inline constexpr TableColumn kRuidColumns[] = {{"RUID", "RealUserID"}};
inline constexpr TableColumn kCommColumns[] = {{"COMMAND", "Name"}};
inline constexpr TableColumn kArgsColumns[] = {
    {"COMMAND", "Parameters", ECellForm::kCommandLine, "Name"}};
inline constexpr TableColumn kCmdColumns[] = {
    {"CMD", "Parameters", ECellForm::kCommandLine, "Name"}};
inline constexpr TableColumn kStatColumns[] = {{"STAT", "KernelState"}};
inline constexpr TableColumn kSColumns[] = {{"S", "KernelState"}};
inline constexpr TableColumn kNiColumns[] = {{"NI", "ProcessNiceValue"}, {"NI", "Priority"}};
// ps's RSS is VmRSS; WorkingSetSize is three pages more.
inline constexpr TableColumn kRssColumns[] = {{"RSS", "ResidentSetSize"}};
inline constexpr TableColumn kVszColumns[] = {{"VSZ", "VirtualMemorySize"}};
inline constexpr TableColumn kPcpuColumns[] = {{"%CPU", "CPUTime"}};
inline constexpr TableColumn kCpuColumns[] = {{"CPU", "CPUTime"}};
inline constexpr TableColumn kCColumns[] = {{"C", "CPUTime"}};
inline constexpr TableColumn kPmemColumns[] = {{"%MEM", "PercentMemory", ECellForm::kHundredths}};
inline constexpr TableColumn kTimeColumns[] = {
    {"TIME", "UserModeTime", ECellForm::kCpuTime, "KernelModeTime"}};
inline constexpr TableColumn kEtimeColumns[] = {{"ELAPSED", "CreationDate", ECellForm::kElapsed}};
inline constexpr TableColumn kStartColumns[] = {{"STARTED", "CreationDate"}};
inline constexpr TableColumn kTtyColumns[] = {{"TT", "ProcessTTY"}};
inline constexpr TableColumn kNlwpColumns[] = {{"NLWP", "ThreadCount"}};
inline constexpr TableColumn kWchanColumns[] = {{"WCHAN", "ProcessWaitingForEvent"}};
inline constexpr TableColumn kPgidColumns[] = {{"PGID", "ProcessGroupID"}};
inline constexpr TableColumn kSidColumns[] = {{"SID", "ProcessSessionID"}};

}  // namespace view_data

inline constexpr PsKeyword kPsKeywords[] = {
    {"pid", view_data::kPidColumns},     {"ppid", view_data::kPpidColumns},
    {"user", view_data::kUserColumns},   {"uid", view_data::kUidColumns},
    {"ruid", view_data::kRuidColumns},   {"comm", view_data::kCommColumns},
    {"args", view_data::kArgsColumns},   {"cmd", view_data::kCmdColumns},
    {"stat", view_data::kStatColumns},   {"s", view_data::kSColumns},
    {"ni", view_data::kNiColumns},       {"rss", view_data::kRssColumns},
    {"vsz", view_data::kVszColumns},     {"%cpu", view_data::kPcpuColumns},
    {"pcpu", view_data::kPcpuColumns},   {"cpu", view_data::kCpuColumns},
    {"c", view_data::kCColumns},         {"%mem", view_data::kPmemColumns},
    {"pmem", view_data::kPmemColumns},   {"time", view_data::kTimeColumns},
    {"etime", view_data::kEtimeColumns}, {"lstart", view_data::kStartColumns},
    {"start", view_data::kStartColumns}, {"tty", view_data::kTtyColumns},
    {"nlwp", view_data::kNlwpColumns},   {"wchan", view_data::kWchanColumns},
    {"pgid", view_data::kPgidColumns},   {"sid", view_data::kSidColumns},
};

// The keyword (any case), or null.
constexpr const PsKeyword* FindPsKeyword(std::string_view keyword) noexcept {
    for (const PsKeyword& entry : kPsKeywords) {
        if (CimNameEquals(entry.keyword, keyword)) return &entry;
    }
    return nullptr;
}

// Short names -c takes for the long class names.
struct ClassShortName {
    std::string_view shortName;
    std::string_view className;
};
inline constexpr ClassShortName kClassShortNames[] = {
    {"stats", kUnixProcessStatisticsClassName},
    {"threads", kUnixThreadClassName},
    {"os", "CIM_OperatingSystem"},
    {"cs", "CIM_ComputerSystem"},
};

// The class a -c value names: a short name's class, else the value itself.
constexpr std::string_view ClassNameOf(std::string_view given) noexcept {
    for (const ClassShortName& entry : kClassShortNames) {
        if (CimNameEquals(entry.shortName, given)) return entry.className;
    }
    return given;
}

// The short name of that class, else the class name itself.
constexpr std::string_view ShortClassName(std::string_view className) noexcept {
    for (const ClassShortName& entry : kClassShortNames) {
        if (CimNameEquals(entry.className, className)) return entry.shortName;
    }
    return className;
}

// The view of that class (any case), or null.
constexpr const ClassView* FindClassView(std::string_view className) noexcept {
    for (const ClassView& view : kClassViews) {
        if (CimNameEquals(view.className, className)) return &view;
    }
    return nullptr;
}

// A property name means the same in every class shown, so these ask every view.
constexpr bool IsSignedValue(std::string_view property) noexcept {
    for (const ClassView& view : kClassViews) {
        for (std::string_view name : view.signedValues)
            if (name == property) return true;
    }
    return false;
}

constexpr bool SortsAsNumber(std::string_view property) noexcept {
    for (const ClassView& view : kClassViews) {
        for (std::string_view name : view.numericText)
            if (name == property) return true;
    }
    return false;
}

}  // namespace hvk::runner
