// Writes the bash completion script to standard output, at build time.
#include <iostream>

#include "runner/BashCompletion.h"

int main() {
    std::cout << hvk::runner::BashCompletionScript() << std::flush;
    return std::cout ? 0 : 1;
}
