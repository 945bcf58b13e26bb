// The request side of a tunnel as clients write it: each request Base64
// encoded on its own (padding inside the stream), read by the server in
// pieces cut anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/base64.h"
#include "rtspsvr_httptunnel/tunnel_request_decoder.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Encodes one text as a self-contained Base64 run, with its own padding at the end. The encoder's
// count includes the closing NUL, so n - 1 drops it: a 3-byte text gives n = 5 and a 4-character
// result.
std::string b64(const std::string& text) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(text.size()))), '\0');
    const int n = Utils::base64Encode(&out[0], text.data(), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Records each message by pointer and length. The returned callback holds this object's address,
// so the Collector must outlive the feed calls; its 0 tells the decoder to go on.
struct Collector {
    std::vector<std::string> messages;
    CTunnelRequestDecoder::MessageProc proc() {
        return [this](const char* m, int n) {
            messages.emplace_back(m, static_cast<size_t>(n));
            return 0;
        };
    }
};

// The three messages are 63, 133 and 74 bytes long, so their Base64 ends in no, two and one '='
// characters, which covers each padding form.
const std::string kOptions = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: t\r\n\r\n";
const std::string kDescribe = "DESCRIBE rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
// A body whose text holds a blank line: only Content-Length tells its end.
const std::string kSetParameter =
    "SET_PARAMETER rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 3\r\nContent-Type: text/parameters\r\n"
    "Content-Length: 28\r\n\r\nRequest:Force IFrame\r\n\r\nab\r\n";

TEST(TunnelRequestDecoder, MessagesCutAtEveryByteComeOutWholeAndInOrder) {
    const std::vector<std::string> sent = {kOptions, kSetParameter, kDescribe};
    std::string stream;
    for (const std::string& m : sent) stream += b64(m);
    // The client may break its Base64 into lines.
    std::string wrapped;
    // The 320 characters of the stream get a break after every 76th, four in all, which makes 328.
    for (size_t i = 0; i < stream.size(); ++i) {
        wrapped += stream[i];
        if (i % 76 == 75) wrapped += "\r\n";
    }
    for (const std::string* text : {&stream, &wrapped}) {
        for (size_t cut = 0; cut <= text->size(); ++cut) {
            // Three pieces per run; a first or middle piece may be empty, which feed must take as
            // no error. The step of 7 keeps the number of runs down and still moves the cut
            // through all places of a four-character group.
            for (size_t second = cut; second <= text->size(); second += 7) {
                SCOPED_TRACE(std::to_string(cut) + "/" + std::to_string(second));
                CTunnelRequestDecoder decoder;
                Collector c;
                int handed = decoder.feed(text->data(), static_cast<int>(cut), c.proc());
                ASSERT_GE(handed, 0);
                int more = decoder.feed(text->data() + cut, static_cast<int>(second - cut), c.proc());
                ASSERT_GE(more, 0);
                handed += more;
                more = decoder.feed(text->data() + second, static_cast<int>(text->size() - second), c.proc());
                ASSERT_GE(more, 0);
                handed += more;
                EXPECT_EQ(3, handed);
                ASSERT_EQ(sent, c.messages);
                // Nothing may be left over once the last message has been handed out.
                EXPECT_EQ(0, decoder.pending());
            }
        }
    }
}

TEST(TunnelRequestDecoder, PipelinedRequestsInOneChunkAllComeOut) {
    CTunnelRequestDecoder decoder;
    Collector c;
    // One Base64 run for both (no padding between them), then a half.
    const std::string both = b64(kOptions + kDescribe);
    const std::string third = b64(kSetParameter);
    // Ten characters are two whole groups and half of a third, so the chunk ends inside a group as
    // well as inside a message.
    const std::string chunk = both + third.substr(0, 10);
    EXPECT_EQ(2, decoder.feed(chunk.data(), static_cast<int>(chunk.size()), c.proc()));
    EXPECT_EQ((std::vector<std::string>{kOptions, kDescribe}), c.messages);
    EXPECT_GT(decoder.pending(), 0);
    EXPECT_EQ(1, decoder.feed(third.data() + 10, static_cast<int>(third.size() - 10), c.proc()));
    EXPECT_EQ(kSetParameter, c.messages.back());
}

TEST(TunnelRequestDecoder, BadInputFailsAndStaysFailed) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not Base64", "T1BUSU9O*FJU"},
        {"padding first in a quantum", "=AAA"},
        {"padding second in a quantum", "A=AA"},
        {"a character after padding", "QQ=A"},
        {"plain RTSP", kOptions},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CTunnelRequestDecoder decoder;
        Collector c;
        // The count of messages is replaced by -1 on bad input, and correct Base64 fed afterwards
        // must not revive the decoder.
        EXPECT_EQ(-1, decoder.feed(k.text.data(), static_cast<int>(k.text.size()), c.proc()));
        EXPECT_TRUE(decoder.failed());
        const std::string good = b64(kOptions);
        EXPECT_EQ(-1, decoder.feed(good.data(), static_cast<int>(good.size()), c.proc()));
        EXPECT_TRUE(c.messages.empty());
    }
}

TEST(TunnelRequestDecoder, MessageThatNeverEndsIsBoundedAndFails) {
    CTunnelRequestDecoder decoder;
    Collector c;
    const std::string start = b64("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nX-Pad: ");
    ASSERT_EQ(0, decoder.feed(start.data(), static_cast<int>(start.size()), c.proc()));
    // Each pad adds 3000 bytes. With the 44 of the start, ten make 30044 and eleven 33044, which
    // is past 32768, so the limit of 12 leaves one to spare.
    const std::string pad = b64(std::string(3000, 'p'));
    int result = 0;
    int fed = 0;
    // The failing call is counted in fed too; the 100 just ends the loop should feed go on
    // returning 0.
    for (; fed < 100 && result == 0; ++fed) {
        result = decoder.feed(pad.data(), static_cast<int>(pad.size()), c.proc());
    }
    EXPECT_EQ(-1, result);
    // It failed once its buffer (32 KiB) was full, not later.
    EXPECT_LE(fed, 12);
    EXPECT_TRUE(c.messages.empty());
}

TEST(TunnelRequestDecoder, FailingConsumerFailsTheFeed) {
    CTunnelRequestDecoder decoder;
    const std::string text = b64(kOptions + kDescribe);
    int seen = 0;
    // Both requests arrive in one feed, so a count of 1 shows that the second is held back after
    // the callback's -1.
    EXPECT_EQ(-1, decoder.feed(text.data(), static_cast<int>(text.size()), [&](const char*, int) {
        ++seen;
        return -1;
    }));
    EXPECT_EQ(1, seen);
}

}  // namespace
