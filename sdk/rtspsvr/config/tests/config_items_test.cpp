/*
 * Checks the plain records that carry stream settings: deep copying, self-assignment, comparison
 * and starting values. One helper fills a multicast record as the common starting point, so a test
 * can change a single field and see what copying or comparison makes of it. Array addresses are
 * compared as well as contents, because the address shows whether storage was shared, kept or
 * replaced.
 */
#include <gtest/gtest.h>

#include "rtspsvr_config/config_items.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamApp;

namespace {

MulticastGroupConfig group(int channel, const char* stream, int port)
{
    MulticastGroupConfig g;
    g.enable = true;
    g.channel = channel;
    g.streamType = stream;
    g.localAddrType = "IPV4";
    g.localAddr = "0.0.0.0";
    g.multicastAddr = "224.1.2.4";
    g.port = port;
    g.ttl = 64;
    return g;
}

CMulticastConfig twoOfEach()
{
    CMulticastConfig m;
    // Has to size the audio array along with the video one, since the loop writes both and there
    // is no separate audio resize.
    m.resizeRtp(2);
    m.resizeTs(2);
    m.resizeUdp(2);
    m.resizeKx(2);
    for (int i = 0; i < 2; ++i) {
        m.m_rtp_multicast[i] = group(0, "Main", 40000 + 16 * i);
        m.m_rtp_multicast_audio[i] = group(0, "Main", 40002 + 16 * i);
        m.m_ts_multicast[i] = group(0, "Main", 20000 + 16 * i);
        m.m_udp_multicast[i] = group(0, "Main", 50000 + 16 * i);
        m.m_kx_multicast[i] = group(0, "Main", 30000 + 16 * i);
    }
    return m;
}

TEST(MulticastConfig, CopiesAreDeepAndEqual)
{
    CMulticastConfig a = twoOfEach();
    CMulticastConfig b(a);
    EXPECT_NE(a.m_ts_multicast, b.m_ts_multicast);
    EXPECT_TRUE(a == b);
    // A write through the copy must leave the source at 20000 + 16 = 20016; a shared array would
    // show 1.
    b.m_ts_multicast[1].port = 1;
    EXPECT_EQ(20016, a.m_ts_multicast[1].port);
    CMulticastConfig c;
    c = a;
    EXPECT_TRUE(c == a);
    // Assigning an empty record must drop the old arrays, leaving a null pointer and a zero count.
    CMulticastConfig empty;
    c = empty;
    EXPECT_EQ(nullptr, c.m_rtp_multicast);
    EXPECT_EQ(0, c.m_rtp_audio_element_size);
}

TEST(MulticastConfig, SelfAssignmentKeepsEverything)
{
    CMulticastConfig a = twoOfEach();
    const MulticastGroupConfig* before = a.m_kx_multicast;
    // Assignment through a reference is still self-assignment: releasing the array before copying
    // would destroy the source.
    CMulticastConfig& alias = a;
    a = alias;
    EXPECT_EQ(before, a.m_kx_multicast);
    EXPECT_EQ(30016, a.m_kx_multicast[1].port);
    EXPECT_TRUE(a == twoOfEach());
}

TEST(MulticastConfig, InequalityNamesTheArrayAndIndex)
{
    // Each row makes one change and gives the log text the comparison must leave. The RTP text
    // keeps a literal [i] with the index in front, the others put the number in the brackets, and
    // a differing count is reported as sizes.
    struct Case {
        const char* name;
        void (*change)(CMulticastConfig&);
        const char* message;
    } cases[] = {
        {"rtp ttl", [](CMulticastConfig& m) { m.m_rtp_multicast[1].ttl = 1; },
         "[i = 1]m_rtp_multicast[i] != rhs.m_rtp_multicast[i]"},
        {"ts ttl", [](CMulticastConfig& m) { m.m_ts_multicast[1].ttl = 1; }, "m_ts_multicast[1] != rhs.m_ts_multicast[1]"},
        {"udp addr", [](CMulticastConfig& m) { m.m_udp_multicast[0].multicastAddr = "224.9.9.9"; },
         "m_udp_multicast[0] != rhs.m_udp_multicast[0]"},
        {"audio port", [](CMulticastConfig& m) { m.m_rtp_multicast_audio[0].port = 1; },
         "m_rtp_multicast_audio[0] != rhs.m_rtp_multicast_audio[0]"},
        {"kx stream", [](CMulticastConfig& m) { m.m_kx_multicast[1].streamType = "Extra1"; },
         "m_kx_multicast[1] != rhs.m_kx_multicast[1]"},
        {"count", [](CMulticastConfig& m) { m.resizeTs(3); },
         "rtp_size=2, rhs's=2, ts_size=3, rhs's=2, udp_size=2, rhs's=2,kx_size=2, rhs's=2."},
    };
    for (const Case& c : cases) {
        testsupport::SvrLogCapture log;
        CMulticastConfig changed = twoOfEach();
        c.change(changed);
        EXPECT_FALSE(changed == twoOfEach()) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.all();
    }
}

TEST(RemoteChannelsConfig, AssignmentFromAnEqualRecordKeepsItsArray)
{
    CRemoteChannelsConfig a(2);
    a.items[0] = {true, "dev1", 3};
    a.items[1] = {false, "dev2", 0};
    CRemoteChannelsConfig b(a);
    const RemoteChannelItem* kept = b.items;
    b = a;
    EXPECT_EQ(kept, b.items);
    EXPECT_TRUE(b == a);
    // The records now differ, so assignment has to replace the array. From here on kept serves
    // only as an address, as its memory may be gone.
    a.items[1].channel = 5;
    b = a;
    EXPECT_NE(kept, b.items);
    EXPECT_EQ(5, b.items[1].channel);
    b = b;
    EXPECT_EQ(5, b.items[1].channel);
}

TEST(ConfigItems, NewRecordsStartEmpty)
{
    CEncodeConfig e;
    for (int s = 0; s < CEncodeConfig::kSlots; ++s) {
        // Unset counts and channels start at -1, which cannot be mistaken for channel 0.
        EXPECT_EQ(-1, e.audioChannels[s].count);
        for (int k = 0; k < CEncodeConfig::kMaxAudioChannels; ++k) {
            EXPECT_EQ(-1, e.audioChannels[s].channels[k]);
        }
        EXPECT_FALSE(e.streamEnable[s].audioEnable);
        EXPECT_FALSE(e.streamEnable[s].videoEnable);
    }
    CNetAutoAdaptorConfig n(2);
    n.entries[1].adapt[3] = true;
    CNetAutoAdaptorConfig copy(n);
    copy = copy;
    ASSERT_EQ(2, copy.count);
    EXPECT_TRUE(copy.entries[1].adapt[3]);
    EXPECT_FALSE(copy.entries[0].adapt[0]);
    CRemoteDevicesConfig d(1);
    d.items[0].id = "a";
    CRemoteDevicesConfig d2;
    d2 = d;
    d2 = d2;
    EXPECT_EQ("a", d2.items[0].id);
}

}  // namespace
