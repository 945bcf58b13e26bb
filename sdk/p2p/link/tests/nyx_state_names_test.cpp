/*
 * Checks the lookup from a machine and state number to its text, through the shared NyxStateNames
 * instance and two per-machine helpers. A table of cases runs through both lookup(), which reports
 * a missing text by returning false, and name(), which gives a fixed fallback string instead. A
 * second test covers buffers too small, empty or null.
 */
#include <gtest/gtest.h>

#include <string>

#include "p2p_link/nyx_state_names.h"

using namespace Korvex::Nyx;

namespace {

TEST(NyxStateNames, EveryMachineHasItsTextsAndGapsHaveNone)
{
    struct Case {
        int machine;
        int number;
        const char* text;  // null: no text
    };
    // Rows sit on both sides of a gap or end: relay channel 12 and 16 have texts, 13 and 15
    // between them none. The last two rows give machine numbers outside the valid range. Texts
    // must match byte for byte, spelling included.
    const Case cases[] = {
        {nyxMachineProxy, 3, "Proxy Online"},
        {nyxMachineP2PChannel, 2, "p2p channel NonExist"},
        {nyxMachineDirectChannel, 3, "direct channel Stun Sucess"},
        {nyxMachineDirectChannel, 10, "direct channel Finish"},
        {nyxMachineDirectChannel, 11, nullptr},
        {nyxMachineProxyChannel, 2, "proxy channel Conn Sucess"},
        {nyxMachinePtcpChannel, 4, "ptcp channel Disconnect"},
        {nyxMachineP2PClient, 6, "p2p client Online"},
        {nyxMachineSession, 5, nullptr},
        {nyxMachineSession, 6, "Session Conn Sucess"},
        {nyxMachineSession, 7, "Session DisConnect"},
        {nyxMachineRelayChannel, 12, "relay channel BindTokenFail"},
        {nyxMachineRelayChannel, 13, nullptr},
        {nyxMachineRelayChannel, 15, nullptr},
        {nyxMachineRelayChannel, 16, "relay channel IceWaitConfig"},
        {nyxMachineRelayChannel, 19, "relay channel IceFail"},
        {nyxMachineLocalChannel, 3, "local channel Fail"},
        {nyxMachineLocalChannel, -1, nullptr},
        {nyxMachineCount, 0, nullptr},
        {-1, 0, nullptr},
    };
    const NyxStateNames& names = NyxStateNames::instance();
    for (const Case& c : cases) {
        char buffer[256];
        bool found = names.lookup(c.machine, c.number, buffer, sizeof(buffer));
        EXPECT_EQ(found, c.text != nullptr) << c.machine << ":" << c.number;
        EXPECT_STREQ(names.name(c.machine, c.number), c.text != nullptr ? c.text : "unkown state")
            << c.machine << ":" << c.number;
        // The buffer starts uninitialised, so it is compared only after a successful lookup.
        if (found) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
    for (int state = 0; state <= 10; ++state) {
        EXPECT_STRNE(directChannelStateName(state), "unkown state") << state;
    }
    EXPECT_STREQ(directChannelStateName(14), "unkown state");
    EXPECT_STREQ(sessionStateName(5), "unkown state");
}

TEST(NyxStateNames, LookupCutsToTheBufferAndAlwaysTerminates)
{
    // Six bytes hold five characters and the terminator: "Proxy Online" is cut to "Proxy", and the
    // lookup still counts as found.
    char small[6];
    ASSERT_TRUE(NyxStateNames::instance().lookup(nyxMachineProxy, 3, small, sizeof(small)));
    EXPECT_STREQ(small, "Proxy");
    EXPECT_FALSE(NyxStateNames::instance().lookup(nyxMachineProxy, 3, small, 0));
    EXPECT_FALSE(NyxStateNames::instance().lookup(nyxMachineProxy, 3, nullptr, 10));
}

}  // namespace
