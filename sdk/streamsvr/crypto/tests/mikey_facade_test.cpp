// The MIKEY facade: a server and a client exchange messages as Base64 text
// and arrive at the same traffic keys.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "infra/base64.h"
#include "testsupport/svrlog_capture.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_mikey/mikeymessage.h"
#include "streamsvr_mikey/mikeysettings.h"

using Korvex::StreamSvr::CMikeyMessage;
using Korvex::StreamSvr::CMikeySettings;
using Korvex::StreamSvr::Mikey;

namespace {

// 27 characters; callers pass sizeof minus one so that the closing NUL is not part of the key.
const char kPsk[] = "0123456789abcdef-stream-key";
const uint32_t kVideo = 0x11112222;
const uint32_t kAudio = 0x33334444;

// The static helpers report failures through EXPECT, so a test goes on with whatever they return.
class MikeyFacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tampered copies of one message are sent many times.
        CMikeySettings::setReplayCacheSize(0);
    }
    void TearDown() override
    {
        // The cache size is a static setting that outlives the fixture, so it is put back for the
        // tests that follow.
        CMikeySettings::setReplayCacheSize(CMikeySettings::kDefaultReplayCacheSize);
    }
    bool logged(const std::string& text) const { return m_log.contains(text); }
    testsupport::SvrLogCapture m_log;

    // The server's offer for the two senders.
    static std::string offer(Mikey& server)
    {
        // The key and the senders must be set before the offer is made; without a sender
        // InitiatorCreateMessage fails.
        EXPECT_EQ(server.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1), 0);
        server.AddSender(kAudio);
        server.AddSender(kVideo);
        char text[2048];
        // Goes in as the room in the buffer and comes back as the length of the text.
        int length = sizeof(text);
        EXPECT_EQ(server.InitiatorCreateMessage(text, &length), 0);
        return std::string(text, length);
    }

    static std::vector<uint8_t> tek(Mikey& side, uint32_t ssrc)
    {
        // GenerateTEK is not told how much room there is, so the 16 bytes must be ready before the
        // call.
        std::vector<uint8_t> key(16);
        int length = 0;
        EXPECT_EQ(side.GenerateTEK(ssrc, key.data(), &length), 0);
        EXPECT_EQ(length, 16);
        return key;
    }

    static std::string encode(const std::vector<char>& bytes)
    {
        // The result is read back up to its NUL, so the buffer needs room for the terminator as
        // well.
        std::vector<char> text(Korvex::Utils::base64EncodeLen(static_cast<int>(bytes.size())));
        Korvex::Utils::base64Encode(text.data(), bytes.data(), static_cast<int>(bytes.size()));
        return std::string(text.data());
    }
    static std::vector<char> decode(const std::string& text)
    {
        std::vector<char> bytes(Korvex::Utils::base64DecodeLen(text.c_str()));
        // The first size is only an estimate made from the text; the vector is then cut to the
        // number of bytes really decoded.
        bytes.resize(Korvex::Utils::base64Decode(bytes.data(), text.c_str()));
        return bytes;
    }
};

}  // namespace

TEST_F(MikeyFacadeTest, InitiatorAndResponderDeriveTheSameKeys)
{
    Mikey server;
    const std::string text = offer(server);
    ASSERT_FALSE(text.empty());

    Mikey client;
    ASSERT_EQ(client.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1), 0);
    // The text need not end with a NUL.
    std::string framed = text + "\r\nm=video";
    // Only the length of the offer is passed, although more text follows in the same buffer. This
    // call returns 1 for success and 0 for failure, unlike the 0 and -1 of the others.
    ASSERT_EQ(client.ResponderAuthenticate(framed.data(), static_cast<int>(text.size())), 1);
    char reply[2048];
    int replyLength = sizeof(reply);
    ASSERT_EQ(client.ResponderCreateMessage(reply, &replyLength), 0);
    const std::vector<char> replyBytes = decode(std::string(reply, replyLength));
    // The reply is parsed by the message class itself, which shows that it is a well-formed
    // responder message and not just some text.
    auto parsed = CMikeyMessage::parseMessage(
        reinterpret_cast<const uint8_t*>(replyBytes.data()), static_cast<int>(replyBytes.size()));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isResponderMessage());

    for (uint32_t ssrc : {kVideo, kAudio}) {
        // The server is never given the reply, so its keys come from its own offer alone.
        EXPECT_EQ(tek(server, ssrc), tek(client, ssrc)) << std::hex << ssrc;
    }
    // The SSRC goes into the derivation, so two senders under one offer do not share a key.
    EXPECT_NE(tek(server, kVideo), tek(server, kAudio));
    // A second offer draws a new traffic-generating key.
    Mikey again;
    const std::string second = offer(again);
    EXPECT_NE(second, text);
    // Key and senders are the same as before, so only a newly drawn secret can make the traffic
    // keys differ.
    EXPECT_NE(tek(again, kVideo), tek(server, kVideo));
}

TEST_F(MikeyFacadeTest, EveryTamperedByteFailsAuthentication)
{
    Mikey server;
    const std::vector<char> bytes = decode(offer(server));
    // Guards the loop below, which would pass without checking anything if the message were empty.
    ASSERT_GT(bytes.size(), 100u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::vector<char> tampered = bytes;
        // One flipped bit is enough. The loop covers the whole message, so some changes break its
        // structure and others only its authentication; both must return 0.
        tampered[i] ^= 0x01;
        const std::string text = encode(tampered);
        // A new client for each byte keeps an earlier failure from influencing the next result.
        Mikey client;
        ASSERT_EQ(client.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1), 0);
        EXPECT_EQ(client.ResponderAuthenticate(text.data(), static_cast<int>(text.size())), 0)
            << "byte " << i;
    }
    // The untouched message still passes, and a wrong key does not.
    const std::string text = encode(bytes);
    // The control case: the same encoding step with unchanged bytes passes, so the failures above
    // come from the flipped bit.
    Mikey good;
    good.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1);
    EXPECT_EQ(good.ResponderAuthenticate(text.data(), static_cast<int>(text.size())), 1);
    Mikey wrong;
    wrong.SetMikeyConfig(Mikey::kExchangePsk, "another key", 11);
    EXPECT_EQ(wrong.ResponderAuthenticate(text.data(), static_cast<int>(text.size())), 0);
    EXPECT_TRUE(logged("ResponderAuthenticate fail."));
}

// The decoded size is checked from the text's length before decoding.
TEST_F(MikeyFacadeTest, OverlongMessageIsRefusedBeforeDecoding)
{
    Mikey client;
    client.SetMikeyConfig(Mikey::kExchangePsk, kPsk, sizeof(kPsk) - 1);
    // Four characters carry three bytes, so 2730 give 2047. The text is still refused, since zero
    // bytes are no valid message, but not for its length.
    const std::string atLimit(2730, 'A');  // 2047 bytes
    EXPECT_EQ(client.ResponderAuthenticate(atLimit.data(), static_cast<int>(atLimit.size())), 0);
    EXPECT_FALSE(logged("is too long"));

    // 2732 * 3 / 4 = 2049, and the log line must name that size.
    const std::string over(2732, 'A');  // 2049 bytes
    EXPECT_EQ(client.ResponderAuthenticate(over.data(), static_cast<int>(over.size())), 0);
    EXPECT_TRUE(logged("decodelen:2049 is too long !"));
}

TEST_F(MikeyFacadeTest, ConfigurationAndOrderErrors)
{
    char text[2048];
    int length = sizeof(text);
    {
        Mikey m;
        // A null key, a negative length and 1024 bytes are refused; 1023 is the longest key
        // accepted here.
        EXPECT_EQ(m.SetMikeyConfig(0, nullptr, 4), -1);
        EXPECT_EQ(m.SetMikeyConfig(0, kPsk, -1), -1);
        const std::string longKey(1024, 'k');
        EXPECT_EQ(m.SetMikeyConfig(0, longKey.data(), 1024), -1);
        EXPECT_EQ(m.SetMikeyConfig(0, longKey.data(), 1023), 0);
    }
    {
        // The refused type stays and makes the offer fail too.
        Mikey m;
        EXPECT_EQ(m.SetMikeyConfig(1, kPsk, sizeof(kPsk) - 1), -1);
        EXPECT_TRUE(logged("Unsupport Key Exchange Type"));
        m.AddSender(kVideo);
        EXPECT_EQ(m.InitiatorCreateMessage(text, &length), -1);
    }
    {
        Mikey m;
        m.SetMikeyConfig(0, kPsk, sizeof(kPsk) - 1);
        EXPECT_EQ(m.InitiatorCreateMessage(text, &length), -1);  // no sender
        unsigned char key[16];
        int keyLength = 0;
        // The failed offer above left no key agreement behind, so there is nothing to derive from.
        EXPECT_EQ(m.GenerateTEK(kVideo, key, &keyLength), -1);  // no key agreement made
        Mikey fresh;
        fresh.SetMikeyConfig(0, kPsk, sizeof(kPsk) - 1);
        EXPECT_EQ(fresh.GenerateTEK(kVideo, key, &keyLength), -1);
        // A reply needs an offer that was authenticated first.
        EXPECT_EQ(fresh.ResponderCreateMessage(text, &length), -1);
    }
    {
        Mikey m;
        m.SetMikeyConfig(0, kPsk, sizeof(kPsk) - 1);
        m.AddSender(kVideo);
        int small = 100;  // the offer's text does not fit
        EXPECT_EQ(m.InitiatorCreateMessage(text, &small), -1);
        EXPECT_TRUE(logged("Mikey Message length error."));
    }
    {
        Mikey m;  // never configured
        // The text decodes to three zero bytes. Failure is 0 here, not -1.
        EXPECT_EQ(m.ResponderAuthenticate("AAAA", 4), 0);
        EXPECT_TRUE(logged("ResponderAuthenticate  MikeyMessage Error!"));
    }
}

TEST_F(MikeyFacadeTest, KeysCanBeAskedFromSeveralThreads)
{
    Mikey server;
    offer(server);
    // Taken before the threads start, as the value that each of them must see.
    const std::vector<uint8_t> expected = tek(server, kVideo);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&server, &expected] {
            for (int i = 0; i < 50; ++i) {
                std::vector<uint8_t> key(16);
                int length = 0;
                // Adds senders while other threads derive keys. All four threads add the same 50
                // SSRCs, so repeats occur too, and none of this may change the video key.
                server.AddSender(kAudio + i);
                // A failed ASSERT inside the lambda leaves only that lambda, so the other threads
                // run on and can still be joined.
                ASSERT_EQ(server.GenerateTEK(kVideo, key.data(), &length), 0);
                ASSERT_EQ(key, expected);
            }
        });
    }
    for (std::thread& t : threads) {
        // The threads hold references to locals of this test, so they must end before it returns.
        t.join();
    }
}
