// The talkback stream separator: packets and heads, split anywhere, the
// 32-item limit, the canonical heads and the received head's own length,
// and broken streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtspsvr_talkback/talkback_separator.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Checks the talkback separator as a reader of a socket would use it. packet builds one framed
// packet ('$', a channel byte, a four-byte big-endian length, the payload), and feed plays a byte
// string into the separator's own buffer in pieces of a chosen size, copying out what is cut. The
// tests vary the piece size and the stream, then compare channels, bytes and batch sizes. A
// separator keeps unfinished bytes between calls, so a test may call feed several times on the
// same object.
std::string packet(int channel, const std::string& payload) {
    std::string p = "$";
    p += static_cast<char>(channel);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    p += static_cast<char>(n >> 24);
    p += static_cast<char>(n >> 16);
    p += static_cast<char>(n >> 8);
    p += static_cast<char>(n);
    return p + payload;
}

// One item as cut, holding its own copy of the bytes so that a later read into the separator
// cannot change a result.
struct Cut {
    int channel;
    std::string bytes;
};

// Feeds bytes in reads of at most step bytes; collects every item and
// drains the 32-item batches. false when the stream was reported broken.
bool feed(CHttpTalkbackStreamSeparator& sep, const std::string& bytes, size_t step, std::vector<Cut>& out,
          std::vector<int>* counts = nullptr) {
    size_t at = 0;
    while (at < bytes.size()) {
        int room = 0;
        uint8_t* buf = sep.GetBuffer(&room);
        // No room means the separator can take nothing more, which counts as a broken stream; the
        // check also keeps the cast to size_t below from a negative room.
        if (buf == nullptr || room <= 0) return false;
        const size_t n = std::min({step, bytes.size() - at, static_cast<size_t>(room)});
        std::memcpy(buf, bytes.data() + at, n);
        at += n;
        int got = sep.separate(static_cast<int>(n));
        // A positive result is the number of items ready, 0 means more bytes are needed, and a
        // negative one leaves the loop and makes feed fail.
        while (got > 0) {
            if (counts) counts->push_back(got);
            int count = 0;
            StreamSvr::SeparatorItem* items = sep.getPacket(&count);
            for (int i = 0; i < count; ++i) {
                out.push_back({items[i].channel, std::string(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                                                             items[i].frame.size())});
                EXPECT_EQ(static_cast<int>(items[i].frame.size()), items[i].length);
            }
            // A full batch may hide more items, so separate(0) cuts on without new bytes. With 40
            // packets in one read, the first call gives 32, this one gives 8, and the short batch
            // ends the loop.
            got = count == CHttpTalkbackStreamSeparator::kItemBlock ? sep.separate(0) : 0;
        }
        if (got < 0) return false;
    }
    return true;
}

TEST(TalkbackSeparator, FortyPacketsGiveThirtyTwoThenEight) {
    CHttpTalkbackStreamSeparator sep;
    std::string stream;
    // Packets differ in channel and letter, so a lost or swapped one shows: packet 27 has channel
    // 1 and ten times 'b'.
    for (int i = 0; i < 40; ++i) stream += packet(i % 2, std::string(10, static_cast<char>('a' + i % 26)));
    std::vector<Cut> out;
    std::vector<int> counts;
    ASSERT_TRUE(feed(sep, stream, stream.size(), out, &counts));
    EXPECT_EQ((std::vector<int>{32, 8}), counts);
    ASSERT_EQ(40u, out.size());
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(i % 2, out[i].channel);
        EXPECT_EQ(std::string(10, static_cast<char>('a' + i % 26)), out[i].bytes);
    }
}

TEST(TalkbackSeparator, PartialPayloadWaitsForTheRest) {
    CHttpTalkbackStreamSeparator sep;
    std::string payload;
    // The values wrap at 256, so the payload holds zero bytes and also '$' (i = 188 gives 1316,
    // which is 36 modulo 256). Only cutting by the length field gets it whole.
    for (int i = 0; i < 1000; ++i) payload += static_cast<char>(i * 7);
    const std::string p = packet(3, payload);
    std::vector<Cut> out;
    // The first 506 bytes are the 6-byte packet head and 500 of the 1000 payload bytes.
    ASSERT_TRUE(feed(sep, p.substr(0, 506), 506, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(feed(sep, p.substr(506), 10000, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(3, out[0].channel);
    EXPECT_EQ(payload, out[0].bytes);
}

TEST(TalkbackSeparator, HeadsAreCanonicalAndConsumeTheirOwnLength) {
    const std::string audio = packet(0, "AUDIO-FRAME");
    struct Row {
        std::string head;
        const char* canonical;
    } rows[] = {
        {kTalkRequestHead, kTalkRequestHead},
        {kTalkReplyHead, kTalkReplyHead},
        // Shorter and longer than the canonical text: the packet behind is intact.
        {"POST /videotalk HTTP/1.1\r\n\r\n", kTalkRequestHead},
        {std::string("POST /videotalk HTTP/1.1\r\nAuthorization: Digest username=\"u\", response=\"") +
             std::string(300, 'x') + "\"\r\nHOST: Talk Server/1.0\r\n\r\n",
         kTalkRequestHead},
        {"HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\n\r\n", kTalkReplyHead},
    };
    for (const Row& r : rows) {
        // Steps of 1 and 7 split heads and packets at many places; 100000 offers as much as the
        // buffer takes.
        for (size_t step : {size_t(1), size_t(7), size_t(100000)}) {
          // As received (the server reads credentials, the client a status)
          // or canonical.
          for (bool keepReceived : {false, true}) {
            CHttpTalkbackStreamSeparator sep(keepReceived);
            std::vector<Cut> out;
            // The two packets behind the head show how much was consumed: skipping the canonical
            // length instead of the received one would start the next cut in the wrong place.
            ASSERT_TRUE(feed(sep, r.head + audio + audio, step, out)) << r.head;
            ASSERT_EQ(3u, out.size()) << r.head << " step " << step;
            EXPECT_EQ(-1, out[0].channel);
            EXPECT_EQ(keepReceived ? r.head : std::string(r.canonical), out[0].bytes);
            EXPECT_EQ("AUDIO-FRAME", out[1].bytes);
            EXPECT_EQ("AUDIO-FRAME", out[2].bytes);
          }
        }
    }
}

TEST(TalkbackSeparator, BrokenStreams) {
    testsupport::SvrLogCapture log;
    std::string tooLong = "$";
    // Appended as a character, since a "\0" literal would add nothing; for the same reason the
    // length bytes below are given with an explicit count.
    tooLong += '\0';
    tooLong += std::string("\x00\x00\x7f\xfb", 4);  // 32763: one above the limit
    tooLong += "xxxx";
    struct Row {
        std::string bytes;
        const char* logged;
    } rows[] = {
        {"GET /other HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\n\r\n", "talk parse fail"},
        {tooLong, "is larger than"},
        {std::string("$\0\xff\xff\xff\xff", 6), "is larger than"},
        {std::string(40000, 'a'), "talk parse fail"},
    };
    for (const Row& r : rows) {
        CHttpTalkbackStreamSeparator sep;
        std::vector<Cut> out;
        EXPECT_FALSE(feed(sep, r.bytes, 100000, out)) << r.bytes.substr(0, 20);
        EXPECT_TRUE(log.contains(r.logged)) << r.logged;
        // What was held is gone: a good packet after a break is cut alone.
        out.clear();
        ASSERT_TRUE(feed(sep, packet(1, "ok"), 100, out));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ("ok", out[0].bytes);
    }
    // The first row carries this credential in its rejected head; the failure must be logged
    // without it.
    EXPECT_FALSE(log.contains("c2VjcmV0"));
    // The largest packet that fits passes.
    CHttpTalkbackStreamSeparator sep;
    std::vector<Cut> out;
    // Reads of at most 4096 bytes make the packet arrive in pieces, so the limit is also tested
    // while a payload is being collected.
    ASSERT_TRUE(feed(sep, packet(2, std::string(CHttpTalkbackStreamSeparator::kMaxPayload, 'z')), 4096, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(static_cast<size_t>(CHttpTalkbackStreamSeparator::kMaxPayload), out[0].bytes.size());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
