#pragma once

#include <ostream>

#include "tools/hvk-inventory/RunnerOptions.h"

// One run of hvk-inventory with parsed options: data to out, diagnostics to
// err. Returns the exit status (0, 1 or 2).
int RunInventory(const RunnerOptions& options, std::ostream& out, std::ostream& err);
