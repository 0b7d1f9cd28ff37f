#include <unistd.h>

#include <iostream>

#include "hvk/Version.h"
#include "runner/Runner.h"
#include "runner/RunnerOptions.h"
#include "runner/TextEscape.h"

// The C locale stays in force (no setlocale): the plug-in's scan order and
// every number written must be the same on every machine.
int main(int argc, char* argv[]) {
    namespace runner = hvk::runner;
    runner::RunnerOptions options;
    try {
        options = runner::ParseRunnerOptions(argc, argv);
    } catch (const runner::UsageError& error) {
        std::cerr << "hvk-inventory: " << runner::EscapeTerminalText(error.what()) << "\n"
                  << "Try 'hvk-inventory --help' for more information.\n";
        return 2;
    }
    if (options.help || options.version) {
        std::cout << (options.help ? runner::RunnerHelp() : "hvk-inventory " HVK_VERSION "\n")
                  << std::flush;
        if (std::cout) return 0;
        std::cerr << "hvk-inventory: cannot write standard output\n";
        return 1;
    }
    if (!options.wide) options.terminalWidth = runner::TerminalWidth(STDOUT_FILENO);
    options.outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    return runner::RunInventory(options, HVK_PLUGIN_DIR_FROM_PROGRAM, std::cout, std::cerr);
}
