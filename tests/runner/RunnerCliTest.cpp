// Runs the built hvk-inventory and compares its standard output, standard
// error and exit status whole. The fixture plug-in (FixturePlugin.cpp) gives
// a fixed instance set; the real plug-in is used where the machine's own
// processes are the point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "host/HVKStatusCode.h"
#include "hvk/Version.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The --list-plugins line of the real plug-ins, aligned as the runner aligns
// them: the Classes column is as wide as the Unix plug-in's three classes.
constexpr char kUnixClasses[] =
    "ZORQM_UnixProcess,ZORQM_UnixThread,ZORQM_UnixProcessStatisticalInformation";
// Pads a Classes cell to the widest list plus the two blanks between columns. kUnixClasses has 74
// characters, so the 7 of "Classes" get 74 - 7 + 2 = 69 blanks and the 13 of ZORQM_Process get 63.
// The subtraction is unsigned: a list of more than 76 characters would wrap round to a huge count,
// so a longer class list must become the new kUnixClasses.
std::string ClassesCell(const std::string& classes) {
    return classes + std::string(sizeof kUnixClasses - 1 - classes.size() + 2, ' ');
}
constexpr char kSystemClasses[] = "CIM_ComputerSystem,CIM_OperatingSystem";


// The HVK_ macros must expand to string literals: the paths here are made by joining adjacent
// literals at compile time.
const std::string kRunner = HVK_BINARY_DIR "/bin/hvk-inventory";
const std::string kFixturePlugin = HVK_TEST_PLUGIN_DIR "/libtoolstest_fixture.so";
const std::string kEmptyPlugin = HVK_TEST_PLUGIN_DIR "/libtoolstest_empty.so";
// ZORQM_UnixProcess from the fake /proc of tests/runner/proc-tree (its README).
const std::string kProcFixturePlugin = HVK_TEST_PLUGIN_DIR "/libtoolstest_procfixture.so";
// An extra environment entry for Run, passed along with kProcFixturePlugin; without it the plug-in
// is not pointed at the fake tree.
const std::pair<std::string, std::string> kProcTree{"HVK_FIXTURE_PROC",
                                                    HVK_SOURCE_DIR "/tests/runner/proc-tree"};
// Second line of standard error after a malformed command line. Failures to load a plug-in and
// classes that nobody serves exit 2 as well, but without this hint.
const std::string kUsageHint = "Try 'hvk-inventory --help' for more information.\n";

using Result = ChildResult;

// The runner prints plug-in paths with links and ".." resolved, so expected paths go through the
// same resolution. fs::canonical throws when the file does not exist, which fails the test before
// anything is compared.
std::string Canonical(const std::string& path) { return fs::canonical(path).string(); }

// Gives each test its own temporary directory and one way to start a program in it. GoogleTest
// builds a new fixture object for every test, so files that one test leaves in dir_ are not seen
// by the next.
class RunnerCli : public ::testing::Test {
protected:
    // Runs program with args in cwd (default: the temporary directory) with extra environment entries.
    Result Run(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& program = kRunner, std::string cwd = {}) {
        // The child starts in dir_ unless told otherwise, so relative file names in args are
        // looked up there. TZ is fixed because tables print local time: the fixture's
        // 20240229235959.999999-300 is expected as 2024-03-01T04:59:59, which is true in UTC only.
        ChildOptions options;
        options.cwd = cwd.empty() ? dir_ : cwd;
        options.env = {{"TZ", "UTC"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result result = RunChild(argv, options);
        // Tests compare only status, out and err, so death by a signal is caught here for all of
        // them. The check is not fatal, and the caller still gets the result.
        EXPECT_EQ(result.signal, 0) << "signal " << result.signal;
        return result;
    }

    // cmake --install writes generated files into the build tree, so two
    // installs of it (tests that ctest runs in parallel) take turns.
    Result InstallBuildTree(const std::string& prefix) {
        // The lock belongs to the open file description. O_CLOEXEC keeps the started cmake from
        // inheriting the descriptor, so the lock ends when this process closes it and not when
        // some leftover child exits.
        const int lock =
            open(HVK_BINARY_DIR "/install-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A lock file that cannot be opened fails the test but not the flow: the install still
        // runs, only without its turn, and flock and close are skipped for the negative
        // descriptor.
        EXPECT_GE(lock, 0) << std::strerror(errno);
        if (lock >= 0) flock(lock, LOCK_EX);
        Result result =
            Run({"--install", HVK_BINARY_DIR, "--prefix", prefix}, {}, HVK_CMAKE_COMMAND);
        // Releases the lock, and so must stay after Run has returned with the finished install.
        if (lock >= 0) close(lock);
        return result;
    }

    // Must be declared before dir_, which is initialised from it; members are initialised in the
    // order of declaration.
    TempDir temp_{"hvk-cli"};
    const std::string dir_ = temp_.Path();
};

// What the fixture plug-in logs at the default level 2.
const std::string kFixtureWarnings =
    "fatal: fatal line\n"
    "error: error \\x1B[2J line\\x0D\n"
    "    second line\tend\n"
    "warning: warning \\xFF line\n";

// Pins the start of the help text, the spelling of every listed option and the line width, but not
// the descriptions, so these can be reworded freely. A new option has to be added to the list by
// hand.
TEST_F(RunnerCli, HelpAndVersion) {
    const Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the very start only, so a result of 0 means "starts
    // with". The same idiom is used for prefixes throughout this file.
    EXPECT_EQ(help.out.rfind("Loads inventory plug-ins and writes the instances they "
                             "commit.\nUsage: hvk-inventory [OPTIONS]\n",
                             0),
              0u);
    for (const char* option : {"  --plugin FILE",
                               "  -c, --class NAME",
                               "  -f, --format table|json|jsonl|mof|csv",
                               "  -o, --properties LIST",
                               "  -p, --pid N[,N]",
                               "  -u, --user NAME[,NAME]",
                               "  --name GLOB",
                               "  -s, --sort [-]KEY[,...]",
                               "  --no-header",
                               "  -w, --wide",
                               "  --bytes",
                               "  -v, --verbose",
                               "  --log-level 0-4",
                               "  --log-file FILE",
                               "  --serve [HOST:]PORT|systemd",
                               "  --tls-cert FILE",
                               "  --tls-key FILE",
                               "  --auth-file FILE",
                               "  --max-connections N",
                               "  --access-log FILE",
                               "  --metrics grouped|per-process",
                               "  --list-plugins",
                               "  -h, --help",
                               "  -V, --version"}) {
        // The newline in front ties the option to the start of a line; a mention inside another
        // option's description does not count. The index found is that of the newline, hence the 1
        // added below.
        const std::size_t at = help.out.find(std::string("\n") + option);
        ASSERT_NE(at, std::string::npos) << option;
        // Looks at the character right behind the option: a blank or a line end is accepted,
        // anything else means the real spelling is longer. With "  --name GLOB" listed, a help
        // line saying "  --name GLOBS" would fail here.
        EXPECT_NE(std::string(" \n").find(help.out[at + 1 + std::strlen(option)]),
                  std::string::npos)
            << option;
    }
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(Run({"-h"}).out, help.out);
    for (const char* flag : {"--version", "-V"}) {
        const Result version = Run({flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "hvk-inventory " HVK_VERSION "\n");
    }
}

// Both JSON formats must carry the same objects, one a line: json wraps them in brackets with
// commas between, jsonl leaves them bare. The order is that of the --plugin options, and a plug-in
// that declares no classes gets an empty array, not a missing key.
TEST_F(RunnerCli, ListPluginsAsJson) {
    const std::string fixture = Canonical(kFixturePlugin);
    const std::string file = Canonical(HVK_PLUGIN_BUILD_DIR "/libprocess.pi.so");
    // The path is pasted in as it is, so the expectation holds only for a build directory whose
    // name has no character that JSON escapes.
    const std::string process = R"({"name":"Process","version":"1.10","interface":"1.0","type":0,)"
                                R"("classes":["ZORQM_Process"],"file":")" +
                                file + "\"}";
    const std::string other = R"({"name":"Fixture","version":"0.3","interface":"1.0","type":5,)"
                              R"("classes":[],"file":")" +
                              fixture + "\"}";
    const std::vector<std::string> plugins{"--list-plugins", "--plugin", file, "--plugin", fixture};
    for (const auto& [format, out] :
         {std::pair<std::string, std::string>{"json", "[\n" + process + ",\n" + other + "\n]\n"},
          {"jsonl", process + "\n" + other + "\n"}}) {
        // A fresh copy for each format, so that the second run does not carry the -f of the first.
        std::vector<std::string> args = plugins;
        args.insert(args.end(), {"-f", format});
        const Result result = Run(args);
        EXPECT_EQ(result.status, 0) << format;
        EXPECT_EQ(result.out, out) << format;
    }
}

TEST_F(RunnerCli, ListPluginsFindsTheRealPluginsOnceWhateverTheyAreCalled) {
    const std::string file = Canonical(HVK_PLUGIN_BUILD_DIR "/libprocess.pi.so");
    const std::string unixFile = Canonical(HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so");
    const std::string systemFile = Canonical(HVK_PLUGIN_BUILD_DIR "/libsystem.pi.so");
    // Without --plugin the runner looks for plug-ins itself; the rows come sorted by name, not in
    // the order of the build or the directory.
    const Result discovered = Run({"--list-plugins"});
    EXPECT_EQ(discovered.status, 0);
    // The 69 and 63 blanks are what ClassesCell would give for "Classes" and "ZORQM_Process": the
    // column is 74 wide with two blanks behind it.
    EXPECT_EQ(discovered.out,
              "Name         Version  Interface  Type  Classes" + std::string(69, ' ') +
                  "File\n"
                  "Process      1.10     1.0        0     ZORQM_Process" +
                  std::string(63, ' ') + file +
                  "\n"
                  "System       1.0      1.0        0     " +
                  ClassesCell(kSystemClasses) + systemFile +
                  "\n"
                  "UnixProcess  1.0      1.0        0     "
                  "ZORQM_UnixProcess,ZORQM_UnixThread,ZORQM_UnixProcessStatisticalInformation  " +
                  unixFile + "\n");
    EXPECT_EQ(discovered.err, "");
    // Two names of one file: loaded once (a second load of the library would fail).
    const Result twice =
        Run({"--list-plugins", "--plugin", file, "--plugin",
             HVK_PLUGIN_BUILD_DIR "/../plugins/libprocess.pi.so", "--plugin", kFixturePlugin});
    EXPECT_EQ(twice.status, 0);
    // Naming plug-ins replaces discovery, so System and UnixProcess are gone and the columns
    // shrink to the widest cell left. The rows follow the command line here, Process before
    // Fixture, and "-" stands for an empty class list.
    EXPECT_EQ(twice.out,
              "Name     Version  Interface  Type  Classes        File\n"
              "Process  1.10     1.0        0     ZORQM_Process  " +
                  file +
                  "\n"
                  "Fixture  0.3      1.0        5     -              " +
                  Canonical(kFixturePlugin) + "\n");
    EXPECT_EQ(twice.err, "");
}

// Each class goes to the plug-in the catalog names for it; one that no
// loaded plug-in serves is a usage error before anything runs.
TEST_F(RunnerCli, EachClassGoesToItsPlugin) {
    const std::string processPlugin = HVK_PLUGIN_BUILD_DIR "/libprocess.pi.so";
    // This test process is a good subject: it surely lives as long as the run does, and its pid
    // and its parent's pid are known without asking the runner.
    const std::string self = std::to_string(getpid());
    // The class is asked for in lower case; the output must show the catalog's spelling.
    Result result = Run({"--class", "zorqm_unixprocess", "--format", "jsonl", "--pid", self,
                         "--properties", "Handle,ParentProcessID"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Handle and ParentProcessID are strings in the class, so the numbers are expected in quotes.
    EXPECT_EQ(result.out, R"({"class":"ZORQM_UnixProcess","properties":{"Handle":")" + self +
                              R"(","ParentProcessID":")" + std::to_string(getppid()) + "\"}}\n");
    // Both classes in one run, in the order asked for.
    result = Run({"--class", "ZORQM_UnixProcess", "--class", "ZORQM_Process", "--format", "jsonl",
                  "--pid", self, "--properties", "Handle"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The UnixProcess line comes first because it was asked for first, although its plug-in sorts
    // after Process in the listing.
    EXPECT_EQ(result.out, R"({"class":"ZORQM_UnixProcess","properties":{"Handle":")" + self +
                              "\"}}\n" + R"({"class":"ZORQM_Process","properties":{"Handle":")" +
                              self + "\"}}\n");
    // The fixture, which the catalog does not know and which answers
    // ZORQM_Process too, is not asked beside the class's own plug-in.
    result = Run({"--plugin", processPlugin, "--plugin", kFixturePlugin, "--class", "ZORQM_Process",
                  "--format", "jsonl", "--pid", "1", "--properties", "Handle"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Exactly one line: the fixture also has an instance with Handle 1, so asking it too would
    // print the process twice.
    EXPECT_EQ(result.out, "{\"class\":\"ZORQM_Process\",\"properties\":{\"Handle\":\"1\"}}\n");
    // The second sign that the fixture was left alone: at the default log level a request to it
    // puts the lines of kFixtureWarnings on standard error.
    EXPECT_EQ(result.err, "");

    // Only the process plug-in is loaded, as naming one switches discovery off, so a class that
    // the full set serves is refused here and the message lists just what is left.
    result = Run({"--plugin", processPlugin, "--class", "ZORQM_UnixProcess"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "hvk-inventory: no plug-in serves class ZORQM_UnixProcess; served: ZORQM_Process\n");
    result = Run({"--class", "CIM_Nothing"});
    EXPECT_EQ(result.status, 2);
    // The served classes are listed with the two CIM classes last, while --list-plugins puts the
    // System plug-in between the other two. The two orders are independent; do not derive one from
    // the other.
    EXPECT_EQ(result.err,
              "hvk-inventory: no plug-in serves class CIM_Nothing; served: ZORQM_Process, "
              "ZORQM_UnixProcess, ZORQM_UnixThread, ZORQM_UnixProcessStatisticalInformation, "
              "CIM_ComputerSystem, CIM_OperatingSystem\n");
}

TEST_F(RunnerCli, UsageErrorsExitTwoWithOneLineAndAHint) {
    // One command line and the middle of its message; the program name in front and the hint
    // behind are added in the loop. In the --sort cases the leading "-" asks for descending order
    // and is not part of the name, so "-usr" is reported as 'usr'. The last case has an escape
    // character in the value, which must come back as the visible text \x1B and not reach the
    // terminal.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--frob"}, "The following argument was not expected: --frob"},
        {{"--formt", "csv"},
         "The following arguments were not expected: csv --formt (did you mean --format?)"},
        {{"--no-headers"},
         "The following argument was not expected: --no-headers (did you mean --no-header?)"},
        {{"--log-level", "9"}, "--log-level: Value 9 not in range 0 to 4"},
        {{"--log-level"}, "--log-level: 1 required 0-4 missing"},
        {{"--format", "yaml"}, "--format: yaml not in {table,json,jsonl,mof,csv}"},
        {{"-p", "1,x"}, "--pid: not a process number: x"},
        {{"--user", "root,"}, "--user: empty name"},
        {{"--sort", "-Sise"},
         "--sort: unknown property 'Sise'; valid names: CSCreationClassName, CSName, "
         "OSCreationClassName, OSName, CreationClassName, Handle, Name, Priority, CreationDate, "
         "KernelModeTime, UserModeTime, WorkingSetSize, ExecutionState, User"},
        {{"-s", "-usr"},
         "--sort: unknown property 'usr' (did you mean 'User'?); valid names: "
         "CSCreationClassName, CSName, OSCreationClassName, OSName, CreationClassName, Handle, "
         "Name, Priority, CreationDate, KernelModeTime, UserModeTime, WorkingSetSize, "
         "ExecutionState, User"},
        {{"--properties", "Handle,Colour"},
         "--properties: unknown property 'Colour'; valid names: CSCreationClassName, CSName, "
         "OSCreationClassName, "
         "OSName, CreationClassName, Handle, Name, Priority, CreationDate, KernelModeTime, "
         "UserModeTime, "
         "WorkingSetSize, ExecutionState, User"},
        {{"--pid", "x\x1b"}, "--pid: not a process number: x\\x1B"},
    };
    // Each case must leave standard output empty, so that a script reading it never takes an error
    // for data.
    for (const Case& c : cases) {
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 2) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
        EXPECT_EQ(result.err, "hvk-inventory: " + c.error + "\n" + kUsageHint) << c.args[0];
    }
}

TEST_F(RunnerCli, AnUnusableServerAddressIsAUsageError) {
    // The argument has no colon and is no port number. Only the start and the end of the message
    // are pinned, so the wording of the reason in between may change.
    const Result result = Run({"--serve", "no-port-here"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "hvk-inventory: --serve no-port-here";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    // Fatal on purpose: with a shorter text the subtraction in the next check would wrap round and
    // substr would throw.
    ASSERT_GT(result.err.size(), kUsageHint.size());
    EXPECT_EQ(result.err.substr(result.err.size() - kUsageHint.size()), kUsageHint);
    // Two line ends are the message line and the hint, which rules out a reason that spreads over
    // several lines.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
}

TEST_F(RunnerCli, ABadPluginFileExitsTwoNamingTheFileAndLoadsNothing) {
    const std::string text = dir_ + "/notalib.pi.so";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the runner starts.
    std::ofstream(text) << std::string(200, 'x') << "\n";
    const std::string missing = dir_ + "/missing.pi.so";
    const std::string empty = Canonical(kEmptyPlugin);

    // A missing file is reported with the system's own error text, and without the usage hint: the
    // command line was well formed.
    Result result = Run({"--plugin", missing});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "hvk-inventory: cannot load plug-in " + missing + ": No such file or directory\n");

    // This file is a real library that loads, so the refusal comes from its registering nothing
    // and not from the loader.
    result = Run({"--plugin", empty});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "hvk-inventory: cannot load plug-in " + empty + ": registers no plug-in\n");

    // Not a library: the loader's own reason follows the file's name.
    const std::string log = dir_ + "/log.jsonl";
    // The bad file is given by a relative name, found because Run starts the child in dir_, but
    // the message is expected with the full path. The good plug-in stands first so that there is
    // something to undo when the second fails.
    result = Run({"--plugin", kFixturePlugin, "--plugin", "notalib.pi.so", "--log-file", log});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "hvk-inventory: cannot load plug-in " + text + ": ";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    // Beyond the prefix there must be more than the closing newline, that is at least one
    // character of reason. The text itself is the loader's and differs between systems, so it is
    // not compared.
    EXPECT_GT(result.err.size(), prefix.size() + 1) << "the loader's reason";
    // The first newline is also the last character: the message is a single line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // The plug-in loaded before the bad one was unloaded again.
    EXPECT_EQ(ReadFile(log), "{\"severity\":3,\"message\":\"fixture unloaded\"}\n");
}

// Every file the operator names is refused at once when it is no regular
// file, before anything is served: a FIFO would block its opening or reading
// forever, an endless device fill memory or take the lines.
TEST_F(RunnerCli, OperatorFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string fifo = dir_ + "/fifo";
    // Nobody opens the other end of this FIFO, so a plain open or read of it would wait without
    // end. Fatal, because the cases below would otherwise test a missing file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string cert = dir_ + "/cert.pem";  // read before it is parsed
    // The braces matter: std::ofstream(cert); with parentheses would declare a new variable named
    // cert instead of creating the file. The file stays empty, which is enough as it only has to
    // be a regular one.
    std::ofstream{cert};
    // Port 0 lets the system choose a free one, so tests running in parallel cannot collide over
    // it.
    const std::vector<std::string> serve{"--plugin", kFixturePlugin, "--serve", "127.0.0.1:0"};
    // One option that takes a file, with the start of its error message. The server options need
    // the serve arguments in front, since they mean something only together with --serve.
    struct Option {
        const char* name;
        std::vector<std::string> before;  // what the option needs beside it
        const char* message;              // before the file name
    } options[] = {
        {"--plugin", {}, "cannot load plug-in "},
        {"--log-file", {"--plugin", kFixturePlugin}, "cannot open log file "},
        {"--auth-file", serve, "cannot read the authentication file "},
        {"--access-log", serve, "cannot open the access log "},
        {"--tls-cert", serve, "cannot read the TLS certificate "},
        {"--tls-key", serve, "cannot read the TLS key "},
    };
    // A bad file and the reason expected for it. The directory has a wording of its own; the FIFO
    // and the device share the other.
    struct File {
        std::string path;
        const char* reason;
    } files[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir_, "Is a directory"},
    };
    // Every option meets every file: 6 options by 3 files make 18 runs.
    for (const Option& option : options) {
        for (const File& file : files) {
            // Run is not used here because it has no way to set a time limit.
            std::vector<std::string> argv{kRunner};
            argv.insert(argv.end(), option.before.begin(), option.before.end());
            argv.insert(argv.end(), {option.name, file.path});
            // The other half of the pair, a regular file.
            if (option.name == std::string("--tls-cert"))
                argv.insert(argv.end(), {"--tls-key", cert});
            // The std::string in the comparison is needed: option.name is a const char*, and ==
            // between two of those compares addresses, not text.
            if (option.name == std::string("--tls-key"))
                argv.insert(argv.end(), {"--tls-cert", cert});
            ChildOptions child;
            child.cwd = dir_;
            // Turns a runner that blocks on the FIFO or keeps reading the device into a failed
            // check instead of a test that never ends.
            child.timeLimit = std::chrono::seconds(20);
            const Result result = RunChild(argv, child);
            const std::string what = std::string(option.name) + " " + file.path;
            // Checked apart from the status so that a hang is reported as one and is not mistaken
            // for a wrong exit code.
            EXPECT_FALSE(result.timedOut) << what;
            EXPECT_EQ(result.status, 2) << what;
            EXPECT_EQ(result.out, "") << what;
            EXPECT_EQ(result.err, "hvk-inventory: " + std::string(option.message) + file.path +
                                      ": " + file.reason + "\n")
                << what;
        }
    }
}

// The standard streams and /dev/null are taken by name, whatever they are:
// here standard output is a pipe, and the log lines go into it.
TEST_F(RunnerCli, LogFileMayBeStandardOutputOrDevNull) {
    Result result = Run({"--plugin", kFixturePlugin, "--log-level", "0", "--format", "jsonl",
                         "--properties", "Handle", "--log-file", "/dev/stdout"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Only searched for, not compared whole: log lines and instances share one stream here, and
    // how they interleave is not part of the contract.
    EXPECT_NE(result.out.find("{\"severity\":0,\"message\":\"fatal line\"}\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("{\"class\":\"ZORQM_Process\""), std::string::npos) << result.out;
    result = Run({"--plugin", kFixturePlugin, "--log-level", "0", "--format", "jsonl",
                  "--properties", "Handle", "--log-file", "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The log file does not take the place of standard error: the fatal line still appears there
    // once the log goes to /dev/null.
    EXPECT_EQ(result.err, "fatal: fatal line\n");
}

// Short headers and compact cells, ordered by Handle; a pipe is never cut,
// whatever COLUMNS says.
TEST_F(RunnerCli, TableIsTheDefaultFormat) {
    // At 20 columns each row would have to be cut if COLUMNS counted, so the full rows below prove
    // that it is ignored for a pipe.
    const Result result = Run({"--plugin", kFixturePlugin}, {{"COLUMNS", "20"}});
    EXPECT_EQ(result.status, 0);
    // Handles sort as numbers, 42 before 1234. An empty user is drawn as two quotes and a missing
    // value as "-", so neither leaves a hole that would shift the fields behind it. The start of
    // pid 1 is stored as 08:30:15 at 60 minutes east of UTC and is shown as 07:30:15.
    EXPECT_EQ(result.out,
              " PID USER     S NI     RSS      TIME START               NAME\n"
              "   1 root     S 20  3.9MiB   1:02:04 2026-12-22T07:30:15 init\n"
              "  42 www-data Z -5 12.0KiB   0:00:00 2026-12-22T07:00:00 my daemon\n"
              "1234 \"\"       T  -       - 100:00:00 2024-03-01T04:59:59 kworker/0:1\n");
    EXPECT_EQ(result.err, kFixtureWarnings);
}

// The tree of the fake /proc, as ps --forest draws it; sizes are left out,
// as they follow the machine's page size.
TEST_F(RunnerCli, TreeDrawsChildrenUnderTheirParentsInPidOrder) {
    const std::string columns = "pid,ppid,user,stat,ni,time,args";
    // Belongs to the first case only. Column widths follow the rows that are listed, so the other
    // cases spell out headers of their own: once the kernel thread with nice -20 is filtered away,
    // the NI column gets narrower.
    const std::string header = "PID PPID USER   STAT  NI    TIME COMMAND\n";
    // A case that leaves out status and err expects success and silence. In the drawings "^" marks
    // a process that matched no filter and is kept only to connect a match to its root. In the
    // last case two names match and "none" does not: the tree is still drawn, but the run reports
    // the name and exits 1.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status = 0;
        std::string err = {};
    } cases[] = {
        {{"--tree"},
         header + "  1    0 root   S      0 0:00:02 /sbin/init splash\n"
                  " 10    1 root   S      0 0:00:00  \\_ \"sshd: /usr/sbin/sshd -D [listener]\"\n"
                  " 11   10 424242 S      0 0:00:00  |   \\_ -bash\n"
                  " 12   11 424242 T      0 0:00:00  |       \\_ vi \"\\x1B[31mred "
                  "\\xE2\\x80\\xAE.txt\"\n"
                  " 13   11 424242 S      5 0:00:00  |       \\_ sleep 600\n"
                  " 20    1 root   S      0 0:00:00  \\_ /usr/sbin/cron -f\n"
                  "  2    0 root   S      0 0:00:00 [kthreadd]\n"
                  "  3    2 root   I    -20 0:00:00  \\_ [kworker/0:0]\n"
                  "500  499 424242 Z      0 0:00:00 [orphan]\n"  // its parent is not listed
                  "600  601 root   S      0 0:00:00 loop-a\n"    // a loop no root reaches
                  "601  600 root   S      0 0:00:00  \\_ loop-b\n"},
        // The ancestors of the matches are kept, marked; the zombie has none.
        {{"--forest", "-u", "424242", "-c", "ZORQM_UnixProcess"},
         "PID PPID USER   STAT NI    TIME COMMAND\n"
         "  1    0 root   S     0 0:00:02 ^ /sbin/init splash\n"
         " 10    1 root   S     0 0:00:00  \\_ ^ \"sshd: /usr/sbin/sshd -D [listener]\"\n"
         " 11   10 424242 S     0 0:00:00      \\_ -bash\n"
         " 12   11 424242 T     0 0:00:00          \\_ vi \"\\x1B[31mred \\xE2\\x80\\xAE.txt\"\n"
         " 13   11 424242 S     5 0:00:00          \\_ sleep 600\n"
         "500  499 424242 Z     0 0:00:00 [orphan]\n"},
        {{"--tree", "--name", "kworker*", "--name", "loop-b", "--name", "none"},
         "PID PPID USER STAT  NI    TIME COMMAND\n"
         "  2    0 root S      0 0:00:00 ^ [kthreadd]\n"
         "  3    2 root I    -20 0:00:00  \\_ [kworker/0:0]\n"
         "600  601 root S      0 0:00:00 ^ loop-a\n"
         "601  600 root S      0 0:00:00  \\_ loop-b\n",
         1,
         "hvk-inventory: no process whose name matches 'none'\n"},
    };
    // The shared columns come first and the options of the case behind them; kProcTree must be
    // handed to every run, or the drawing would not be of the fake tree.
    for (Case& c : cases) {
        std::vector<std::string> args{"--plugin", kProcFixturePlugin, "-o", columns};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        const Result result = Run(args, {kProcTree});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(RunnerCli, TreeIsATableOfTheUnixProcessClassWithoutSort) {
    // Options that contradict --tree, each with the message between the program name and the hint.
    // A class given through its short name, stats, is refused with the same words as --threads.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--tree", "-f", "json"}, "--tree draws a table; it takes no --format but table"},
        {{"--tree", "--sort", "pid"}, "--sort excludes --tree"},
        {{"--tree", "--threads"},
         "--tree draws ZORQM_UnixProcess only; leave out --class and --threads"},
        {{"--tree", "-c", "stats"},
         "--tree draws ZORQM_UnixProcess only; leave out --class and --threads"},
    };
    // The refusal comes as a usage error with nothing drawn, so no plug-in has to be named for
    // these runs.
    for (const auto& c : cases) {
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "") << c.error;
        EXPECT_EQ(result.err, "hvk-inventory: " + c.error + "\n" + kUsageHint);
    }
}

// ps keywords are columns of the class that has them, under ps's headers;
// -u takes a uid. The fake /proc's uid 424242 is in no user database.
TEST_F(RunnerCli, PsKeywordsAndUidsOnTheFakeProc) {
    // Keywords change the headers of a table but not the names in JSON: there pid becomes Handle,
    // args becomes Parameters, etime becomes CreationDate, and time becomes the two properties it
    // is summed from. "-s -S,pid" sorts by state backwards, giving Z, T, S, I. With "-s -time" pid
    // 1 leads with 2 seconds, and the others, all at 0:00:00, stay in the order in which they were
    // scanned.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-p", "11", "-o",
          "pid,ppid,user,uid,ruid,comm,args,cmd,stat,s,ni,time,lstart,tty,nlwp,wchan,pgid,sid"},
         "PID PPID USER      UID   RUID COMMAND COMMAND CMD   STAT S NI    TIME STARTED            "
         " TT NLWP WCHAN   PGID SID\n"
         " 11   10 424242 424242 424242 bash    -bash   -bash S    S  0 0:00:00 2023-11-14T22:14:50"
         " -     1 do_wait   11  11\n"},
        // user + kernel time, the largest first; ties keep the scan order.
        {{"-o", "pid,time", "-s", "-time", "-p", "1,2,3,10,12,20"},
         "PID    TIME\n  1 0:00:02\n 10 0:00:00\n  3 0:00:00\n 20 0:00:00\n 12 0:00:00\n"
         "  2 0:00:00\n"},
        {{"-o", "pid,s", "-s", "-S,pid", "-p", "1,3,12,500"},
         "PID S\n500 Z\n 12 T\n  1 S\n  3 I\n"},
        {{"-o", "pid,ruid", "-u", "0", "--name", "*sh*"}, "PID RUID\n 10    0\n"},
        {{"-o", "pid,user", "-u", "424242", "--name", "b*"}, "PID USER\n 11 424242\n"},
        {{"-f", "jsonl", "-o", "pid,time,etime,args", "-p", "3"},
         R"({"class":"ZORQM_UnixProcess","properties":{"Handle":"3","UserModeTime":0,)"
         R"("KernelModeTime":50,"CreationDate":"20231114221320.000000+000","Parameters":[]}})"
         "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--plugin", kProcFixturePlugin, "-c", "ZORQM_UnixProcess"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case starts with an option and its value, so the second word exists and tells the
        // cases apart.
        SCOPED_TRACE(c.args[1]);
        const Result result = Run(args, {kProcTree});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        // Every filter value in these cases matches something, so there is nothing to report.
        EXPECT_EQ(result.err, "");
    }
    // A class without RealUserID: the uid's name, or the number itself.
    const Result result = Run(
        {"--plugin", kFixturePlugin, "--log-level", "0", "-f", "jsonl", "-o", "pid", "-u", "0"});
    EXPECT_EQ(result.status, 0) << result.err;
    // ZORQM_Process has no user number to compare, so uid 0 is turned into its name first, and
    // root then matches the User of pid 1.
    EXPECT_EQ(result.out, "{\"class\":\"ZORQM_Process\",\"properties\":{\"Handle\":\"1\"}}\n");
}

// Each new option on the fixture set, whole output and status.
TEST_F(RunnerCli, OrderFiltersAndCsvOnTheFixture) {
    // The three fixture processes as they look with Handle and Name only. Most cases differ just
    // in which of these lines appear and in what order.
    const std::string j1 = R"({"class":"ZORQM_Process","properties":{"Handle":"1","Name":"init"}})"
                           "\n";
    const std::string j42 =
        R"({"class":"ZORQM_Process","properties":{"Handle":"42","Name":"my daemon"}})"
        "\n";
    const std::string j1234 =
        R"({"class":"ZORQM_Process","properties":{"Handle":"1234","Name":"kworker/0:1"}})"
        "\n";
    // The cases also pin spellings: "-s-Key", "-s=-Key" and "--sort=-Key" all take an attached
    // value that starts with "-", 0001 means pid 1, and a pid given twice is written once. Filters
    // of different kinds combine: with -p 7 matching nothing, root and '*daemon' are reported too,
    // although the set has a process of root and one named "my daemon".
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status = 0;
        std::string err = {};
    } cases[] = {
        {{"-f", "jsonl", "-o", "handle, name"}, j1 + j42 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "--sort", "-Name"}, j42 + j1234 + j1},
        {{"-f", "jsonl", "-o", "Handle,Name", "-s", "KernelModeTime"}, j42 + j1 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "-s-WorkingSetSize"}, j1 + j42 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "-s=-Name"}, j42 + j1234 + j1},
        {{"-f", "jsonl", "-o", "Handle,Name", "--sort=-WorkingSetSize,Handle"}, j1 + j42 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "-p", "1234,0001"}, j1 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "-p", "42", "-p", "1,42"}, j1 + j42},
        {{"-f", "jsonl", "-o", "Handle,Name", "-u", "www-data,root"}, j1 + j42},
        {{"-f", "jsonl", "-o", "Handle,Name", "--name", "*:*", "--name", "i?it"}, j1 + j1234},
        {{"-f", "jsonl", "-o", "Handle,Name", "--name", "*daemon", "-u", "root", "-p", "7"},
         "",
         1,
         "hvk-inventory: no process with pid 7\nhvk-inventory: no process of user root\n"
         "hvk-inventory: no process whose name matches '*daemon'\n"},
        {{"-f", "jsonl", "-o", "Handle,Name", "-u", "nobody,root"},
         j1,
         1,
         "hvk-inventory: no process of user nobody\n"},
        {{"-f", "csv", "-o", "Name,Handle,User,CreationDate", "-s", "CreationDate"},
         "Name,Handle,User,CreationDate\r\n"
         "kworker/0:1,1234,\"\",20240229235959.999999-300\r\n"
         "my daemon,42,www-data,20261222070000.000000+000\r\n"
         "init,1,root,20261222083015.250000+060\r\n"},
        {{"-f", "csv", "--no-header", "-o", "Handle,Priority"},
         "1,20\r\n42,4294967291\r\n1234,\r\n"},
        {{"--no-header", "-o", "Handle,ExecutionState,Priority,Name"},
         "   1 Ready   20 init\n"
         "  42 Hung    -5 my daemon\n"
         "1234 Stopped  - kworker/0:1\n"},
        {{"-o", "CreationDate,UserModeTime,WorkingSetSize", "-s", "-UserModeTime"},
         "CreationDate        UserModeTime WorkingSetSize\n"
         "2026-12-22T07:30:15  1:02:03.004         3.9MiB\n"
         "2026-12-22T07:00:00  0:00:00.999        12.0KiB\n"
         "2024-03-01T04:59:59  0:00:00.005              -\n"},
        {{"-f", "mof", "-o", "Handle", "-s", "-handle", "-p", "1,42"},
         "instance of ZORQM_Process\n{\n    Handle = \"42\";\n};\n\n"
         "instance of ZORQM_Process\n{\n    Handle = \"1\";\n};\n"},
    };
    // Some values here look odd but are meant. Priority 4294967291 in the CSV is 2^32 - 5, the
    // stored unsigned form of the -5 that the table shows. CSV lines end in CR LF, an empty user
    // is written as two quotes, and a missing value leaves the field empty. By WorkingSetSize
    // descending, pid 1234, which has no value, comes last.
    for (const Case& c : cases) {
        std::vector<std::string> args{"--plugin", kFixturePlugin, "--log-level", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace;
        // The whole command line becomes the trace, as many cases share their first and last
        // words.
        for (const std::string& arg : c.args) trace += arg + " ";
        SCOPED_TRACE(trace);
        const Result result = Run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        // At log level 0 the fixture's fatal line is still shown, and it comes before the runner's
        // own messages.
        EXPECT_EQ(result.err, "fatal: fatal line\n" + c.err);
    }
}

TEST_F(RunnerCli, LogFileGetsEverySeverityWhateverTheLogLevel) {
    const std::string log = dir_ + "/log.jsonl";
    // Standard error is held at level 0 while the file must still receive all severities, so the
    // two outputs are filtered separately.
    const Result result = Run(
        {"--plugin", kFixturePlugin, "--log-level", "0", "--log-file", log, "--format", "jsonl"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "fatal: fatal line\n");
    const std::string lines = ReadFile(log);
    // Each message has to stay one JSON line, so line ends and the escape character inside it are
    // escaped. The byte FF is no valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD;
    // otherwise the line could not be parsed. Dropping the plug-in comes last and is logged as
    // well.
    EXPECT_EQ(lines,
              "{\"severity\":0,\"message\":\"fatal line\"}\n"
              "{\"severity\":1,\"message\":\"error \\u001b[2J line\\r\\nsecond line\\tend\\n\"}\n"
              "{\"severity\":2,\"message\":\"warning \xEF\xBF\xBD line\"}\n"
              "{\"severity\":3,\"message\":\"info \\\"quoted\\\" line\"}\n"
              "{\"severity\":4,\"message\":\"debug line\"}\n"
              "{\"severity\":3,\"message\":\"fixture unloaded\"}\n");
    std::istringstream in(lines);
    int severity = 0;
    for (std::string line; std::getline(in, line);) {
        // parse throws on a line that is not valid JSON, which fails the test.
        const auto object = nlohmann::json::parse(line);
        EXPECT_EQ(object.size(), 2u);
        // The first five lines carry severities 0 to 4 in order. After them severity is 5, so the
        // sixth line, the unloading with severity 3, is parsed but not compared with the counter.
        if (severity <= 4) {
            EXPECT_EQ(object["severity"].get<int>(), severity++);
        }
    }
}

// -v raises the level one step each time; --log-level is the start.
TEST_F(RunnerCli, VerboseRaisesTheLevel) {
    const std::string info = "info: info \"quoted\" line\n";
    // Logged when the plug-in is unloaded, so it stands behind the debug line although it is less
    // severe.
    const std::string unloaded = "info: fixture unloaded\n";
    // Starting from the default 2, one -v gives 3 and two give 4; a third changes nothing, as 4 is
    // the highest level. From --log-level 0 a single step gives 1, which adds the error lines but
    // not the warning.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-v"}, kFixtureWarnings + info + unloaded},
        {{"-vv"}, kFixtureWarnings + info + "debug: debug line\n" + unloaded},
        {{"-v", "-v", "-v"}, kFixtureWarnings + info + "debug: debug line\n" + unloaded},
        {{"--log-level", "0", "--verbose"},
         "fatal: fatal line\nerror: error \\x1B[2J line\\x0D\n"
         "    second line\tend\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--plugin", kFixturePlugin, "-f", "jsonl", "-o", "Handle"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = Run(args);
        EXPECT_EQ(result.status, 0) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
    }
}

// At level 3 a real request shows its start, count and completion lines,
// not a line per process (a fault may come between them).
TEST_F(RunnerCli, LevelThreeShowsTheRequestNotEachProcess) {
    // No --plugin, so this runs the real process plug-in. The request is for one pid, yet the
    // plug-in goes through all processes, which is where a line for each of them would show.
    const Result result = Run({"-v", "-p", std::to_string(getpid()), "-o", "Handle"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.err);
    std::vector<std::string> shown;
    // Processes may vanish while they are being read, and such errors depend on the machine; they
    // are dropped before the count.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("error: ", 0) != 0) shown.push_back(line);
    // Fatal, because the checks below index the three lines.
    ASSERT_EQ(shown.size(), 3u) << result.err;
    EXPECT_EQ(shown[0], "info: Collecting Process List...");
    // Only the beginning is compared: the number behind it is whatever the machine has at that
    // moment.
    EXPECT_EQ(shown[1].rfind("info: numberOfProcDirs=", 0), 0u) << shown[1];
    EXPECT_EQ(shown[2], "info: Collect Process List complete");
}

// A log file that loses lines fails the run, but the inventory is still written.
TEST_F(RunnerCli, AnUnwritableLogFileIsReportedOnceAndExitsOne) {
    // A file that may not grow (SIGXFSZ ignored: the write fails instead).
    const std::string log = dir_ + "/full.jsonl";
    // Creates the file empty beforehand. With a limit of 0 it can be opened but not grow by a
    // single byte.
    std::ofstream{log};
    // The shell sets up the conditions and then becomes the runner: $0 is the runner's path, "$@"
    // its arguments, and both the file size limit and the ignored signal survive exec. Without the
    // trap the first write to the log would kill the process with SIGXFSZ.
    const Result result =
        Run({"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", kRunner, "--plugin",
             kFixturePlugin, "--log-level", "0", "--log-file", log, "--format", "jsonl"},
            {}, "/bin/sh");
    EXPECT_EQ(result.status, 1);
    // Several log lines are lost, but the failure is reported once, at the end.
    EXPECT_EQ(result.err,
              "fatal: fatal line\n"
              "hvk-inventory: cannot write log file " +
                  log + ": File too large\n");
    // Three lines are the fixture's three instances. Standard output is a pipe, which the file
    // size limit does not touch.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
}

TEST_F(RunnerCli, PidFilterWritesOnlyTheNamedProcesses) {
    const std::vector<std::string> base{"--plugin", kFixturePlugin, "--log-level",  "0",
                                        "--format", "jsonl",        "--properties", "handle,name"};
    auto args = base;
    args.insert(args.end(), {"--pid", "42", "--pid", "0001"});
    Result result = Run(args);
    EXPECT_EQ(result.status, 0);
    // The lines do not follow the order of the --pid options: 42 was asked for first, and 1 is
    // written first.
    EXPECT_EQ(result.out,
              R"({"class":"ZORQM_Process","properties":{"Handle":"1","Name":"init"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"42","Name":"my daemon"}})"
              "\n");
    EXPECT_EQ(result.err, "fatal: fatal line\n");

    // Starts again from the shared options; appending to the old list would keep the pids of the
    // first run.
    args = base;
    args.insert(args.end(), {"--pid", "7", "--pid", "1234"});
    result = Run(args);
    // A pid that is not found makes the run exit 1, but what was found is still written. The
    // status tells a script that the answer is incomplete, not that it is empty.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              R"({"class":"ZORQM_Process","properties":{"Handle":"1234","Name":"kworker/0:1"}})"
              "\n");
    EXPECT_EQ(result.err, "fatal: fatal line\nhvk-inventory: no process with pid 7\n");
}

TEST_F(RunnerCli, AFailedRequestKeepsWhatWasCommittedAndExitsOne) {
    // The text comes from the host library itself, so a change of its wording there does not break
    // this test.
    const std::string unavailable = NZORHVK20::THVKStatusCode(3).TranslateStatusCode();
    Result result = Run({"--plugin", kFixturePlugin, "--log-level", "0", "--format", "json",
                         "--properties", "Handle"},
                        {{"HVK_FIXTURE_FAIL_AFTER", "2"}});
    EXPECT_EQ(result.status, 1);
    // The request fails after two instances, and the array must be closed all the same. The parse
    // below confirms that a reader still gets valid JSON with both of them.
    EXPECT_EQ(result.out,
              "[\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"1"}})"
              ",\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"42"}})"
              "\n]\n");
    EXPECT_EQ(nlohmann::json::parse(result.out).size(), 2u);
    EXPECT_EQ(result.err,
              "fatal: fatal line\nhvk-inventory: request failed: status 3: " + unavailable + "\n");

    // The table still shows the committed rows.
    result = Run({"--plugin", kFixturePlugin, "--log-level", "0", "--properties", "Handle"},
                 {{"HVK_FIXTURE_FAIL_AFTER", "1"}});
    EXPECT_EQ(result.status, 1);
    // One instance was committed before the failure. The table must print it instead of dropping
    // the rows it was holding for the column widths.
    EXPECT_EQ(result.out, "Handle\n     1\n");

    const std::string unsupported = NZORHVK20::THVKStatusCode(2).TranslateStatusCode();
    // The catalog does not know this class and the fixture declares none, so the request is passed
    // on to it and is refused there with status 2. That is a failed request with exit status 1,
    // unlike a class that the loaded plug-ins are known not to serve, which is a usage error with
    // exit status 2.
    result = Run({"--plugin", kFixturePlugin, "--log-level", "0", "--class", "CIM_Other",
                  "--format", "jsonl"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "fatal: fatal line\nhvk-inventory: request failed: status 2: " + unsupported + "\n");
}

// A detached tmux server of its own (its socket in the test's directory)
// with one pane of the given size that runs command; ended with the test.
class TmuxPane {
public:
    // The width is part of the socket's name, so two panes of different widths in one test get
    // separate servers; two of the same width would share a socket and clash.
    TmuxPane(const std::string& dir, int columns, const std::string& command)
        : socket_(dir + "/tmux" + std::to_string(columns) + ".sock") {
        // One tmux call with several commands, the ";" arguments separating them. The history
        // limit has to be set before new-session, since a pane takes its limit when it is created.
        // /dev/null as configuration keeps the user's own settings out. The echoed marker tells
        // Capture that the command is done, and the sleep keeps the pane open so that it can still
        // be read.
        const ChildResult started =
            RunChild({"tmux", "-S", socket_, "-f", "/dev/null", "start-server", ";", "set-option",
                      "-g", "history-limit", "100000", ";", "new-session", "-d", "-x",
                      std::to_string(columns), "-y", "40", command + "; echo __end__; sleep 60"});
        // Not fatal, as GoogleTest's ASSERT macros cannot be used in a constructor. If the start
        // fails, Capture will find no marker and report a failure of its own.
        EXPECT_EQ(started.status, 0) << started.err;
    }
    // Ends the pane too, with the sleep that may still be running in it.
    ~TmuxPane() { RunChild({"tmux", "-S", socket_, "kill-server"}); }

    // The whole pane, history included, once the command has ended; with
    // joined, wrapped lines are joined again.
    std::string Capture(bool joined) {
        // The first -S names the server's socket, the second one the first line to capture. "-" as
        // start and end means from the oldest line of the history to the bottom of the pane, so a
        // table longer than the 40 visible rows is read whole.
        std::vector<std::string> args{"tmux", "-S", socket_, "capture-pane", "-p", "-S",
                                      "-",    "-E", "-"};
        if (joined) args.push_back("-J");
        // Asks every 0.1 seconds up to 300 times, so a command that never ends is given up after
        // 30 seconds and the time the captures take.
        for (int i = 0; i < 300; ++i) {
            const std::string text = RunChild(args).out;
            if (text.find("__end__") != std::string::npos)
                return text.substr(0, text.find("__end__"));
            usleep(100000);
        }
        ADD_FAILURE() << "the pane's command did not end";
        return {};
    }

private:
    std::string socket_;
};

// Counts line ends, so a last line without one is not counted.
std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The default table on this machine in an 80-column terminal: no row wraps,
// however long the names. In a narrow one the last column is cut with "…".
TEST_F(RunnerCli, ATerminalGetsATableThatFitsItsWidth) {
    {
        // COLUMNS is removed from the environment so that the width has to come from the terminal
        // itself.
        TmuxPane pane(dir_, 80, "env -u COLUMNS " + kRunner + " --log-level 0");
        const std::string shown = pane.Capture(false);
        const std::string header = shown.substr(0, shown.find('\n'));
        EXPECT_TRUE(
            std::regex_match(header, std::regex(" *PID USER +S +NI +RSS +TIME START +NAME")))
            << shown;
        EXPECT_GT(Lines(shown), 3u);
        // A row that wrapped takes two lines in the plain capture and one in the joined capture,
        // so equal counts mean that none did.
        EXPECT_EQ(Lines(shown), Lines(pane.Capture(true))) << "a row wrapped:\n" << shown;
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            std::size_t columns = 0;  // every character of the table is one column wide
            // Skips UTF-8 continuation bytes, which have the form 10xxxxxx. The sign "…" is E2 80
            // A6: the first byte counts and the other two do not, giving one column for three
            // bytes.
            for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
            EXPECT_LE(columns, 80u) << line;
        }
    }
    // Two runs in one pane, the second with -w. Standard error is dropped because the fixture's
    // fatal line would otherwise land between the tables.
    TmuxPane narrow(dir_, 10,
                    "env -u COLUMNS " + kRunner + " --plugin " + kFixturePlugin +
                        " --log-level 0 -o Handle,Name 2>/dev/null; " + kRunner + " --plugin " +
                        kFixturePlugin + " --log-level 0 -o Handle,Name -w 2>/dev/null");
    // At 10 columns "Handle" and the blank take 7, which leaves 3 for the name: two letters and
    // the sign. The joined capture is used because the -w rows are wider than the pane; "    42 my
    // daemon" has 16 columns and would otherwise come back in two pieces.
    EXPECT_EQ(narrow.Capture(true),
              "Handle Na\xE2\x80\xA6\n"
              "     1 in\xE2\x80\xA6\n"
              "    42 my\xE2\x80\xA6\n"
              "  1234 kw\xE2\x80\xA6\n"
              "Handle Name\n"  // -w: the terminal wraps what is wider
              "     1 init\n"
              "    42 my daemon\n"
              "  1234 kworker/0:1\n");
}

// The tree of the runner itself and its ancestors in an 80-column terminal:
// each ancestor marked, the art in the cut COMMAND column, no row wrapped.
TEST_F(RunnerCli, ATreeFitsAnEightyColumnTerminal) {
    if (RunChild({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
    // exec replaces the inner shell without changing its pid, so $$ is the pid of the runner
    // itself. The single quotes keep the outer shell of the pane from putting in its own pid
    // instead.
    TmuxPane pane(dir_, 80,
                  "env -u COLUMNS sh -c 'exec " + kRunner +
                      " --tree -c ZORQM_UnixProcess --log-level 0 -p $$'");
    const std::string shown = pane.Capture(false);
    EXPECT_EQ(Lines(shown), Lines(pane.Capture(true))) << "a row wrapped:\n" << shown;
    std::vector<std::string> rows;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        std::size_t columns = 0;
        for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
        EXPECT_LE(columns, 80u) << line;
        rows.push_back(line);
    }
    // Fatal, because rows[0] and rows.back() are used below.
    ASSERT_GE(rows.size(), 3u) << shown;  // the header, an ancestor, the runner
    EXPECT_TRUE(
        std::regex_match(rows[0], std::regex(" *PID +PPID USER +S +NI +RSS +TIME START +COMMAND")))
        << shown;
    // After the pid and parent columns come the other cells, then any number of branch pieces,
    // then the "^" of a row that is there only as an ancestor. The doubled backslashes stand for a
    // literal "\_" in the drawing.
    const std::regex ancestor(" *[0-9]+ +[0-9]+ .* ( \\\\_ |\\|   )*\\^ .*");
    // Leaves out the header and the last row. One pid was asked for, so the tree is a single chain
    // and every row between must be an ancestor.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i)
        EXPECT_TRUE(std::regex_match(rows[i], ancestor)) << rows[i];
    // The runner itself, in whatever state its own read caught it.
    EXPECT_TRUE(std::regex_match(rows.back(), std::regex(".* [A-Za-z] .* +\\\\_ [^^].*"))) << shown;
}

// column -t, and so awk, see one field per cell before the name. Only the
// shell and its own children are listed, so the time does not grow with the
// machine.
TEST_F(RunnerCli, EveryCellButTheLastIsOneField) {
    // Four processes are listed: the shell through $$ and three sleeps it starts in the
    // background. The kill at the end takes the sleeps away, which would otherwise outlive the
    // shell.
    const Result result =
        Run({"-c",
             "sleep 30 & a=$!; sleep 30 & b=$!; sleep 30 & c=$!; " + kRunner +
                 " --no-header --log-level 0 -p $$,$a,$b,$c | column -t; kill $a $b $c"},
            {}, "/bin/sh");
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        // Splits at blanks, as awk does. A cell before the name that was empty or had a blank in
        // it would shift all fields behind it, and the patterns below would no longer fit.
        std::istringstream fields(line);
        std::vector<std::string> cells;
        for (std::string field; fields >> field;) cells.push_back(field);
        // At least 8 and not exactly 8: the last column is the process name, which may contain
        // blanks. Fatal, because the cells are indexed next.
        ASSERT_GE(cells.size(), 8u) << line;
        const auto matches = [](const std::string& text, const char* pattern) {
            return std::regex_match(text, std::regex(pattern));
        };
        EXPECT_TRUE(matches(cells[0], "[0-9]+")) << line;
        // The state is one of the known letters or, for a state without a letter, a number. The
        // user in cells[1] is not checked, as it depends on the machine.
        EXPECT_TRUE(matches(cells[2], "[RSDTZ]|[0-9]+")) << line;
        EXPECT_TRUE(matches(cells[3], "-?[0-9]+|-")) << line;
        // Takes a plain number, one with a trailing B, one with a decimal and a unit such as
        // 3.9MiB, or "-" for no value. The number and its unit must not be separated by a blank.
        EXPECT_TRUE(matches(cells[4], "[0-9]+(\\.[0-9](KiB|MiB|GiB))?B?|-")) << line;
        EXPECT_TRUE(matches(cells[5], "[0-9]+:[0-9]{2}:[0-9]{2}|-")) << line;
        EXPECT_TRUE(matches(cells[6], "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}|-"))
            << line;
    }
    // Four processes were asked for and --no-header leaves the header out, so every one of them
    // has to appear.
    EXPECT_GT(rows, 3u);
}

// The generated completion script in bash: what a TAB after these words offers.
TEST_F(RunnerCli, BashCompletionOffersOptionsFormatsClassesAndProperties) {
    const std::string script = HVK_BINARY_DIR "/docs/hvk-inventory.bash-completion";
    // In a list only the last item is completed and the items before it are repeated: "Name,-Us"
    // offers "Name,-User". Bash splits a word at "=", so "--format=js" arrives as three words, and
    // the cases write it that way. Short class names such as os and stats select the properties
    // like the full names, whatever their case.
    struct Case {
        std::vector<std::string> words;  // the last is the one being completed
        std::string offered;             // COMPREPLY, one a line
    } cases[] = {
        {{"--fo"}, "--format\n--forest\n"},
        {{"--no-h"}, "--no-header\n"},
        {{"-f", ""}, "table\njson\njsonl\nmof\ncsv\n"},
        {{"--format", "=", "js"}, "json\njsonl\n"},
        {{"--class", "Z"},
         "ZORQM_Process\nZORQM_UnixProcess\nZORQM_UnixThread\n"
         "ZORQM_UnixProcessStatisticalInformation\n"},
        {{"-c", "CIM_"}, "CIM_ComputerSystem\nCIM_OperatingSystem\n"},
        {{"-c", ""},
         "ZORQM_Process\nZORQM_UnixProcess\nZORQM_UnixThread\n"
         "ZORQM_UnixProcessStatisticalInformation\nCIM_ComputerSystem\nCIM_OperatingSystem\n"
         "stats\nthreads\nos\ncs\n"},
        {{"-o", "Han"}, "Handle\n"},
        {{"-o", "Handle,Wo"}, "Handle,WorkingSetSize\n"},
        // Only the properties of the classes on the line (ZORQM_Process without one).
        {{"-o", "FreeP"}, ""},
        {{"-c", "os", "-o", "FreeP"}, "FreePhysicalMemory\n"},
        {{"--sort", "-Ker"}, "-KernelModeTime\n"},
        {{"-c", "ZORQM_UnixProcess", "--sort", "-Ker"},
         "-KernelModeTime\n-KernelState\n-KernelThread\n"},
        {{"--class", "=", "STATS", "-o", "Res"}, "ResidentSetSize\n"},
        {{"--tree", "-o", "Par"}, "ParentProcessID\nParameters\n"},
        {{"--threads", "-o", "Proc"}, "ProcessCreationClassName\nProcessHandle\n"},
        {{"-c", "stats", "-c", "ZORQM_Process", "-o", "W"},
         "WriteBytes\nWriteChars\nWriteCalls\nWorkingSetSize\n"},
        {{"-s", "Name,-Us"}, "Name,-UserModeTime\nName,-User\n"},
        {{"--log-level", ""}, "0\n1\n2\n3\n4\n"},
        {{"-p", ""}, ""},
        {{"--state-d"}, "--state-dir\n"},
        {{"--indication-d"}, "--indication-destinations\n"},
        {{"--indication-destinations", ""}, ""},
        {{"--state-dir", "/pro"}, "/proc\n"},
    };
    for (const Case& c : cases) {
        // Builds the array that bash would pass: the command is word 0, so the number of words
        // typed is also the index of the last one. For -f and an empty word that is (hvk-inventory
        // '-f' '') with COMP_CWORD 2. The quotes keep the empty word from vanishing.
        std::string words = "hvk-inventory";
        for (const std::string& word : c.words) words += " '" + word + "'";
        const Result result = Run({"-c",
                                   "source \"$0\"; COMP_WORDS=(" + words +
                                       "); COMP_CWORD=" + std::to_string(c.words.size()) +
                                       "; _hvk_inventory; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                   script},
                                  {}, "/bin/bash");
        EXPECT_EQ(result.status, 0) << words << result.err;
        // For an empty COMPREPLY printf still runs its format once and prints a bare newline,
        // which is therefore what "nothing offered" looks like.
        EXPECT_EQ(result.out, c.offered.empty() ? "\n" : c.offered) << words;
    }
}

// The RUNPATH entry of an ELF file as readelf shows it, e.g. "[$ORIGIN/../lib]".
std::string RunPath(const std::string& file) {
    const std::string text = RunChild({"readelf", "-d", file}).out;
    const std::size_t at = text.find("Library runpath: ");
    // Returned as text so that a missing entry shows up in the failed comparison as such.
    if (at == std::string::npos) return "no RUNPATH";
    // 17 is the length of "Library runpath: "; the rest of that line is the value with its
    // brackets.
    return text.substr(at + 17, text.find('\n', at) - at - 17);
}

// The SONAME entry of an ELF file, e.g. "[libhvkcore.so.1]".
std::string SoName(const std::string& file) {
    const std::string text = RunChild({"readelf", "-d", file}).out;
    const std::size_t at = text.find("Library soname: ");
    if (at == std::string::npos) return "no SONAME";
    // 16 is the length of "Library soname: ", one less than for the runpath above; the two must be
    // changed together with their search texts.
    return text.substr(at + 16, text.find('\n', at) - at - 16);
}

TEST_F(RunnerCli, RunPathHoldsNoEmptyOrRelativeEntry) {
    // An empty entry (a trailing ':') would make the loader search the current directory.
    EXPECT_EQ(RunPath(kRunner), "[" + std::string(HVK_BINARY_DIR) + "/lib]");
}

// The instance of this test process, as the real plug-in reads it from /proc.
std::string OwnInstanceLine() {
    // The kernel ends this file with a newline, which is not part of the name.
    std::string comm = ReadFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Null when the uid has no entry in the user database, as happens in containers; the number is
    // then expected in place of the name.
    const passwd* user = getpwuid(getuid());
    return R"({"class":"ZORQM_Process","properties":{"Handle":")" + std::to_string(getpid()) +
           R"(","Name":")" + comm + R"(","User":")" +
           (user ? std::string(user->pw_name) : std::to_string(getuid())) + "\"}}\n";
}

TEST_F(RunnerCli, RealPluginFindsThisProcess) {
    // The property names are given in mixed case, and the output is expected in the class's own
    // spelling.
    const Result result = Run({"--format", "jsonl", "--pid", std::to_string(getpid()),
                               "--properties", "HANDLE,name,User"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, OwnInstanceLine());
}

// Every directory below root, relative to it, that holds no file at all.
std::vector<std::string> EmptyDirectories(const std::string& root) {
    std::vector<std::string> empty;
    // A directory that holds only another directory is not empty itself; the innermost one is what
    // gets listed.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory() && fs::is_empty(entry.path()))
            empty.push_back(fs::relative(entry.path(), root).string());
    return empty;
}

// Both directories are relative to the prefix: they are appended to it below and also follow
// "$ORIGIN/../" in the runner's RUNPATH.
const std::string kLibDir = HVK_INSTALL_LIBDIR;
const std::string kPluginDir = HVK_INSTALL_PLUGINDIR;

TEST_F(RunnerCli, InstalledRunnerFindsItsPluginFromAnyDirectory) {
    const std::string prefix = dir_ + "/prefix";
    const Result install = InstallBuildTree(prefix);
    // Fatal, because everything below looks into the installed tree.
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const std::string& file :
         {std::string("bin/hvk-inventory"), kLibDir + "/libhvkcore.so",
          kLibDir + "/libhvkcore.so.1", kLibDir + "/libplugin.nsp.so",
          kLibDir + "/libplugin.nsp.so.1", kLibDir + "/hvk-inventory/libhvkwbemserver.so",
          kPluginDir + "/libprocess.pi.so", std::string("include/hvk/host/RootObject.h"),
          kLibDir + "/pkgconfig/hvk-inventory.pc",
          kLibDir + "/cmake/HvkInventory/HvkInventoryConfig.cmake",
          std::string("share/man/man1/hvk-inventory.1.gz"),
          std::string("lib/systemd/system/hvk-inventory.socket"),
          std::string("lib/systemd/system/hvk-inventory.service")}) {
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    }
    // Compared with an empty list instead of testing for emptiness, so that a failure prints the
    // directories.
    EXPECT_EQ(EmptyDirectories(prefix), std::vector<std::string>{});
    // The interface headers and nothing else.
    for (const auto& entry : fs::recursive_directory_iterator(prefix + "/include"))
        if (!entry.is_directory()) {
            // The parent must be exactly this directory, so a header installed one level deeper or
            // higher fails too.
            EXPECT_EQ(entry.path().parent_path(), prefix + "/include/hvk/host") << entry.path();
        }
    EXPECT_EQ(SoName(prefix + "/" + kLibDir + "/libhvkcore.so"), "[libhvkcore.so.1]");
    EXPECT_EQ(SoName(prefix + "/" + kLibDir + "/libplugin.nsp.so"), "[libplugin.nsp.so.1]");
    // Leads from bin to the library directory of the same prefix, without naming the prefix. That
    // is what lets the tree be moved further down.
    EXPECT_EQ(RunPath(prefix + "/bin/hvk-inventory"), "[$ORIGIN/../" + kLibDir + "]");
    // The plug-in directory lies two levels below the library directory, so the way back is two
    // steps up. Changing the depth of the one needs a change of the other.
    EXPECT_EQ(RunPath(prefix + "/" + kPluginDir + "/libprocess.pi.so"), "[$ORIGIN/../..]");
    // A plug-in in the shared library directory is not the runner's.
    fs::copy_file(kFixturePlugin, prefix + "/" + kLibDir + "/libstray.pi.so");
    // The installed tree is relocatable: move it and run from elsewhere.
    const std::string moved = dir_ + "/moved";
    // Done only after the checks of the files, which use the old path; from here on prefix no
    // longer exists.
    fs::rename(prefix, moved);
    const std::string elsewhere = dir_ + "/elsewhere";
    fs::create_directory(elsewhere);
    // An empty value keeps a library path of the calling environment from helping: the libraries
    // must be found through the RUNPATH.
    const std::vector<std::pair<std::string, std::string>> noLibraryPath{{"LD_LIBRARY_PATH", ""}};
    Result result = Run({"--list-plugins"}, noLibraryPath, moved + "/bin/hvk-inventory", elsewhere);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string movedPlugins = Canonical(moved) + "/" + kPluginDir;
    // Compared whole, which also proves that libstray.pi.so, copied into the library directory
    // above, was not picked up.
    EXPECT_EQ(result.out, "Name         Version  Interface  Type  " + ClassesCell("Classes") +
                              "File\n" + "Process      1.10     1.0        0     " +
                              ClassesCell("ZORQM_Process") + movedPlugins +
                              "/libprocess.pi.so\n"
                              "System       1.0      1.0        0     " +
                              ClassesCell(kSystemClasses) + movedPlugins +
                              "/libsystem.pi.so\n"
                              "UnixProcess  1.0      1.0        0     " +
                              ClassesCell(kUnixClasses) + movedPlugins + "/libunixprocess.pi.so\n");
    // Listing shows only that the plug-in loads; this run also has it answer a request from the
    // new place.
    result = Run({"--format", "jsonl", "--pid", std::to_string(getpid()), "--properties",
                  "Handle,Name,User"},
                 noLibraryPath, moved + "/bin/hvk-inventory", elsewhere);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, OwnInstanceLine());
}

// A one-file plug-in built against a staged install, once through pkg-config
// and once through find_package, loaded by the installed runner.
TEST_F(RunnerCli, PluginBuiltAgainstTheInstalledHostLoads) {
    const std::string prefix = dir_ + "/prefix";
    Result step = InstallBuildTree(prefix);
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    const std::string source = HVK_SOURCE_DIR "/tests/runner/sdk";
    const std::string outside = dir_ + "/author";  // no path into this tree
    fs::create_directory(outside);
    // Without options fs::copy takes the files directly inside the directory and does not descend;
    // sources in a subdirectory would need the recursive option.
    fs::copy(source, outside + "/src");

    const std::string pcPlugin = outside + "/libexample-pc.pi.so";
    // $0 is the compiler and $1 is pkg-config. The command substitution stays unquoted so that its
    // output splits into separate flags, while the nested quotes around the macro's value let it
    // reach the compiler as a string literal. The source path is relative to the author's
    // directory, which is the working directory here.
    step = Run({"-c",
                "\"$0\" -std=c++17 -shared -fPIC -o '" + pcPlugin +
                    "' src/ExamplePlugin.cpp -DEXAMPLE_BUILT_WITH='\"pkg-config\"' "
                    "$(\"$1\" --cflags --libs hvk-inventory)",
                HVK_CXX_COMPILER, HVK_PKG_CONFIG},
               {{"PKG_CONFIG_PATH", prefix + "/" + kLibDir + "/pkgconfig"}}, "/bin/sh", outside);
    // Fatal like the checks after the other steps, since each step needs what the one before it
    // produced.
    ASSERT_EQ(step.status, 0) << step.out << step.err;

    const std::string cmakeBuild = outside + "/build";
    // CMAKE_PREFIX_PATH is the only hint where the package lies, so find_package has to succeed
    // with the installed files alone.
    step = Run({"-S", outside + "/src", "-B", cmakeBuild, "-DCMAKE_PREFIX_PATH=" + prefix,
                "-DCMAKE_CXX_COMPILER=" HVK_CXX_COMPILER},
               {}, HVK_CMAKE_COMMAND, outside);
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    step = Run({"--build", cmakeBuild}, {}, HVK_CMAKE_COMMAND, outside);
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    // Installed where the package config says plug-ins go, so discovery finds it.
    step = Run({"--install", cmakeBuild}, {}, HVK_CMAKE_COMMAND, outside);
    ASSERT_EQ(step.status, 0) << step.out << step.err;

    const std::string runner = prefix + "/bin/hvk-inventory";
    const std::string plugins = Canonical(prefix) + "/" + kPluginDir;
    Result result = Run({"--list-plugins"}, {}, runner);
    EXPECT_EQ(result.status, 0) << result.err;
    // Example is listed first because of its name and shows "-" as it declares no classes. The
    // library built through pkg-config is missing here, as it stays in the author's directory
    // where discovery does not look.
    EXPECT_EQ(result.out, "Name         Version  Interface  Type  " + ClassesCell("Classes") +
                              "File\n" + "Example      0.1      1.0        0     " +
                              ClassesCell("-") + plugins +
                              "/libexample.pi.so\n"
                              "Process      1.10     1.0        0     " +
                              ClassesCell("ZORQM_Process") + plugins +
                              "/libprocess.pi.so\n"
                              "System       1.0      1.0        0     " +
                              ClassesCell(kSystemClasses) + plugins +
                              "/libsystem.pi.so\n"
                              "UnixProcess  1.0      1.0        0     " +
                              ClassesCell(kUnixClasses) + plugins + "/libunixprocess.pi.so\n");
    // The two results of the same source, each with the text that was compiled into it.
    const struct {
        std::string plugin, builtWith;
    } cases[] = {{pcPlugin, "pkg-config"}, {plugins + "/libexample.pi.so", "find_package"}};
    for (const auto& c : cases) {
        result = Run({"--plugin", c.plugin, "--format", "jsonl"}, {}, runner);
        EXPECT_EQ(result.status, 0) << c.builtWith << ": " << result.err;
        // The name of the instance carries how the plug-in was built, "example pkg-config" or
        // "example find_package", so the check also proves that the intended file was loaded and
        // not the other one.
        EXPECT_EQ(result.out,
                  R"({"class":"ZORQM_Process","properties":{"Handle":"7","Name":"example )" +
                      c.builtWith + "\"}}\n")
            << c.builtWith;
    }
}

}  // namespace
