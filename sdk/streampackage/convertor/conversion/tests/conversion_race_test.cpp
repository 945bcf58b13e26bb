// Eight threads create, feed, stop and release conversions at once: every
// handle handed out is owned by one thread only, and the table ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "streampackage_convertor/stream_conv_manager.h"

using namespace Korvex::StreamConvertor;

namespace {

void drop(const uint8_t*, uint32_t, void*) {}
void dropFile(const uint8_t*, uint32_t, int64_t, int64_t, void*) {}

// Two access units of a tiny H.264 stream (SPS, PPS, IDR; then P).
const uint8_t kStream[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xAB, 0x40, 0x50, 0x1E, 0xC8,
                           0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0,
                           0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x10, 0x55};

}  // namespace

TEST(ConversionRace, EightThreadsCreateAndReleaseConversions)
{
    CStreamConvManager& m = CStreamConvManager::instance();
    std::atomic<int> owners[CStreamConvManager::kSlots];
    for (auto& o : owners) {
        o.store(0);
    }
    std::atomic<int> doubles{0};
    std::atomic<int> failures{0};
    // Enough repetitions for the format to be detected and frames to flow.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 120; ++i) {
        stream.insert(stream.end(), kStream, kStream + sizeof(kStream));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                int32_t h = 0;
                const int kind = (t + i) % 3;
                const int result = kind == 0   ? m.createStreamConvertor(0, 0, drop, nullptr, &h)
                                   : kind == 1 ? m.createStreamConvertor(0, 1, drop, nullptr, &h)
                                               : m.createCallbackConvertor(3, dropFile, nullptr, &h, 0);
                if (result != 0 || h <= 0 || h >= CStreamConvManager::kSlots) {
                    failures.fetch_add(1);
                    continue;
                }
                if (owners[h].fetch_add(1) != 0) {
                    doubles.fetch_add(1);
                }
                m.inputData(h, stream.data(), static_cast<int32_t>(stream.size()));
                m.inputData(h, kStream, sizeof(kStream));
                m.stop(h);
                owners[h].fetch_sub(1);
                if (m.release(h) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(0, doubles.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, m.liveCount());
}
