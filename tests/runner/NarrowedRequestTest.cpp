// The request narrowed to pids through the runner's host, against the full
// request filtered by Handle: the same instances, in the same order, for
// pid 1 and for a child of this test; a plug-in without the narrowed
// request still gets the full one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/PluginHost.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingLogger.h"

using namespace hvk::runner;

namespace {

const std::string kPlugins = std::string(HVK_PLUGIN_BUILD_DIR);

// One instance as text: each property "name=value", in write order.
std::string Text(const NZORHVK20::ICIMInstance& instance) {
    std::string text = instance.GetClassName();
    for (const auto& [name, value] : instance.GetProperties())
        text += "\n" + name + "=" + value.ToString();
    return text;
}

std::vector<std::string> Instances(PluginHost& host, const std::string& className,
                                   const std::vector<std::string>& handles,
                                   const std::vector<pid_t>* pids) {
    std::vector<std::string> kept;
    host.Request(
        {className},
        [&](const NZORHVK20::ICIMInstance& instance) {
            const auto* handle = instance.FindProperty("Handle");
            for (const std::string& wanted : handles) {
                if (handle && handle->GetString() == wanted) kept.push_back(Text(instance));
            }
        },
        pids);
    return kept;
}

void AwaitExec(pid_t pid, const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(NarrowedRequestTest, GivesWhatTheFullRequestGivesForThosePids) {
    const LoggerCapture log;
    PluginHost host;
    host.Load({kPlugins + "/libprocess.pi.so", kPlugins + "/libunixprocess.pi.so"});
    EXPECT_TRUE(host.Narrows("ZORQM_UnixProcess"));
    EXPECT_TRUE(host.Narrows("ZORQM_UnixProcessStatisticalInformation"));
    EXPECT_FALSE(host.Narrows("ZORQM_Process"));  // its contract keeps the full request
    ChildProcess sleeper({"sleep", "300"});
    ASSERT_GT(sleeper.Pid(), 0);
    AwaitExec(sleeper.Pid(), "sleep");
    const std::vector<std::string> handles = {"1", std::to_string(sleeper.Pid())};
    const std::vector<pid_t> pids = PidsOf({"1", handles[1], "0", "99999999999"});
    ASSERT_EQ(pids, (std::vector<pid_t>{1, sleeper.Pid()}));
    for (const char* className :
         {"ZORQM_UnixProcess", "ZORQM_UnixProcessStatisticalInformation", "ZORQM_Process"}) {
        // pid 1 may move between two reads (its times, its memory): the two
        // views must agree in one of a few tries.
        std::vector<std::string> narrowed, full;
        for (int attempt = 0; attempt < 5; ++attempt) {
            narrowed = Instances(host, className, handles, &pids);
            full = Instances(host, className, handles, nullptr);
            if (narrowed == full) break;
        }
        ASSERT_EQ(full.size(), 2u) << className;
        EXPECT_EQ(narrowed, full) << className;
    }
    sleeper.Stop(SIGKILL);
}

// A narrowed request reads nothing beyond its pids: a pid with no process
// gives nothing, and a request with none asks for nothing.
TEST(NarrowedRequestTest, ReadsOnlyThePidsAsked) {
    const LoggerCapture log;
    PluginHost host;
    host.Load({kPlugins + "/libunixprocess.pi.so"});
    const std::vector<pid_t> self = {getpid()}, none = {};
    std::vector<std::string> handles;
    const auto collect = [&](const NZORHVK20::ICIMInstance& instance) {
        handles.push_back(instance.FindProperty("Handle")->GetString());
    };
    host.Request({"ZORQM_UnixProcess"}, collect, &self);
    EXPECT_EQ(handles, std::vector<std::string>{std::to_string(getpid())});
    handles.clear();
    host.Request({"ZORQM_UnixProcess"}, collect, &none);
    EXPECT_TRUE(handles.empty());
}

}  // namespace
