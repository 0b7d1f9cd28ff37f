// JSON Lines in blocks: what reaches the stream, when, and in how many
// writes; a terminal still gets each line at once.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "host/MemoryCIMClass.h"
#include "runner/BlockOutput.h"
#include "runner/JsonWriter.h"
#include "tests/runner/FixtureInstances.h"

using namespace hvk::runner;

namespace {

using namespace std::chrono_literals;

// Keeps what each flush of the stream hands on, as one piece; safe to read
// while the timer thread writes.
class FlushRecorder : public std::streambuf {
public:
    std::vector<std::string> Pieces() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pieces_;
    }
    std::string Unflushed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_;
    }
    // Waits up to ten seconds for `count` pieces.
    bool WaitFor(std::size_t count) {
        for (int i = 0; i < 1000 && Pieces().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return Pieces().size() >= count;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.append(text, static_cast<std::size_t>(size));
        return size;
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (c != traits_type::eof()) pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    int sync() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty()) pieces_.push_back(std::move(pending_));
        pending_.clear();
        return 0;
    }

private:
    std::mutex mutex_;
    std::string pending_;
    std::vector<std::string> pieces_;
};

std::string Lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "{\"line\":" + std::to_string(i) + "}\n";
    return text;
}

TEST(BlockOutputTest, HeldUntilFlushThenWrittenInOnePiece) {
    FlushRecorder recorder;
    std::ostream out(&recorder);
    BlockOutput blocks(out, 1h);
    for (int i = 0; i < 100; ++i) blocks.Append(Lines(i, i + 1));
    EXPECT_TRUE(recorder.Pieces().empty());
    EXPECT_EQ(recorder.Unflushed(), "");
    blocks.Flush();
    EXPECT_EQ(recorder.Pieces(), std::vector<std::string>{Lines(0, 100)});
    blocks.Flush();
    EXPECT_EQ(recorder.Pieces().size(), 1u) << "an empty flush wrote something";
}

TEST(BlockOutputTest, FullBlockGoesOutAtOnceAndTheRestAtDestruction) {
    FlushRecorder recorder;
    std::ostream out(&recorder);
    const std::string line = Lines(10, 11);  // 12 bytes
    {
        BlockOutput blocks(out, 1h, 4 * line.size());
        for (int i = 0; i < 9; ++i) blocks.Append(line);
        std::string four;
        for (int i = 0; i < 4; ++i) four += line;
        EXPECT_EQ(recorder.Pieces(), (std::vector<std::string>{four, four}));
    }
    ASSERT_EQ(recorder.Pieces().size(), 3u);
    EXPECT_EQ(recorder.Pieces()[2], line);
}

// Nobody calls Flush: the timer writes each waiting block, the first line
// with it, while the caller is away.
TEST(BlockOutputTest, TimerWritesAWaitingBlockOnItsOwn) {
    FlushRecorder recorder;
    std::ostream out(&recorder);
    BlockOutput blocks(out, 5ms);
    blocks.Append(Lines(0, 2));
    ASSERT_TRUE(recorder.WaitFor(1));
    blocks.Append(Lines(2, 3));
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Pieces(), (std::vector<std::string>{Lines(0, 2), Lines(2, 3)}));
    blocks.Flush();
    EXPECT_EQ(recorder.Pieces().size(), 2u);
}

// Lines appended from one thread while the timer writes from another come
// out whole and in order.
TEST(BlockOutputTest, LinesKeepTheirOrderWhileTheTimerWrites) {
    FlushRecorder recorder;
    std::ostream out(&recorder);
    {
        BlockOutput blocks(out, 1ms, 512);
        for (int i = 0; i < 5000; ++i) {
            blocks.Append(Lines(i, i + 1));
            if (i % 500 == 0) std::this_thread::sleep_for(3ms);
        }
    }
    std::string all;
    for (const std::string& piece : recorder.Pieces()) {
        EXPECT_EQ(piece.back(), '\n') << "a piece ends inside a line";
        all += piece;
    }
    EXPECT_EQ(all, Lines(0, 5000));
    EXPECT_LT(recorder.Pieces().size(), 5000u);
}

// The same bytes either way; a line at a time (a terminal) flushes after
// every instance, blocks only at Finish.
TEST(BlockOutputTest, JsonLinesInBlocksAreTheSameBytes) {
    std::size_t count = 0;
    const fixture::Process* processes = fixture::Processes(count);
    ASSERT_GT(count, 1u);
    std::string written[2];
    for (const bool blocks : {false, true}) {
        FlushRecorder recorder;
        std::ostream out(&recorder);
        JsonWriter writer(out, {}, true, blocks);
        std::size_t committed = 0;
        NZORHVK20::TMemoryCIMClass cls("ZORQM_Process", [&](const NZORHVK20::ICIMInstance& i) {
            writer.Write(i);
            ++committed;
            EXPECT_EQ(recorder.Pieces().size(), blocks ? 0u : committed);
        });
        for (std::size_t i = 0; i < count; ++i) fixture::CommitProcess(cls, processes[i]);
        writer.Finish();
        EXPECT_EQ(recorder.Pieces().size(), blocks ? 1u : count);
        for (const std::string& piece : recorder.Pieces()) written[blocks] += piece;
    }
    EXPECT_EQ(written[true], written[false]);
    EXPECT_NE(written[false].find("\"class\":\"ZORQM_Process\""), std::string::npos);
}

}  // namespace
