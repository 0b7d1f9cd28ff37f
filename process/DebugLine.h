#pragma once

#include <string>

#include "host/Logger.h"

// One diagnostic line to the host's core logger, fetched anew for every line;
// the text ends at its first NUL (captured files may hold NULs). Behind both
// DebugOutput members and the request's own lines.
void SendDebugLine(NZORHVK20::ILogger::EHVKLogSeverity severity, std::string message);
