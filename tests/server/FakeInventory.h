#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/CIMValue.h"
#include "server/WbemServer.h"

// Processes with fixed properties, written as the plug-in writes them.
struct FakeProcess {
    std::string handle;
    std::string name;
    unsigned priority = 20;
    unsigned long long workingSetSize = 4194304;
    std::string user = "root";
    bool dated = true;  // false: CreationDate left unwritten
    // ZORQM_UnixProcess's Parameters; none: NULL.
    std::optional<std::vector<std::string>> parameters = std::nullopt;
};

// Instances of the classes named in `served`, none of any other, as the
// runner answers for a class no loaded plug-in serves. ZORQM_Process: the
// fourteen properties in the plug-in's order; CreationDate is
// 2026-12-22 10:11:12.000000 +060. ZORQM_UnixProcess: the same fourteen (its
// own CreationClassName), then ParentProcessID "1", Parameters, ThreadCount 1.
hvk::server::WbemRequestRunner FakeRunner(std::vector<FakeProcess> processes,
                                          std::vector<std::string> served = {"ZORQM_Process"});

// A name with every hazard for XML: controls, invalid UTF-8, quotes, ]]>,
// a carriage return, U+FFFF and markup.
extern const char kHostileName[];

// The classes of a fake inventory with its operating system and computer system.
inline const std::vector<std::string> kFakeSystemServed = {"ZORQM_Process", "CIM_OperatingSystem",
                                                           "CIM_ComputerSystem"};
