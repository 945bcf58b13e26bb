/*
 * Checks the name tables against literal text, the lookups at and beyond their limits, and the
 * debug command that drives the verbose flag. The early strings are filled by another unit's
 * static initialiser before main, so comparing them here shows that the tables were already usable
 * at that time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtspsvr_names/server_names.h"
#include "varedovuradi/debug_command.h"

namespace Korvex {
namespace StreamApp {

// Defined in the early reader unit and assigned by its static object; the tests only read them.
extern std::string g_earlyRtsp;
extern std::string g_earlyTeardown;
extern std::string g_earlySnapshot;
extern std::string g_earlyCookie;
extern const void* g_earlyRtspAddress;

namespace {

TEST(ServerNames, ReadableFromAnotherUnitsStaticInitialiser) {
    EXPECT_EQ("RTSP", g_earlyRtsp);
    EXPECT_EQ("TEARDOWN", g_earlyTeardown);
    EXPECT_EQ("Snapshot", g_earlySnapshot);
    EXPECT_EQ("x-sessioncookie: ", g_earlyCookie);
    // One definition: the other unit saw this very array.
    EXPECT_EQ(static_cast<const void*>(kCfgNameRtsp), g_earlyRtspAddress);
}

// Compares the number field as well as the text, since a row out of place would make the indexed
// lookup return the wrong name.
TEST(ServerNames, MethodTableMatchesTheParserNumbers) {
    const char* const expected[] = {"OPTIONS", "DESCRIBE", "ANNOUNCE", "SETUP", "PLAY", "RECORD",
                                    "PAUSE", "TEARDOWN", "SET_PARAMETER", "GET_PARAMETER", "UNKNOWN"};
    for (int i = 0; i < kRtspMethodCount; ++i) {
        EXPECT_EQ(i, kRtspMethodTable[i].method);
        EXPECT_STREQ(expected[i], kRtspMethodTable[i].name);
        EXPECT_STREQ(expected[i], rtspMethodName(i));
    }
    // The nearest numbers outside the valid range 0 to 10.
    EXPECT_EQ(nullptr, rtspMethodName(-1));
    EXPECT_EQ(nullptr, rtspMethodName(11));
}

TEST(ServerNames, StreamTypesAndObservedTables) {
    const char* const types[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
    for (int i = 0; i < kStreamTypeCount; ++i) EXPECT_STREQ(types[i], streamTypeName(i));
    EXPECT_EQ(nullptr, streamTypeName(5));
    EXPECT_EQ(nullptr, streamTypeName(-1));
    const char* const observed[] = {"RTSP", "Encode", "Multicast", "NTP", "RemoteChannel", "NetAutoAdaptEncode"};
    for (int i = 0; i < kObservedConfigCount; ++i) EXPECT_STREQ(observed[i], kObservedConfigNames[i]);
    EXPECT_STREQ("Qos", kCfgNameQos);
    EXPECT_STREQ("MultiRTPAV", kCfgNameMultiRtpAv);
    EXPECT_STREQ("MultiRTPKX", kCfgNameMultiRtpKx);
    EXPECT_STREQ("RemoteDevice", kCfgNameRemoteDevice);
    EXPECT_STREQ("GET", kHttpMethodGet);
    EXPECT_STREQ("POST", kHttpMethodPost);
}

TEST(ServerNames, DebugCommandIsRegisteredOnceAtLoadAndSetsTheFlag) {
    VarEdovuradi::TFuncBox& box = VarEdovuradi::CR3Daemon::Registry();
    VarEdovuradi::TFuncBox::Entry entry;
    // No test registers the command before this point, so finding it proves that the static object
    // in the library did so at load.
    ASSERT_TRUE(box.Find("QuickMulticastDebug", &entry));
    EXPECT_EQ("调试打印开关(0-关闭，非零-开启)", entry.help);
    // Already there: a second registration adds nothing.
    const int before = box.Count();
    EXPECT_EQ(0, registerServerDebugCommands());
    EXPECT_EQ(before, box.Count());

    EXPECT_FALSE(quickMulticastVerbose());
    // The value 3 shows that any non-zero number switches the flag on, not just 1. The later call
    // with 0 also puts the flag back for whatever runs next in the process.
    EXPECT_EQ(0, box.Call("QuickMulticastDebug", 3));
    EXPECT_TRUE(quickMulticastVerbose());
    EXPECT_EQ(0, box.Call("QuickMulticastDebug", 0));
    EXPECT_FALSE(quickMulticastVerbose());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
