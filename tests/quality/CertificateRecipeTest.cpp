// The README's certificate recipe, run as written: the certificate it makes
// names the host, localhost and 127.0.0.1, and curl and wbemcli verify a
// loopback server against it with the user of the authentication file it
// makes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "tests/quality/QualitySupport.h"
#include "tests/server/ServerProcess.h"

namespace {

using quality::kPlugin;
using quality::kRunner;

constexpr char kBegin[] = "<!-- certificate recipe: begin -->";
constexpr char kEnd[] = "<!-- certificate recipe: end -->";
constexpr char kPassword[] = "open-sesame";

// The shell lines between the README's markers, without the code fences;
// empty when the markers are missing or out of order.
std::string RecipeOf(const std::string& readme) {
    const std::size_t begin = readme.find(kBegin);
    const std::size_t end = readme.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    std::istringstream lines(readme.substr(begin + sizeof kBegin - 1, end - begin));
    std::string script;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0 || line.rfind("<!--", 0) == 0) continue;
        script += line + "\n";
    }
    return script;
}

// The commands of a shell text, a line ended by a backslash joined to the
// next and runs of blanks squeezed to one.
std::vector<std::string> CommandsOf(const std::string& text) {
    std::vector<std::string> commands;
    std::string command;
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            blank = true;
        } else if (c == '\n') {
            if (!command.empty()) commands.push_back(command);
            command.clear();
            blank = false;
        } else if (c == ' ' || c == '\t') {
            blank = true;
        } else {
            if (blank && !command.empty()) command += ' ';
            command += c;
            blank = false;
        }
    }
    if (!command.empty()) commands.push_back(command);
    return commands;
}

// The manual page's text with the roff escapes its examples use undone.
std::string ManualText(std::string page) {
    for (const auto& [escape, text] : std::vector<std::pair<std::string, std::string>>{
             {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\e", "\\"}}) {
        for (std::size_t at = page.find(escape); at != std::string::npos;
             at = page.find(escape, at + text.size()))
            page.replace(at, escape.size(), text);
    }
    return page;
}

mode_t ModeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// curl's HTTP status for an OPTIONS request (no inventory is taken) to
// https://NAME:PORT/cimom, NAME resolved to 127.0.0.1 whatever it is, the
// certificate checked against cacert alone; "000" when TLS failed.
ChildResult Curl(const std::string& cacert, const std::string& name, int port,
                 const std::string& credentials) {
    const std::string where = name + ":" + std::to_string(port);
    return RunChild({"curl", "-sS", "--max-time", "20", "--noproxy", "*", "--cacert", cacert,
                     "--resolve", where + ":127.0.0.1", "-u", credentials, "-X", "OPTIONS", "-o",
                     "/dev/null", "-w", "%{http_code}", "https://" + where + "/cimom"});
}

TEST(CertificateRecipeTest, ReadmeRecipeMakesACertificateClientsVerify) {
    const std::string recipe = RecipeOf(ReadFile(HVK_SOURCE_DIR "/README.md"));
    ASSERT_NE(recipe.find("openssl req"), std::string::npos) << "no recipe between the markers";
    ASSERT_NE(recipe.find("openssl passwd -6"), std::string::npos) << recipe;

    // openssl passwd asks twice; without a controlling terminal (setsid) it
    // reads the answers from standard input.
    const TempDir dir("hvk-cert-recipe");
    ChildOptions options;
    options.cwd = dir.Path();
    options.timeLimit = std::chrono::seconds(60);
    const ChildResult made = RunChild(
        {"bash", "-c", "printf '%s\\n%s\\n' \"$2\" \"$2\" | setsid -w bash -eu -c \"$1\"", "bash",
         recipe, kPassword},
        options);
    ASSERT_EQ(made.status, 0) << recipe << made.err;
    const std::string cert = dir.Path() + "/tls.crt";
    const std::string key = dir.Path() + "/tls.key";
    const std::string auth = dir.Path() + "/auth";

    const std::string host = CommandOutput({"bash", "-c", "hostname -f 2>/dev/null || hostname"});
    const std::string hostName = host.substr(0, host.find('\n'));
    ASSERT_FALSE(hostName.empty());
    const ChildResult names =
        RunChild({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", cert});
    ASSERT_EQ(names.status, 0) << names.err;
    for (const std::string& name : std::vector<std::string>{"DNS:localhost",
                                                           "IP Address:127.0.0.1", "DNS:" + hostName})
        EXPECT_NE(names.out.find(name), std::string::npos) << name << " not in\n" << names.out;
    // The recipe's own last line shows the same names.
    EXPECT_NE(made.out.find("DNS:localhost"), std::string::npos) << made.out;

    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(auth), 0600u);
    EXPECT_EQ(ReadFile(auth).rfind("alice:$6$", 0), 0u) << ReadFile(auth);

    ServerProcess server({kRunner, "--plugin", kPlugin, "--serve", "127.0.0.1:0", "--tls-cert",
                          cert, "--tls-key", key, "--auth-file", auth});
    ASSERT_EQ(server.Url().rfind("https://127.0.0.1:", 0), 0u) << server.Err();
    const std::string alice = std::string("alice:") + kPassword;
    for (const std::string& name : std::vector<std::string>{"127.0.0.1", "localhost", hostName}) {
        const ChildResult verified = Curl(cert, name, server.Port(), alice);
        EXPECT_EQ(verified.out, "200") << name << ": " << verified.err;
    }
    EXPECT_EQ(Curl(cert, "127.0.0.1", server.Port(), "alice:guess").out, "401");
    // A name the certificate does not hold fails verification.
    const ChildResult other = Curl(cert, "not-this-host.invalid", server.Port(), alice);
    EXPECT_EQ(other.out, "000") << other.err;

    // wbemcli checks the certificate too (GetClass: no inventory is taken).
    const ChildResult wbemcli =
        RunChild({"wbemcli", "-cacert", cert, "gc",
                  "https://" + alice + "@127.0.0.1:" + std::to_string(server.Port()) +
                      "/root/cimv2:ZORQM_Process"});
    EXPECT_EQ(wbemcli.status, 0) << wbemcli.err;
    EXPECT_NE(wbemcli.out.find("ZORQM_Process"), std::string::npos) << wbemcli.out;

    EXPECT_EQ(server.Stop(), 0);
    // A certificate made this way draws no start-up warning.
    EXPECT_EQ(server.Err().find("subjectAltName"), std::string::npos) << server.Err();
}

// The package's set-up text and the manual page give the README's recipe
// word for word (the last line, which only shows the names, aside).
TEST(CertificateRecipeTest, PackageDocsAndManualPageGiveTheSameRecipe) {
    const std::vector<std::string> recipe =
        CommandsOf(RecipeOf(ReadFile(HVK_SOURCE_DIR "/README.md")));
    ASSERT_GE(recipe.size(), 3u);
    const std::vector<std::string> made(recipe.begin(), recipe.end() - 1);
    for (const std::string& path : {std::string("packaging/README.Debian"),
                                    std::string("docs/hvk-inventory.1")}) {
        std::string text = ReadFile(HVK_SOURCE_DIR "/" + path);
        ASSERT_FALSE(text.empty()) << path;
        if (path.find(".1") != std::string::npos) text = ManualText(text);
        const std::vector<std::string> commands = CommandsOf(text);
        for (const std::string& line : made)
            EXPECT_NE(std::find(commands.begin(), commands.end(), line), commands.end())
                << path << " lacks: " << line;
    }
}

}  // namespace
