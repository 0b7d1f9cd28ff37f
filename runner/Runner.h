#pragma once

#include <ostream>
#include <string>

#include "runner/RunnerOptions.h"

namespace hvk::runner {

// One run of hvk-inventory with parsed options: data to out, diagnostics to
// err. Without --plugin it loads every plug-in in pluginDirectory, a path
// relative to the directory of this program. Returns the exit status (0, 1 or 2).
int RunInventory(const RunnerOptions& options, const std::string& pluginDirectory,
                 std::ostream& out, std::ostream& err);

}  // namespace hvk::runner
