// The runner's server on the real Unix plug-in: GetInstance of a process,
// which reads that process only, gives the instance that the enumeration
// (the full inventory) gives, for pid 1 and for a child; a pid with no
// process is CIM_ERR_NOT_FOUND.
#include <gtest/gtest.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/server/CimRequests.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/ServerProcess.h"

namespace {

const std::string kRunner = std::string(HVK_BINARY_DIR) + "/bin/hvk-inventory";
const std::string kUnixPlugin = std::string(HVK_PLUGIN_BUILD_DIR) + "/libunixprocess.pi.so";

std::string Text(pugi::xml_node node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

std::string Post(const ServerProcess& server, const std::string& method,
                 const std::string& params) {
    const auto reply =
        HttpExchange(server.Port(), false, CimPostText(method, CimCall(method, params)));
    return reply ? reply->body : std::string();
}

// The INSTANCE of each Handle asked, as the enumeration writes it.
std::map<std::string, std::string> Enumerated(const ServerProcess& server) {
    pugi::xml_document document;
    document.load_string(
        Post(server, "EnumerateInstances", ClassNameParam("ZORQM_UnixProcess")).c_str());
    std::map<std::string, std::string> instances;
    for (const auto& found : document.select_nodes("//VALUE.NAMEDINSTANCE/INSTANCE")) {
        const pugi::xml_node handle =
            found.node().find_child_by_attribute("PROPERTY", "NAME", "Handle");
        instances[handle.child_value("VALUE")] = Text(found.node());
    }
    return instances;
}

std::string GotInstance(const ServerProcess& server, const std::string& handle) {
    pugi::xml_document document;
    document.load_string(
        Post(server, "GetInstance", InstanceNameParam(Key("Handle", handle), "ZORQM_UnixProcess"))
            .c_str());
    const pugi::xml_node instance = document.select_node("//IRETURNVALUE/INSTANCE").node();
    if (instance) return Text(instance);
    return std::string("error ") + document.select_node("//ERROR").node().attribute("CODE").value();
}

TEST(NarrowedServerTest, GetInstanceGivesTheEnumeratedInstance) {
    if (access(kRunner.c_str(), X_OK) != 0) GTEST_SKIP() << kRunner << " is not built";
    ChildProcess sleeper({"sleep", "300"});
    ASSERT_GT(sleeper.Pid(), 0);
    const std::string child = std::to_string(sleeper.Pid());
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + child + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "sleep") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ServerProcess server(
        {kRunner, "--plugin", kUnixPlugin, "--serve", "127.0.0.1:0", "--log-level", "0"});
    ASSERT_FALSE(server.Url().empty()) << server.Err();
    for (const std::string& handle : {std::string("1"), child}) {
        // pid 1 may move between two reads: the views must agree in one of a few tries.
        std::string got, listed;
        for (int attempt = 0; attempt < 5 && (got.empty() || got != listed); ++attempt) {
            got = GotInstance(server, handle);
            listed = Enumerated(server)[handle];
        }
        EXPECT_NE(listed, "") << handle;
        EXPECT_EQ(got, listed) << handle;
    }
    pid_t none = 0;
    std::ifstream pidMax("/proc/sys/kernel/pid_max");
    ASSERT_TRUE(pidMax >> none);  // one past the largest pid the kernel hands out
    EXPECT_EQ(GotInstance(server, std::to_string(none)), "error 6");
    sleeper.Stop(SIGKILL);
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
