#include "host/OSSpecific.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "host/CIMSchemaHelper.h"
#include "host/HVKException.h"

using namespace NZORHVK20;

namespace {

// A file in a fresh directory, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/hvk-host-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        for (const std::string& file : files_) std::remove(file.c_str());
        rmdir(path_.c_str());
    }
    std::string Write(const std::string& name, const std::string& content) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        files_.push_back(file);
        return file;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace

TEST(CaptureFile, ReturnsEveryByteOfRegularFiles) {
    TempDir dir;
    std::string large;
    for (int i = 0; i < 70000; ++i) large += static_cast<char>(i % 251);  // NULs and high bytes
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"NULs inside and at the end", std::string("USER=root\0HOME=/root\0", 21)},
        {"larger than any first read", large},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TOSSpecific::CaptureFile(dir.Write("f", c.content)), c.content) << c.name;
    }
}

TEST(CaptureFile, ReadsProcFilesThatReportSizeZero) {
    // e.g. "4242 (host_core_tests) R 4241 ..."
    const std::string stat = TOSSpecific::CaptureFile("/proc/self/stat");
    const std::string prefix = std::to_string(getpid()) + " (";
    EXPECT_EQ(stat.compare(0, prefix.size(), prefix), 0) << stat;
    EXPECT_EQ(stat.back(), '\n') << "cut short: " << stat;
}

TEST(CaptureFile, UnreadablePathsThrowCodeFiveNamingPathAndReason) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"missing file", dir.Path() + "/absent", "No such file or directory"},
        {"directory", dir.Path(), "Is a directory"},
        {"empty path", "", "No such file or directory"},
    };
    const int before = OpenDescriptors();
    for (const Case& c : cases) {
        try {
            TOSSpecific::CaptureFile(c.path);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const THVKException& e) {
            EXPECT_EQ(e.GetStatusCode().GetCode(), THVKStatusCode::kFileNotReadable) << c.name;
            EXPECT_STREQ(e.what(), "file not readable") << c.name;
            EXPECT_EQ(e.Detail().rfind(c.path + ": ", 0), 0u) << c.name << ": " << e.Detail();
            EXPECT_NE(e.Detail().find(c.reason), std::string::npos) << c.name << ": " << e.Detail();
        }
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a failed capture leaked a descriptor";
}

TEST(OSSpecific, OperatingSystemNameIsReadOnceAndUnquoted) {
    const std::string name = TOSSpecific::GetOperatingSystemName();
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name.front(), '"');
    EXPECT_NE(name.back(), '"');
    EXPECT_EQ(name.find('\n'), std::string::npos);
    EXPECT_EQ(TOSSpecific::GetOperatingSystemName(), name);
}

TEST(CIMSchemaHelper, FixedClassNamesAndTheHostName) {
    const boost::shared_ptr<ICIMNamespace> ns;  // the helpers do not need one
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    EXPECT_EQ(TCIMSchemaHelper::GetSystemCreationClassName(ns), "CIM_ComputerSystem");
    EXPECT_EQ(TCIMSchemaHelper::GetOperatingSystemCreationClassName(ns), "CIM_OperatingSystem");
    EXPECT_EQ(TCIMSchemaHelper::GetSystemName(ns), host);
}
