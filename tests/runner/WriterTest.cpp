// The output formats on a fixed instance set (golden outputs), on hostile
// names (one table of escaping cases for every format) and the table's
// value formatting.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/MemoryCIMClass.h"
#include "host/TextSanitize.h"
#include "runner/InstanceSorter.h"
#include "runner/InstanceWriter.h"
#include "runner/JsonWriter.h"
#include "runner/TableWriter.h"
#include "runner/TextEscape.h"
#include "tests/runner/FixtureInstances.h"

using namespace hvk::runner;
using NZORHVK20::TMemoryCIMClass;

namespace {

// Those properties, for the process class.
WriterOptions Selected(std::vector<std::string> properties, bool exactBytes = false) {
    // An empty list selects no properties by name: JSON, MOF and CSV then write what the instance
    // has, and the table uses its default columns. exactBytes makes the table print sizes as plain
    // numbers.
    WriterOptions options;
    options.properties = std::move(properties);
    options.exactBytes = exactBytes;
    options.classes = {"ZORQM_Process"};
    return options;
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table shows creation dates in local time; the goldens are in UTC.
        const char* tz = std::getenv("TZ");
        // Copied into a string, since the pointer from getenv may no longer hold the old value
        // once setenv has run. A null pointer is kept apart as nullopt, so that TearDown can tell
        // "not set" from "set to empty".
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the zone goes back to what it was,
        // unset included, and tzset has to follow for the C library to notice.
        if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // The fixture set through the host layer: each commit goes to the writer at once.
    static std::string WriteFixture(EOutputFormat format, WriterOptions options = Selected({})) {
        std::ostringstream out;
        const auto writer = MakeInstanceWriter(format, out, std::move(options));
        TMemoryCIMClass cls("ZORQM_Process",
                            [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
        std::size_t count = 0;
        // Processes returns the first element and sets count through its argument.
        const fixture::Process* processes = fixture::Processes(count);
        for (std::size_t i = 0; i < count; ++i) fixture::CommitProcess(cls, processes[i]);
        writer->Finish();
        return out.str();
    }

    // One instance with Handle "7" and the given Name, written with --properties Handle,Name.
    static std::string WriteNamed(EOutputFormat format, const std::string& name) {
        std::ostringstream out;
        const auto writer = MakeInstanceWriter(format, out, Selected({"Handle", "Name"}));
        TMemoryCIMClass cls("ZORQM_Process",
                            [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
        const auto instance = cls.CreateInstance({});
        instance->SetProperty("Name", name, {});
        instance->SetProperty("Handle", "7", {});
        instance->Commit({});
        writer->Finish();
        return out.str();
    }

private:
    std::optional<std::string> savedTz_;
};

// The three expected objects carry no comma or line end, so the JSON and JSON Lines tests can join
// them in their own way. Dates keep their own UTC offset, +060 here, which only the table
// converts.
const char kFirstObject[] =
    R"({"class":"ZORQM_Process","properties":{"CSCreationClassName":"CIM_ComputerSystem","CSName":"host1",)"
    R"("OSCreationClassName":"CIM_OperatingSystem","OSName":"Linux 6.1","CreationClassName":"ZORQM_Process",)"
    R"("Handle":"1","Name":"init","Priority":20,"CreationDate":"20261222083015.250000+060",)"
    R"("KernelModeTime":1060,"UserModeTime":3723004,"WorkingSetSize":4108288,"ExecutionState":2,"User":"root"}})";
// Priority 4294967291 is 2^32 - 5, the unsigned form of -5. JSON, CSV and MOF keep the stored
// number; the table shows -5 under NI.
const char kSecondObject[] =
    R"({"class":"ZORQM_Process","properties":{"CSCreationClassName":"CIM_ComputerSystem","CSName":"host1",)"
    R"("OSCreationClassName":"CIM_OperatingSystem","OSName":"Linux 6.1","CreationClassName":"ZORQM_Process",)"
    R"("Handle":"42","Name":"my daemon","Priority":4294967291,"CreationDate":"20261222070000.000000+000",)"
    R"("KernelModeTime":0,"UserModeTime":999,"WorkingSetSize":12288,"ExecutionState":11,"User":"www-data"}})";
// Has no Priority and no WorkingSetSize, but a User that is present and empty. The formats must
// keep these apart: the table shows "-" for the missing ones and "" for the empty one.
const char kThirdObject[] =
    R"({"class":"ZORQM_Process","properties":{"CSCreationClassName":"CIM_ComputerSystem","CSName":"host1",)"
    R"("OSCreationClassName":"CIM_OperatingSystem","OSName":"Linux 6.1","CreationClassName":"ZORQM_Process",)"
    R"("Handle":"1234","Name":"kworker/0:1","CreationDate":"20240229235959.999999-300",)"
    R"("KernelModeTime":360000000,"UserModeTime":5,"ExecutionState":8,"User":""}})";

TEST_F(WriterTest, JsonIsOneArrayInCommitAndWriteOrder) {
    // The objects follow the commits and the properties in them follow the SetProperty calls; the
    // commas and line ends stand between objects, with none after the last.
    EXPECT_EQ(
        WriteFixture(EOutputFormat::kJson),
        std::string("[\n") + kFirstObject + ",\n" + kSecondObject + ",\n" + kThirdObject + "\n]\n");
}

TEST_F(WriterTest, JsonLinesIsOneObjectALine) {
    EXPECT_EQ(WriteFixture(EOutputFormat::kJsonLines),
              std::string(kFirstObject) + "\n" + kSecondObject + "\n" + kThirdObject + "\n");
}

TEST_F(WriterTest, NoInstancesGiveAnEmptyArrayAndNothingForJsonLines) {
    // Finish without a Write. A JSON document still needs its brackets, while JSON Lines and MOF
    // have no frame around their instances and so write nothing.
    for (EOutputFormat format :
         {EOutputFormat::kJson, EOutputFormat::kJsonLines, EOutputFormat::kMof}) {
        std::ostringstream out;
        MakeInstanceWriter(format, out, {})->Finish();
        EXPECT_EQ(out.str(), format == EOutputFormat::kJson ? "[]\n" : "")
            << static_cast<int>(format);
    }
}

TEST_F(WriterTest, JsonIntegersAreExactTo64Bits) {
    std::ostringstream out;
    const auto writer = MakeInstanceWriter(EOutputFormat::kJsonLines, out, {});
    TMemoryCIMClass cls("ZORQM_Process",
                        [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
    const auto instance = cls.CreateInstance({});
    // The largest 64-bit value, 18446744073709551615, which does not fit a signed 64-bit integer.
    instance->SetProperty("WorkingSetSize", std::numeric_limits<unsigned long long>::max(), {});
    instance->SetProperty("KernelModeTime", 9007199254740993ull,
                          {});  // 2^53 + 1: a double would round it
    // Finish is not called before the output is read: JSON Lines has the object out as soon as it
    // is committed.
    instance->Commit({});
    EXPECT_EQ(
        out.str(),
        R"({"class":"ZORQM_Process","properties":{"WorkingSetSize":18446744073709551615,"KernelModeTime":9007199254740993}})"
        "\n");
    // Parsed back as well as compared as text, so the number also has to be read as an unsigned
    // integer by another JSON library.
    const auto parsed = nlohmann::json::parse(out.str());
    EXPECT_EQ(parsed["properties"]["WorkingSetSize"].get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
}

// Short headers and compact cells, as ps has them: TIME is user + kernel
// time, NI the signed nice value, an empty text "" and a missing value "-".
TEST_F(WriterTest, TableHasShortHeadersAndCompactCells) {
    // For pid 1, 3723004 + 1060 ms is 3724 whole seconds, or 1:02:04, and 4108288 bytes are
    // 3.9MiB. Pid 1234 started at 23:59:59 at offset -300 minutes, which is 04:59:59 UTC on the
    // next day, 1 March in a leap year. Its hours reach 100 without rolling over into days. The
    // blank in "my daemon" stays, as NAME is the last column.
    EXPECT_EQ(WriteFixture(EOutputFormat::kTable),
              " PID USER     S NI     RSS      TIME START               NAME\n"
              "   1 root     S 20  3.9MiB   1:02:04 2026-12-22T07:30:15 init\n"
              "  42 www-data Z -5 12.0KiB   0:00:00 2026-12-22T07:00:00 my daemon\n"
              "1234 \"\"       T  -       - 100:00:00 2024-03-01T04:59:59 kworker/0:1\n");
}

// ZORQM_UnixProcess's own default columns: the parent, the kernel's state
// letter (not ExecutionState's), the nice value signed and the command line,
// or the name in brackets where there is none.
TEST_F(WriterTest, TableOfTheUnixProcessClassEndsWithTheCommandLine) {
    std::ostringstream out;
    WriterOptions options;
    options.classes = {"ZORQM_UnixProcess"};
    const auto writer = MakeInstanceWriter(EOutputFormat::kTable, out, options);
    TMemoryCIMClass cls("ZORQM_UnixProcess",
                        [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
    // The three rows are an argument list, an empty list and no Parameters property; the last two
    // must both fall back to the name in brackets. They are committed as 42, 2, 9 and expected as
    // 2, 9, 42, the numeric order of Handle.
    struct Row {
        const char* handle;
        const char* name;
        std::optional<std::vector<std::string>> parameters;
        const char* kernelState;
    } rows[] = {
        {"42", "sleep", std::vector<std::string>{"sleep", "", "a b"}, "S"},
        {"2", "kthreadd", std::vector<std::string>{}, "I"},
        {"9", "zombie", std::nullopt, "Z"},
    };
    NZORHVK20::TCIMDateTime created;
    // The last argument is the offset from UTC in minutes, so this is 07:00:00 UTC and START shows
    // it unchanged.
    created.Set(2026, 12, 22, 7, 0, 0, 0, 0);
    for (const Row& row : rows) {
        const auto instance = cls.CreateInstance({});
        instance->SetProperty("Handle", row.handle, {});
        instance->SetProperty("Name", row.name, {});
        instance->SetProperty("CreationDate", created, {});
        // With the next line this gives 1000 + 2000 ms, shown as 0:00:03.
        instance->SetProperty("KernelModeTime", 1000ull, {});
        instance->SetProperty("UserModeTime", 2000ull, {});
        instance->SetProperty("WorkingSetSize", 8192ull, {});
        instance->SetProperty("ExecutionState", static_cast<unsigned short>(2), {});
        instance->SetProperty("User", "root", {});
        instance->SetProperty("ParentProcessID", "1", {});
        // As an unsigned 32-bit number this is 2^32 - 5; read as signed it is the -5 under NI.
        instance->SetProperty("ProcessNiceValue", 4294967291u, {});
        // For the row with nullopt the property is not set at all, which is different from setting
        // an empty list.
        if (row.parameters) instance->SetProperty("Parameters", *row.parameters, {});
        instance->SetProperty("KernelState", row.kernelState, {});
        instance->Commit({});
    }
    writer->Finish();
    // Arguments that are empty or hold a blank are quoted, so the command line still shows where
    // each begins: the list sleep, "", "a b" keeps its three parts.
    EXPECT_EQ(out.str(),
              "PID PPID USER S NI    RSS    TIME START               COMMAND\n"
              "  2    1 root I -5 8.0KiB 0:00:03 2026-12-22T07:00:00 [kthreadd]\n"
              "  9    1 root Z -5 8.0KiB 0:00:03 2026-12-22T07:00:00 [zombie]\n"
              " 42    1 root S -5 8.0KiB 0:00:03 2026-12-22T07:00:00 sleep \"\" \"a b\"\n");
}

TEST_F(WriterTest, TableWithBytesShowsExactSizes) {
    // Selected columns are headed by the full property names, not by PID or RSS. A missing size
    // stays "-" here too and does not turn into 0.
    EXPECT_EQ(WriteFixture(EOutputFormat::kTable, Selected({"Handle", "WorkingSetSize"}, true)),
              "Handle WorkingSetSize\n"
              "     1        4108288\n"
              "    42          12288\n"
              "  1234              -\n");
}

TEST_F(WriterTest, MofBlocksInWriteOrderSeparatedByABlankLine) {
    const std::string mof = WriteFixture(EOutputFormat::kMof);
    const std::string third =
        "instance of ZORQM_Process\n"
        "{\n"
        "    CSCreationClassName = \"CIM_ComputerSystem\";\n"
        "    CSName = \"host1\";\n"
        "    OSCreationClassName = \"CIM_OperatingSystem\";\n"
        "    OSName = \"Linux 6.1\";\n"
        "    CreationClassName = \"ZORQM_Process\";\n"
        "    Handle = \"1234\";\n"
        "    Name = \"kworker/0:1\";\n"
        "    CreationDate = \"20240229235959.999999-300\";\n"
        "    KernelModeTime = 360000000;\n"
        "    UserModeTime = 5;\n"
        "    ExecutionState = 8;\n"
        "    User = \"\";\n"
        "};\n";
    ASSERT_GE(mof.size(), third.size());
    // Compares the tail of the output, so a blank line or other text after the last block would
    // fail too.
    EXPECT_EQ(mof.substr(mof.size() - third.size()), third);
    // rfind from position 0 can match only at the start, so nothing comes before the first block.
    EXPECT_EQ(mof.rfind("instance of", 0), 0u);
    // Three blocks, a blank line between neighbours and none at the end.
    EXPECT_EQ(mof.find("};\n\ninstance of ZORQM_Process\n{\n    CSCreationClassName"),
              mof.find("};\n"));
    std::size_t blocks = 0;
    // Goes on one character past each match, so a block is not counted twice.
    for (std::size_t at = mof.find("instance of"); at != std::string::npos;
         at = mof.find("instance of", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 3u);
    // MOF writes the stored unsigned value and not the signed nice value of the table.
    EXPECT_NE(mof.find("    Priority = 4294967291;\n"), std::string::npos);
}

TEST_F(WriterTest, PropertyListSelectsAndOrdersForEveryFormat) {
    // The reverse of the order in which the fixture commits these two, so a writer that ignored
    // the selection's order would fail.
    const WriterOptions nameThenHandle = Selected({"Name", "Handle"});
    // Name is not the last column here, so the blank in "my daemon" is written as \x20; left raw,
    // it would read as the start of another cell. Where Name comes last the blank stays.
    EXPECT_EQ(WriteFixture(EOutputFormat::kTable, nameThenHandle),
              "Name         Handle\n"
              "init              1\n"
              "my\\x20daemon     42\n"
              "kworker/0:1    1234\n");
    EXPECT_EQ(WriteFixture(EOutputFormat::kJsonLines, nameThenHandle),
              R"({"class":"ZORQM_Process","properties":{"Name":"init","Handle":"1"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Name":"my daemon","Handle":"42"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Name":"kworker/0:1","Handle":"1234"}})"
              "\n");
    const std::string mof = WriteFixture(EOutputFormat::kMof, nameThenHandle);
    // The + 1 keeps the line feed that ends the first block and drops the blank line after it.
    EXPECT_EQ(mof.substr(0, mof.find("\n\n") + 1),
              "instance of ZORQM_Process\n{\n    Name = \"init\";\n    Handle = \"1\";\n};\n");
    // A selected property the instance lacks is left out, not invented.
    EXPECT_EQ(WriteFixture(EOutputFormat::kJsonLines, Selected({"Priority"})),
              R"({"class":"ZORQM_Process","properties":{"Priority":20}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Priority":4294967291}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{}})"
              "\n");
}

// The first character of text, other than a line feed, that must not reach a
// terminal raw, as "U+XXXX"; empty when there is none. With jsonRules only
// the C0, DEL and C1 controls count.
std::string RawUnsafe(const std::string& text, bool jsonRules) {
    // Steps from one UTF-8 sequence to the next, not byte by byte, as code points such as U+009B
    // or U+202E take several bytes.
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = NZORHVK20::Utf8SequenceAt(text, i, code);
        // A length of 0 means that no valid sequence starts here. Returning is also what keeps the
        // loop from standing still, since i would not move.
        if (length == 0) return "invalid UTF-8";
        // U+202E shows the difference: it counts as unsafe for the table, MOF and CSV, but not
        // under the JSON rules, where 0x9F is the highest code refused.
        const bool unsafe =
            jsonRules ? code < 0x20 || (code >= 0x7F && code <= 0x9F) : IsUnsafeForTerminal(code);
        // Line feeds are let through because the formats end their lines with them. A raw one
        // inside a name is caught by the comparisons with the whole expected output instead.
        if (unsafe && code != '\n') {
            // The longest result, "U+10FFFF" and its terminator, takes 9 of the 16 bytes.
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
            return name;
        }
        i += length;
    }
    return "";
}

// CSV's CRLF line ends as line feeds, so that any other CR shows.
std::string LineFeeds(std::string text) {
    // Erases only the CR of a pair, so the line feed stays and the line count is unchanged.
    // RawUnsafe would report a CR, as it is below 0x20.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

TEST_F(WriterTest, HostileNamesCannotBreakAnyFormat) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    // One hostile name and its expected form in each format. Some literals are split, as in
    // "a\x07" "b", because a hex escape in C++ takes in all the hex digits that follow, and b is
    // one.
    struct Case {
        const char* what;
        std::string name;
        // Escaped byte by byte: U+009B, the bytes C2 9B, becomes \xC2\x9B. A backslash in the name
        // is doubled, so a name that spells out \x1B cannot be taken for an escaped ESC.
        std::string table;  // the cell
        // Escaped as in the table, except that bytes that are not UTF-8 become U+FFFD and a field
        // with a quote or a comma is quoted, its inner quotes doubled.
        std::string csv;    // the field
        // Escaped by code point with four hex digits, so U+009B is \x009B and U+202E is \x202E;
        // CR, line feed and tab have the short forms \r, \n and \t.
        std::string mof;    // inside the quotes
        // The name comes back unchanged except for bad bytes. FF FE gives two U+FFFD, one for each
        // byte, while the cut-off sequence E2 82 gives a single one.
        std::string json;   // the string parsed back
    } cases[] = {
        {"erase screen", "\x1b[2J", "\\x1B[2J", "\\x1B[2J", "\\x001B[2J", "\x1b[2J"},
        {"carriage return", "ok\rfake", "ok\\x0Dfake", "ok\\x0Dfake", "ok\\rfake", "ok\rfake"},
        {"bell",
         "a\x07"
         "b",
         "a\\x07b", "a\\x07b", "a\\x0007b",
         "a\x07"
         "b"},
        {"line feed and tab", "a\nb\tc", "a\\x0Ab\\x09c", "a\\x0Ab\\x09c", "a\\nb\\tc", "a\nb\tc"},
        {"C1 control",
         "a\xC2\x9B"
         "2J",
         "a\\xC2\\x9B2J", "a\\xC2\\x9B2J", "a\\x009B2J",
         "a\xC2\x9B"
         "2J"},
        {"invalid UTF-8",
         "bad\xff\xfe"
         "end",
         "bad\\xFF\\xFEend", "bad" + R + R + "end", "bad" + R + R + "end", "bad" + R + R + "end"},
        {"truncated sequence", "x\xE2\x82", "x\\xE2\\x82", "x" + R, "x" + R, "x" + R},
        {"quote and comma", "say \"hi\", go", "say \"hi\", go", "\"say \"\"hi\"\", go\"",
         "say \\\"hi\\\", go", "say \"hi\", go"},
        {"backslash", "C:\\x1B", "C:\\\\x1B", "C:\\\\x1B", "C:\\\\x1B", "C:\\x1B"},
        {"valid UTF-8 kept", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9",
         "caf\xC3\xA9"},
        {"DEL",
         "a\x7f"
         "b",
         "a\\x7Fb", "a\\x7Fb", "a\\x007Fb",
         "a\x7f"
         "b"},
        {"right-to-left override", "evil\xE2\x80\xAEgpj.exe", "evil\\xE2\\x80\\xAEgpj.exe",
         "evil\\xE2\\x80\\xAEgpj.exe", "evil\\x202Egpj.exe", "evil\xE2\x80\xAEgpj.exe"},
        {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9",
         "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9", "\\x2066x\\x2069", "\xE2\x81\xA6x\xE2\x81\xA9"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9", "a\\x2028b\\x2029",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"},
        {"neighbours of the unsafe ranges kept",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handle is right-aligned under its six-letter header, hence the five blanks before the 7.
        // Name is last, so its blanks stay raw.
        EXPECT_EQ(WriteNamed(EOutputFormat::kTable, c.name),
                  "Handle Name\n     7 " + c.table + "\n");
        EXPECT_EQ(WriteNamed(EOutputFormat::kCsv, c.name), "Handle,Name\r\n7," + c.csv + "\r\n");
        EXPECT_EQ(WriteNamed(EOutputFormat::kMof, c.name),
                  "instance of ZORQM_Process\n{\n    Handle = \"7\";\n    Name = \"" + c.mof +
                      "\";\n};\n");
        const std::string json = WriteNamed(EOutputFormat::kJson, c.name);
        const auto array = nlohmann::json::parse(json);  // throws on broken syntax or bad UTF-8
        // An assertion that ends the test, since the next line reads element 0.
        ASSERT_EQ(array.size(), 1u);
        EXPECT_EQ(array[0]["properties"]["Name"].get<std::string>(), c.json);
        const std::string line = WriteNamed(EOutputFormat::kJsonLines, c.name);
        // The first line feed has to be the last character; one inside the name would split the
        // object over two lines.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per instance";
        EXPECT_EQ(nlohmann::json::parse(line)["properties"]["Name"].get<std::string>(), c.json);
        // Nothing but the line ends of the format itself reaches the terminal
        // raw; JSON leaves the separators and bidi controls to its reader.
        const std::pair<std::string, bool> outputs[] = {
            {WriteNamed(EOutputFormat::kTable, c.name), false},
            {WriteNamed(EOutputFormat::kMof, c.name), false},
            {LineFeeds(WriteNamed(EOutputFormat::kCsv, c.name)), false},
            {json, true},
            {line, true}};
        // The CSV output went through LineFeeds, as RawUnsafe forgives a line feed but not a CR.
        for (const auto& [text, jsonRules] : outputs)
            EXPECT_EQ(RawUnsafe(text, jsonRules), "") << text;
    }
}

// A string array in every format: elements kept apart, each escaped as a
// string of its format is.
TEST_F(WriterTest, StringArraysInEveryFormat) {
    // The table joins the elements with blanks and quotes those that are empty or hold a blank, a
    // quote escaped with a backslash inside: "" "a b" x. A lone backslash is doubled but needs no
    // quotes.
    struct Case {
        const char* what;
        std::vector<std::string> items;
        std::string table;
        std::string mof;
        std::string json;
    } cases[] = {
        {"plain", {"ls", "-l"}, "ls -l", R"({"ls", "-l"})", R"(["ls","-l"])"},
        {"empty", {}, "", "{}", "[]"},
        {"empty and blank elements",
         {"", "a b", "x"},
         R"("" "a b" x)",
         R"({"", "a b", "x"})",
         R"(["","a b","x"])"},
        {"quote and backslash",
         {"say \"hi\"", "C:\\"},
         R"("say \"hi\"" C:\\)",
         R"({"say \"hi\"", "C:\\"})",
         R"(["say \"hi\"","C:\\"])"},
        {"controls and bad UTF-8",
         {"\x1b[2J", "bad\xff"},
         "\\x1B[2J bad\\xFF",
         "{\"\\x001B[2J\", \"bad\xEF\xBF\xBD\"}",
         "[\"\\u001b[2J\",\"bad\xEF\xBF\xBD\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes a new writer and class for each format, so nothing carries over from one call to
        // the next.
        auto write = [&](EOutputFormat format) {
            std::ostringstream out;
            const auto writer = MakeInstanceWriter(format, out, Selected({"Handle", "Parameters"}));
            TMemoryCIMClass cls("ZORQM_UnixProcess",
                                [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
            const auto instance = cls.CreateInstance({});
            instance->SetProperty("Handle", "7", {});
            instance->SetProperty("Parameters", c.items, {});
            instance->Commit({});
            writer->Finish();
            return out.str();
        };
        const std::string table = write(EOutputFormat::kTable);
        // Skips the header line. An empty list gives an empty cell, not the "-" of a missing
        // value, and the line then ends at the 7 without a trailing blank.
        EXPECT_EQ(table.substr(table.find('\n') + 1),
                  "     7" + (c.table.empty() ? "" : " " + c.table) + "\n");
        EXPECT_EQ(write(EOutputFormat::kMof),
                  "instance of ZORQM_UnixProcess\n{\n    Handle = \"7\";\n"
                  "    Parameters = " +
                      c.mof + ";\n};\n");
        const std::string line = write(EOutputFormat::kJsonLines);
        EXPECT_EQ(line, R"({"class":"ZORQM_UnixProcess","properties":{"Handle":"7","Parameters":)" +
                            c.json + "}}\n");
        // The writer's own encoder and nlohmann's tree give the same bytes.
        EXPECT_EQ(nlohmann::ordered_json::parse(line).dump(), line.substr(0, line.size() - 1));
    }
}

// The types beside strings and unsigned integers: a boolean, a signed
// 16-bit offset and an array of codes, in every format.
TEST_F(WriterTest, BooleanSignedAndCodeArrayValuesInEveryFormat) {
    // The writer is made with an explicit selection of four properties, so the headers are their
    // full names and the columns follow the list.
    auto write = [](EOutputFormat format) {
        std::ostringstream out;
        WriterOptions options =
            Selected({"Handle", "KernelThread", "CurrentTimeZone", "Dedicated"});
        const auto writer = MakeInstanceWriter(format, out, options);
        TMemoryCIMClass cls("X", [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
        const auto instance = cls.CreateInstance({});
        instance->SetProperty("Handle", "7", {});
        instance->SetProperty("KernelThread", true, {});
        // The cast makes the value a signed 16-bit one; the minus sign has to survive in all the
        // formats.
        instance->SetProperty("CurrentTimeZone", static_cast<short>(-300), {});
        // The table replaces the codes by their names: 0 is "Not Dedicated", 1 is Unknown and
        // 40000 is "Vendor Reserved", quoted where a name has a blank. The other formats keep the
        // numbers, and CSV joins them with blanks in one field.
        instance->SetProperty("Dedicated", std::vector<std::uint16_t>{0, 1, 40000}, {});
        instance->Commit({});
        writer->Finish();
        return out.str();
    };
    EXPECT_EQ(
        write(EOutputFormat::kTable),
        "Handle KernelThread CurrentTimeZone Dedicated\n"
        "     7 true                    -300 \"Not Dedicated\" Unknown \"Vendor Reserved\"\n");
    EXPECT_EQ(write(EOutputFormat::kCsv),
              "Handle,KernelThread,CurrentTimeZone,Dedicated\r\n7,true,-300,0 1 40000\r\n");
    EXPECT_EQ(write(EOutputFormat::kMof),
              "instance of X\n{\n    Handle = \"7\";\n    KernelThread = true;\n"
              "    CurrentTimeZone = -300;\n    Dedicated = {0, 1, 40000};\n};\n");
    const std::string line = write(EOutputFormat::kJsonLines);
    EXPECT_EQ(line, R"({"class":"X","properties":{"Handle":"7","KernelThread":true,)"
                    R"("CurrentTimeZone":-300,"Dedicated":[0,1,40000]}})"
                    "\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(line).dump(), line.substr(0, line.size() - 1));
    // An array of one is the JSON Lines object between brackets; line already ends with the line
    // feed that stands before the closing one.
    EXPECT_EQ(write(EOutputFormat::kJson), "[\n" + line + "]\n");
}

// The system classes' own table views, with a host and an OS name that carry
// controls, a quote, a '<' and bytes that are not UTF-8.
TEST_F(WriterTest, SystemClassesInTheirTableAndJsonWithHostileNames) {
    // Goes into both CSName and Name of the operating system, so it is tested in a column in the
    // middle of the row as well as in the last one.
    const std::string hostile = "h\x1b]0;x\x07\"<\xff";
    NZORHVK20::TCIMDateTime boot;
    boot.Set(2023, 11, 14, 22, 13, 20, 0, 0);
    // No properties are selected, so the class in the options decides which columns the table has.
    auto write = [&](EOutputFormat format, const char* className) {
        std::ostringstream out;
        WriterOptions options;
        options.classes = {className};
        const auto writer = MakeInstanceWriter(format, out, options);
        TMemoryCIMClass cls(className, [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
        const auto instance = cls.CreateInstance({});
        // Each class gets only some of its properties. For the operating system no users, free
        // memory or swap are set, and those cells must show "-".
        if (std::string(className) == "CIM_OperatingSystem") {
            instance->SetProperty("CSName", hostile, {});
            instance->SetProperty("Name", hostile, {});
            instance->SetProperty("OSType", static_cast<unsigned short>(36), {});
            instance->SetProperty("Version", "6.1.0", {});
            instance->SetProperty("LastBootUpTime", boot, {});
            instance->SetProperty("CurrentTimeZone", static_cast<short>(330), {});
            instance->SetProperty("NumberOfProcesses", 2u, {});
            instance->SetProperty("TotalVisibleMemorySize", 16318412ull, {});
        } else {
            instance->SetProperty("Name", hostile, {});
            instance->SetProperty("NameFormat", "IP", {});
            instance->SetProperty("Dedicated", std::vector<std::uint16_t>{1}, {});
        }
        instance->Commit({});
        writer->Finish();
        return out.str();
    };
    // The table form of hostile: ESC, BEL and the bad byte FF are escaped, while the quote and the
    // '<' stay as they are.
    const std::string cell = "h\\x1B]0;x\\x07\"<\\xFF";
    EXPECT_EQ(write(EOutputFormat::kTable, "CIM_OperatingSystem"),
              "HOST" + std::string(cell.size() - 3, ' ') +
                  "KERNEL BOOT                 TZ USERS PROCS      MEM FREE SWAP NAME\n" + cell +
                  " 6.1.0  2023-11-14T22:13:20 330     -     2 16318412    -    - " + cell + "\n");
    EXPECT_EQ(write(EOutputFormat::kTable, "CIM_ComputerSystem"),
              "FORMAT DEDICATED NAME\nIP     Unknown   " + cell + "\n");
    // JSON escapes the two controls and the quote, and the bad byte becomes U+FFFD.
    const std::string json = "h\\u001b]0;x\\u0007\\\"<\xEF\xBF\xBD";
    EXPECT_EQ(write(EOutputFormat::kJsonLines, "CIM_ComputerSystem"),
              R"({"class":"CIM_ComputerSystem","properties":{"Name":")" + json +
                  R"(","NameFormat":"IP","Dedicated":[1]}})" + "\n");
    const auto parsed = nlohmann::json::parse(write(EOutputFormat::kJson, "CIM_OperatingSystem"));
    // Parsing undoes the escapes, so ESC and BEL are back as raw characters; only the bad byte is
    // changed for good.
    EXPECT_EQ(parsed[0]["properties"]["CSName"], "h\x1b]0;x\x07\"<\xEF\xBF\xBD");
    EXPECT_EQ(parsed[0]["properties"]["CurrentTimeZone"], 330);
}

// Names that are not valid UTF-8, or that meet as one key once repaired, go
// through nlohmann's object (first place, last value); every line is still
// byte for byte what nlohmann writes for the text it parses back, DEL and C1
// escaped.
TEST_F(WriterTest, JsonNamesThatMeetAfterRepairKeepFirstPlaceAndLastValue) {
    const std::string kFffd = "\xEF\xBF\xBD";
    NZORHVK20::TCIMDateTime date;
    date.Set(2026, 12, 22, 8, 30, 15, 250000, 60);
    using Write = std::pair<std::string, NZORHVK20::TCIMValue>;
    // In the first case A\xff and A\xfe both turn into A and U+FFFD. The key stays where the first
    // one stood, between Handle and Name, and holds "second". In the next case the later value has
    // another type as well: 2 gives way to the largest 64-bit number.
    struct Case {
        const char* what;
        std::vector<Write> writes;
        // A name listed twice is written once, at its first place. Names with bad bytes are
        // selected by those same bytes, and the output follows the selection: B before A.
        std::vector<std::string> selection;  // empty: every property
        std::string properties;              // the expected "properties" object
    } cases[] = {
        {"two bad names, one key",
         {{"Handle", NZORHVK20::TCIMValue("7")},
          {"A\xff", NZORHVK20::TCIMValue("first")},
          {"Name", NZORHVK20::TCIMValue("x")},
          {"A\xfe", NZORHVK20::TCIMValue("second")}},
         {},
         R"({"Handle":"7","A)" + kFffd + R"(":"second","Name":"x"})"},
        {"a valid name meets its repaired twin",
         {{"A" + kFffd, NZORHVK20::TCIMValue(static_cast<unsigned short>(2))},
          {"A\xff", NZORHVK20::TCIMValue(std::numeric_limits<unsigned long long>::max())}},
         {},
         R"({"A)" + kFffd + R"(":18446744073709551615})"},
        {"one bad name, nothing to meet",
         {{"Bad\xc3", NZORHVK20::TCIMValue("q\"b\\c\x01\x7f")}},
         {},
         R"({"Bad)" + kFffd + R"(":"q\"b\\c\u0001\u007f"})"},
        {"every kind of value behind a bad name",
         {{"D\xff", NZORHVK20::TCIMValue(date)},
          {"U\xff", NZORHVK20::TCIMValue(4294967291u)},
          {"L\xff", NZORHVK20::TCIMValue(std::vector<std::string>{"a\n", "b\xff"})}},
         {},
         "{\"D" + kFffd + "\":\"20261222083015.250000+060\",\"U" + kFffd + "\":4294967291,\"L" +
             kFffd + "\":[\"a\\n\",\"b" + kFffd + "\"]}"},
        {"a name selected twice",
         {{"Handle", NZORHVK20::TCIMValue("7")}, {"Name", NZORHVK20::TCIMValue("x")}},
         {"Handle", "Name", "Handle"},
         R"({"Handle":"7","Name":"x"})"},
        {"bad names selected",
         {{"A\xff", NZORHVK20::TCIMValue("a")}, {"B\xff", NZORHVK20::TCIMValue("b")}},
         {"B\xff", "A\xff"},
         "{\"B" + kFffd + "\":\"b\",\"A" + kFffd + "\":\"a\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        const auto writer =
            MakeInstanceWriter(EOutputFormat::kJsonLines, out, Selected(c.selection));
        TMemoryCIMClass cls("ZORQM_Process",
                            [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
        const auto instance = cls.CreateInstance({});
        for (const Write& write : c.writes) instance->SetProperty(write.first, write.second, {});
        instance->Commit({});
        // Read without Finish, since a JSON Lines object is complete once its instance is
        // committed.
        const std::string line = out.str();
        EXPECT_EQ(line, R"({"class":"ZORQM_Process","properties":)" + c.properties + "}\n");
        std::string again = nlohmann::ordered_json::parse(line).dump();
        // nlohmann's dump escapes the controls below 0x20 but leaves DEL and C1 raw. The same step
        // the writer's output needs is applied here in place, or the case with \x7f would differ.
        EscapeJsonDelAndC1(again);
        EXPECT_EQ(again + "\n", line);
    }
}

TEST(TableCells, ValueFormatting) {
    // GiB is the largest unit, so 2^64 - 1 bytes are 2^34, or 17179869184.0GiB. 3723004 ms are 1
    // h, 2 min and 3.004 s. A state without a name, such as 7, is given as its number.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {FormatByteSize(0, false), "0B"},
        {FormatByteSize(1023, false), "1023B"},
        {FormatByteSize(1024, false), "1.0KiB"},
        {FormatByteSize(12288, false), "12.0KiB"},
        {FormatByteSize(1048575, false), "1.0MiB"},  // 1023.999 KiB rounds up into the next unit
        {FormatByteSize(4108288, false), "3.9MiB"},
        {FormatByteSize(1073741824, false), "1.0GiB"},
        {FormatByteSize(std::numeric_limits<std::uint64_t>::max(), false), "17179869184.0GiB"},
        {FormatByteSize(4108288, true), "4108288"},
        {FormatMilliseconds(0), "0:00:00.000"},
        {FormatMilliseconds(3723004), "1:02:03.004"},
        {FormatMilliseconds(360000000), "100:00:00.000"},
        {FormatCpuTime(3724999), "1:02:04"},  // cut to whole seconds, as ps does
        {FormatCpuTime(0), "0:00:00"},
        {FormatExecutionState(2), "Ready"},
        {FormatExecutionState(3), "Running"},
        {FormatExecutionState(4), "Blocked"},
        {FormatExecutionState(8), "Stopped"},
        {FormatExecutionState(11), "Hung"},
        {FormatExecutionState(7), "7"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

namespace {

// Instances with a Handle and the given properties, committed in this order
// to a writer with those options; returns what it wrote.
struct Row {
    // Text, so that rows can also have handles such as "007" and "x1", which sorting must treat
    // differently.
    std::string handle;
    std::optional<std::string> name;
    std::optional<unsigned long long> size;
    // Defaults to nullopt, so the width test can list rows of three values.
    std::optional<NZORHVK20::TCIMDateTime> created = std::nullopt;
};

std::string WriteRows(EOutputFormat format, const WriterOptions& options,
                      const std::vector<Row>& rows) {
    std::ostringstream out;
    const auto writer = MakeInstanceWriter(format, out, options);
    TMemoryCIMClass cls("ZORQM_Process",
                        [&](const NZORHVK20::ICIMInstance& i) { writer->Write(i); });
    for (const Row& row : rows) {
        const auto instance = cls.CreateInstance({});
        instance->SetProperty("Handle", row.handle, {});
        // A value that is not there leaves the property off, which sorts last. That is not the
        // same as a zero: the row with size 0 is written as 0B.
        if (row.name) instance->SetProperty("Name", *row.name, {});
        if (row.size) instance->SetProperty("WorkingSetSize", *row.size, {});
        if (row.created) instance->SetProperty("CreationDate", *row.created, {});
        instance->Commit({});
    }
    // A sorted output cannot begin before the last instance is in, so without Finish the rows
    // would be missing.
    writer->Finish();
    return out.str();
}

// The Handle column of a table written with --no-header, one line each.
std::string Handles(const std::string& table) {
    // Works only where Handle is the first column and the header is off. Each line needs a
    // character other than a blank, as substr throws when its start is npos.
    std::istringstream lines(table);
    std::string handles;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        // Where no blank follows the handle, find gives npos, the length becomes very large and
        // substr stops at the end of the line.
        handles += (handles.empty() ? "" : " ") + line.substr(start, line.find(' ', start) - start);
    }
    return handles;
}

TEST(SortTest, KeysCompareByTheirCimTypeMissingLastTiesInCommitOrder) {
    using fixture::Point;
    // Committed as 10, 9, 100, 007, x1, the order in which ties must stay. In UTC the dates are
    // 01:00 for x1, 11:00 for 9, 12:00 for 10 and a microsecond later for 007; 100 has none.
    const std::vector<Row> rows = {
        {"10", "b", 300, Point(2026, 1, 1, 12, 0, 0, 0, 0)},
        {"9", "B", std::nullopt, Point(2026, 1, 1, 12, 0, 0, 1, 60)},  // 11:00 UTC, earliest
        {"100", std::nullopt, 300, std::nullopt},
        {"007", "a", 20, Point(2026, 1, 1, 12, 0, 0, 1, 0)},        // a microsecond after 10
        {"x1", "b", 4000, Point(2025, 12, 31, 23, 0, 0, 0, -120)},  // 2026-01-01 01:00 UTC
    };
    struct Case {
        // Keys are parted by commas, with blanks around them ignored and a '-' in front for
        // descending; -handle shows that case does not matter. With "-Name, Handle" the two b rows
        // come first, 10 before x1 by Handle, then a, then B, then the row without a name.
        std::string sort;
        // For -WorkingSetSize, 10 stays before 100 although both have 300: descending order
        // reverses the comparison, not the ties.
        std::string handles;
    } cases[] = {
        {"", "007 9 10 100 x1"},  // the table's own order: Handle as a number, text after
        {"Handle", "007 9 10 100 x1"},
        {"-handle", "x1 100 10 9 007"},
        {"Name", "9 007 10 x1 100"},  // bytewise: "B" before "a"; ties keep commit order
        {"-Name, Handle", "10 x1 007 9 100"},
        {"WorkingSetSize", "007 10 100 x1 9"},
        {"-WorkingSetSize", "x1 10 100 007 9"},  // missing last in either direction
        {"CreationDate", "x1 9 10 007 100"},
        {" -CreationDate ,Name", "007 10 9 x1 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort);
        WriterOptions options = Selected({"Handle", "Name"});
        // Handles would take a header line for a row.
        options.header = false;
        // The empty text stands for no --sort at all, so options.sort is left as it is and the
        // table's own order applies.
        if (!c.sort.empty()) options.sort = ParseSortKeys(c.sort, {"ZORQM_Process"});
        EXPECT_EQ(Handles(WriteRows(EOutputFormat::kTable, options, rows)), c.handles);
    }
    // Other formats keep the commit order unless asked.
    WriterOptions options = Selected({"Handle"});
    EXPECT_EQ(WriteRows(EOutputFormat::kCsv, options, rows),
              "Handle\r\n10\r\n9\r\n100\r\n007\r\nx1\r\n");
    // The sort key need not be among the selected properties: WorkingSetSize orders the lines, but
    // only Handle is written.
    options.sort = ParseSortKeys("-WorkingSetSize", {"ZORQM_Process"});
    EXPECT_EQ(WriteRows(EOutputFormat::kJsonLines, options, rows),
              R"({"class":"ZORQM_Process","properties":{"Handle":"x1"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"10"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"100"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"007"}})"
              "\n"
              R"({"class":"ZORQM_Process","properties":{"Handle":"9"}})"
              "\n");
}

TEST_F(WriterTest, CsvHasAHeaderCrlfAndTheValuesOfJson) {
    // The last row keeps its place for what it lacks: nothing between the commas for Priority and
    // WorkingSetSize, but a quoted "" for the User that is there and empty. Numbers and dates are
    // the stored values, as in JSON, not the short forms of the table.
    EXPECT_EQ(
        WriteFixture(EOutputFormat::kCsv),
        "CSCreationClassName,CSName,OSCreationClassName,OSName,CreationClassName,Handle,Name,"
        "Priority,CreationDate,KernelModeTime,UserModeTime,WorkingSetSize,ExecutionState,User\r\n"
        "CIM_ComputerSystem,host1,CIM_OperatingSystem,Linux 6.1,ZORQM_Process,1,init,20,"
        "20261222083015.250000+060,1060,3723004,4108288,2,root\r\n"
        "CIM_ComputerSystem,host1,CIM_OperatingSystem,Linux 6.1,ZORQM_Process,42,my daemon,"
        "4294967291,20261222070000.000000+000,0,999,12288,11,www-data\r\n"
        "CIM_ComputerSystem,host1,CIM_OperatingSystem,Linux 6.1,ZORQM_Process,1234,kworker/0:1,,"
        "20240229235959.999999-300,360000000,5,,8,\"\"\r\n");
    WriterOptions options = Selected({"Handle", "Name"});
    options.header = false;
    EXPECT_EQ(WriteFixture(EOutputFormat::kCsv, options),
              "1,init\r\n42,my daemon\r\n1234,kworker/0:1\r\n");
    // No instance: the header alone.
    std::ostringstream out;
    // The columns are known from the selection, so the header can be written although no instance
    // came.
    MakeInstanceWriter(EOutputFormat::kCsv, out, Selected({"Handle", "Name"}))->Finish();
    EXPECT_EQ(out.str(), "Handle,Name\r\n");
}

// Wide characters take two columns, so the cells after them stay in line;
// with a width, the last column is cut with "…" and no line is wider.
TEST(TableFitTest, CellsAreMeasuredInTerminalColumnsAndTheLastIsCut) {
    const std::vector<Row> rows = {
        {"1", "\xE6\x97\xA5\xE6\x9C\xAC", 4108288},  // 日本: 4 columns
        {"22", "e\xCC\x81t\xC3\xA9", 12288},         // é as e + combining acute: 3
        {"333", "a-rather-long-command-name", 0},
        {"4444", "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5", 1},  // 10 columns
    };
    WriterOptions options = Selected({"Name", "WorkingSetSize", "Handle"});
    // Gives the padding of the expected rows. For the first, the name takes 4 of 26 columns, which
    // leaves 22, then one blank as separator, then 8 because 3.9MiB fills 6 of 14.
    const auto blanks = [](std::size_t n) { return std::string(n, ' '); };
    // Name is 26 columns wide, WorkingSetSize 14, Handle 6.
    EXPECT_EQ(WriteRows(EOutputFormat::kTable, options, rows),
              "Name" + blanks(23) + "WorkingSetSize Handle\n" + "\xE6\x97\xA5\xE6\x9C\xAC" +
                  blanks(22 + 1 + 8) + "3.9MiB" + blanks(6) + "1\n" + "e\xCC\x81t\xC3\xA9" +
                  blanks(23 + 1 + 7) + "12.0KiB" + blanks(5) + "22\n" +
                  "a-rather-long-command-name" + blanks(1 + 12) + "0B" + blanks(4) + "333\n" +
                  "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5" +
                  blanks(16 + 1 + 12) + "1B" + blanks(3) + "4444\n");
    options = Selected({"Handle", "Name"});
    options.width = 12;  // 7 for Handle and its blank, 5 left for Name
    // "a-ra" and the ellipsis fill the 5 columns exactly. Of the long wide name two characters, 4
    // columns, fit before the ellipsis; the name of 4 columns is left whole.
    EXPECT_EQ(WriteRows(EOutputFormat::kTable, options, rows),
              "Handle Name\n"
              "     1 \xE6\x97\xA5\xE6\x9C\xAC\n"
              "    22 e\xCC\x81t\xC3\xA9\n"
              "   333 a-ra\xE2\x80\xA6\n"
              "  4444 \xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6\n");  // a wide character never half-cut
    // A width of 0 sets no limit, so no line may hold an ellipsis.
    options.width = 0;
    EXPECT_EQ(WriteRows(EOutputFormat::kTable, options, rows).find("\xE2\x80\xA6"),
              std::string::npos);
}

TEST(TableFitTest, DisplayWidthAndCut) {
    struct Case {
        std::string text;
        std::size_t width;
        // The ellipsis counts as a column of the 4. Three wide characters are cut to one, since
        // two and the ellipsis would take 5. The escape \x1B has 4 columns itself and leaves no
        // room for the ellipsis, so it goes as a whole; a doubled backslash takes 2 and fits after
        // the a.
        std::string cut4;  // CutToWidth(text, 4)
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcde", 5, "abc\xE2\x80\xA6"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5", 6, "\xE6\x97\xA5\xE2\x80\xA6"},
        {"\\x1B[2J", 7, "\xE2\x80\xA6"},  // an escape is never split
        {"a\\\\bcd", 6, "a\\\\\xE2\x80\xA6"},
        {"\xEF\xBF\xBD", 1, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
        EXPECT_EQ(CutToWidth(c.text, 4), c.cut4) << c.text;
    }
    // With no columns there is no room even for the ellipsis; with one, the ellipsis is all that
    // is left.
    EXPECT_EQ(CutToWidth("abc", 0), "");
    EXPECT_EQ(CutToWidth("abc", 1), "\xE2\x80\xA6");
}

}  // namespace
