#pragma once

#include <string>

namespace hvk::runner {

// The bash completion script of hvk-inventory: its options (from the
// command line's own definition), the output formats, and the classes the
// plug-ins serve with the properties they write (from the class catalog),
// so it never lists a name the program would refuse.
std::string BashCompletionScript();

}  // namespace hvk::runner
