// Replays a fuzz target's seed corpus as an ordinary test, so every build
// (sanitized and i386 included) checks the target's rules on those inputs.
// A broken rule aborts, as it does under the fuzzer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

// Named after the target (HVK_FUZZ_TARGET), e.g. FuzzCorpus.stat_record.
TEST(FuzzCorpus, HVK_FUZZ_TARGET) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HVK_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()),
                  0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0u) << "no seeds in " << HVK_FUZZ_CORPUS;
}
