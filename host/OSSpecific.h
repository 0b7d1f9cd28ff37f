#pragma once

#include <string>

#include "host/Export.h"

namespace NZORHVK20 {

class HVK_EXPORT TOSSpecific {
public:
    // The whole file, byte for byte, NULs included, read until end of file
    // (files under /proc report size 0). Throws THVKException code 5 when the
    // file cannot be opened or read (a directory included); Detail() names
    // the path and the reason.
    static std::string CaptureFile(const std::string& path);

    // PRETTY_NAME of /etc/os-release, else the kernel's name and release;
    // read once per process and then kept.
    static std::string GetOperatingSystemName();
};

}  // namespace NZORHVK20
