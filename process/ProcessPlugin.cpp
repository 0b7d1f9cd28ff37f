#include <exception>
#include <string>

#include "host/Logger.h"
#include "host/RootObject.h"
#include "process/ProcessPluginCallbacks.h"

namespace {

// The object registers itself in its constructor; from then on the host owns
// it, so no pointer is kept here.
void ProcessInit() { (void)new TProcessPluginCallbacks; }

void ReportRegistrationFailure(const char* reason) noexcept {
    try {
        NZORHVK20::TRootObject::GetCoreLogger()->Log(
            NZORHVK20::ILogger::kFatal,
            std::string("Process plug-in registration failed: ") + reason);
    } catch (...) {
        // Nothing may leave a static constructor, not even a failed report.
    }
}

// Runs inside dlopen: an exception escaping here would unwind through the
// dynamic loader with its lock held. The manager then sees a library that
// registered nothing and says so.
__attribute__((constructor)) void LoadProcessPlugin() noexcept {
    try {
        ProcessInit();
    } catch (const std::exception& failure) {
        ReportRegistrationFailure(failure.what());
    } catch (...) {
        ReportRegistrationFailure("unknown exception");
    }
}

}  // namespace
