#pragma once

#include <string>

#include "host/Export.h"

namespace NZORHVK20 {

// The version of the plug-in interface that a plug-in is built against.
inline constexpr char fdrPluginInterfaceVersion[] = "1.0";

// Identity and lifecycle of a plug-in object. The host owns the object once
// it is registered and ends it with PrepareForUnload.
class HVK_EXPORT IPluginCallbacks {
public:
    virtual ~IPluginCallbacks();
    virtual int GetType() = 0;
    virtual std::string GetName() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::string GetInterfaceVersion() = 0;
    virtual void PrepareForUnload() = 0;
    virtual void Init() = 0;
    virtual void DeInit() = 0;
};

}  // namespace NZORHVK20
