/*
 * Checks two stores: the last error code, which belongs to one thread, and the table of error
 * texts, which the whole process shares through a singleton. Since texts stay registered from one
 * test to the next, each message test keeps to its own codes: 0x5000 to 0x5002, 0x5101 to 0x5103,
 * and 0x6000 upwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/error.h"
#include "testsupport/wait.h"

using namespace Korvex::Ravud;

TEST(LastError, EachThreadKeepsItsOwnCode)
{
    setLastError(0x77);
    // Workers only count mismatches; the main thread asserts on the total after the joins.
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (getLastError() != 0) {
                ++wrong;  // a new thread reads 0
            }
            const uint32_t code = 0x10030000u + i;
            if (!setLastError(code)) {
                ++wrong;
            }
            ++ready;
            // Holds each thread until the eight codes are stored. With one shared variable, at
            // least seven threads would then read a foreign code.
            testsupport::waitUntil([&] { return ready.load() == 8; });
            for (int n = 0; n < 1000; ++n) {
                if (getLastError() != code) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0x77u, getLastError()) << "other threads did not touch this one";
    EXPECT_EQ(0x77u, getLastError()) << "reading does not clear";
    EXPECT_TRUE(setLastError(0xFFFFFFFFu));
    EXPECT_EQ(0xFFFFFFFFu, getLastError());
}

TEST(ErrorMessages, LaterRegistrationWinsAndNullIsEmpty)
{
    std::string text;
    EXPECT_FALSE(getErrorMessage(0x5000, text)) << "never registered";
    EXPECT_TRUE(setErrorMessage(0x5001, "first"));
    EXPECT_TRUE(setErrorMessage(0x5001, "second"));
    ASSERT_TRUE(getErrorMessage(0x5001, text));
    EXPECT_EQ("second", text);
    // A null text still counts as registered: the lookup succeeds and empties text, while the
    // unknown code 0x5000 gives false.
    EXPECT_TRUE(setErrorMessage(0x5002, nullptr));
    ASSERT_TRUE(getErrorMessage(0x5002, text));
    EXPECT_EQ("", text);
    EXPECT_EQ(CErrorMessageManager::instance(), CErrorMessageManager::instance());
}

TEST(ErrorMessages, RangeTableIsWalkedOncePerFlag)
{
    static const ErrorText kTable[] = {
        {0x5101, "first of the range"},
        {0x5102, nullptr},
        {0x5103, "last of the range"},
    };
    std::once_flag once;
    registerErrorTexts(once, kTable);
    std::string text;
    ASSERT_TRUE(getErrorMessage(0x5101, text));
    EXPECT_EQ("first of the range", text);
    ASSERT_TRUE(getErrorMessage(0x5102, text));
    EXPECT_EQ("", text);
    ASSERT_TRUE(getErrorMessage(0x5103, text));
    EXPECT_EQ("last of the range", text);

    // A later registration through the same flag does not undo a text
    // replaced since; setErrorMessages always writes.
    setErrorMessage(0x5103, "replaced");
    registerErrorTexts(once, kTable);
    ASSERT_TRUE(getErrorMessage(0x5103, text));
    EXPECT_EQ("replaced", text);
    setErrorMessages(kTable);
    ASSERT_TRUE(getErrorMessage(0x5103, text));
    EXPECT_EQ("last of the range", text);
    // A null table with a count of 3 only has to return without reading an entry.
    setErrorMessages(nullptr, 3);
}

TEST(ErrorMessages, RegistrationFromManyThreads)
{
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 200; ++i) {
                // The temporary string dies with this statement, so the lookups after the joins
                // can match only if the text was copied. Thread t uses offsets t * 1000 to t *
                // 1000 + 199, so no two threads write the same code.
                setErrorMessage(0x6000 + t * 1000 + i, std::to_string(t * 1000 + i).c_str());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (uint32_t t = 0; t < 8; ++t) {
        // Samples i = 0, 37, 74, 111, 148 and 185 of each thread's texts.
        for (uint32_t i = 0; i < 200; i += 37) {
            std::string text;
            ASSERT_TRUE(getErrorMessage(0x6000 + t * 1000 + i, text));
            EXPECT_EQ(std::to_string(t * 1000 + i), text);
        }
    }
}
