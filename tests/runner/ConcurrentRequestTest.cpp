// The real plug-ins asked from several threads at once through the runner's
// host, as the server's workers ask them (both classes at the same time):
// every request gets every process, this one included, while the registry
// is read and lines are logged. make test-tsan runs it under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/PluginHost.h"
#include "tests/support/RecordingLogger.h"

using namespace hvk::runner;

namespace {

const std::string kPlugins = std::string(HVK_PLUGIN_BUILD_DIR);

TEST(ConcurrentRequestTest, ThreadsRequestThePluginAtOnce) {
    const LoggerCapture log;
    PluginHost host;
    host.Load({kPlugins + "/libprocess.pi.so", kPlugins + "/libunixprocess.pi.so"});
    const std::string self = std::to_string(getpid());
    constexpr int kThreads = 6, kRounds = 3;
    std::atomic<int> misses{0}, requests{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const char* className = t % 2 ? "ZORQM_UnixProcess" : "ZORQM_Process";
        threads.emplace_back([&, className] {
            for (int r = 0; r < kRounds; ++r) {
                std::vector<std::string> handles;
                host.Request({className}, [&](const NZORHVK20::ICIMInstance& instance) {
                    const auto* handle = instance.FindProperty("Handle");
                    if (handle) handles.push_back(handle->GetString());
                });
                if (std::find(handles.begin(), handles.end(), self) == handles.end()) ++misses;
                ++requests;
                EXPECT_EQ(host.Plugins().size(), 2u);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(requests, kThreads * kRounds);
    EXPECT_EQ(misses, 0);
}

}  // namespace
