// The transformat channel: frames pass or wait for the parameters, fan out
// to callbacks or, through one media buffer, to loopback TCP senders, and a
// detach from another thread waits for the delivery in progress.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "streamsvr_transformat/transformat_channel.h"
#include "streamsvr_transformat/transformats.h"
#include "streamsvr_transport/frame_state.h"
#include "varedovuradi/media_buffer.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::StreamSvr;
using Korvex::VarEdovuradi::CMediaStreamSender;

namespace {

typedef std::vector<uint8_t> Bytes;

// Both sections are sendonly. Together with mode 1 in description() this makes a private-frame
// transformat take both, with the section index as track: video is 0 and audio is 1.
const char* const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";

Korvex::StreamApp::SdpInfo description()
{
    Korvex::StreamApp::SdpInfo sdp;
    sdp.set(kSdp, 0);
    sdp.valid = 1;
    return sdp;
}

// Builds a frame that starts with 00 00 00 01 and the given NAL byte, so the length must be at
// least 5.
CMediaFrame frameOf(size_t length, uint8_t nal, int type, uint64_t ms, int sequence)
{
    Bytes b(length, 0);
    b[3] = 1;
    b[4] = nal;
    // The filler depends on the position and the time, so frames with different times usually
    // differ in content and a mix-up shows in the byte comparison.
    for (size_t i = 5; i < length; ++i) b[i] = static_cast<uint8_t>(i * 13 + ms);
    CMediaFrame f(static_cast<int>(b.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(b.data(), static_cast<int>(b.size()));
    f.setType(type);
    f.setTimeStamp(ms, 0);
    // A second stamp at stage 3, 5 later than stage 0, lets a test see whether the other stages
    // are carried over too.
    f.setTimeStamp(ms + 5, 3);
    f.setSequence(sequence);
    return f;
}

// Collects what a callback receives.
struct Sink {
    void onFrame(int track, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(lock);
        tracks.push_back(track);
        // Keeps a frame object, not a copy of the bytes; a test relies on this when it compares
        // buffer addresses.
        frames.push_back(frame);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<int> tracks;
    std::vector<CMediaFrame> frames;
};

// Each call for the same sink gives an equal receiver. The tests need this, since they attach
// twice and detach with freshly built receivers.
CTransformatChannel::Receiver callback(Sink& sink)
{
    CTransformatChannel::Receiver r;
    r.proc = CTransformatChannel::FrameProc(&Sink::onFrame, &sink);
    return r;
}

class TransformatChannelTest : public ::testing::Test {
protected:
    testsupport::SvrLogCapture log;
};

TEST_F(TransformatChannelTest, WithoutTransformatFramesPassToEveryCallback)
{
    // With no transformat the channel has nothing to convert, so the frames go out just as they
    // came in.
    CTransformatChannel* channel = CTransformatChannel::create(nullptr);
    ASSERT_NE(nullptr, channel);
    Sink a, b;
    // attach returns the number of receivers after adding, or -1 when it refuses one.
    EXPECT_EQ(1, channel->attach(callback(a)));
    EXPECT_EQ(2, channel->attach(callback(b)));
    EXPECT_EQ(-1, channel->attach(callback(a))) << "the same callback twice";
    EXPECT_EQ(2, channel->getReceiverCount());
    // No parameters needed without a transformat.
    CMediaFrame f = frameOf(100, 0x41, 'P', 40, 7);
    // The result is 0 on this path, although both callbacks get the frame; with a working
    // transformat the tests below expect 1.
    EXPECT_EQ(0, channel->onFrame(1, f));
    ASSERT_EQ(1u, a.count());
    ASSERT_EQ(1u, b.count());
    EXPECT_EQ(f.getBuffer(), a.frames[0].getBuffer()) << "shared, not copied";
    EXPECT_EQ(1, a.tracks[0]);
    EXPECT_EQ('P', b.frames[0].getType());

    Sink never;
    EXPECT_EQ(-1, channel->detach(callback(never)));
    EXPECT_EQ(1, log.count("transformat channel detach failed!"));
    // detach returns how many receivers are left, so 1 here means that b is still attached.
    EXPECT_EQ(1, channel->detach(callback(a)));
    EXPECT_EQ(1, channel->getReceiverCount());

    RtpHeaderInfo info = {};
    ASSERT_EQ(0, channel->getTrackInfo(info, 3));
    EXPECT_LT(info.sequence, 1000);
    EXPECT_LT(info.ssrc, 32768u);
    // Without a transformat the channel has to make up the header values itself, and the SSRC and
    // time are expected to be the same number.
    EXPECT_EQ(info.ssrc, info.rtpTime);
    EXPECT_EQ(-1, channel->getTrackInfo(info, 8));
    CTransformatChannel::destroy(channel);
}

TEST_F(TransformatChannelTest, TransformatWaitsForParametersThenFansOut)
{
    // The channel takes over the transformat: the test never releases it and only destroys the
    // channel.
    CTransformatChannel* channel = CTransformatChannel::create(new CTransformatKX(2));
    Sink a, b;
    channel->attach(callback(a));
    channel->attach(callback(b));
    CMediaFrame early = frameOf(300, 0x65, 'I', 0, 1);
    EXPECT_EQ(0, channel->onFrame(0, early));
    EXPECT_EQ(0u, a.count()) << "swallowed before the parameters";
    // Has to come before setParameter, which copies the track's channel into the packetizer's
    // output parameters.
    ASSERT_EQ(0, channel->setTrackEnable(0, 0));
    ASSERT_EQ(0, channel->setParameter(description()));
    CMediaFrame f = frameOf(3000, 0x65, 'I', 1000, 42);
    EXPECT_EQ(1, channel->onFrame(0, f));
    ASSERT_EQ(1u, a.count());
    ASSERT_EQ(1u, b.count());
    const CMediaFrame& out = a.frames[0];
    EXPECT_EQ('$', out.getBuffer()[0]);
    EXPECT_EQ('I', out.getType());
    EXPECT_EQ(42, out.getSequence());
    // The frame was made with time 1000, so its stage 3 stamp is 1000 + 5.
    EXPECT_EQ(1005u, out.getTimeStamp(3)) << "all stage stamps copied";
    RtpHeaderInfo info = {};
    ASSERT_EQ(0, channel->getTrackInfo(info, 0));
    // The octets count the converted frame, framing and RTP headers included, and not the 3000
    // bytes that went in.
    EXPECT_EQ(out.size(), info.octets);
    CTransformatChannel::destroy(channel);
}

// The interleaved RTP packets of a stream with sequence, time and SSRC
// zeroed; empty when the framing is broken.
std::string withoutBases(std::string stream)
{
    size_t at = 0;
    // Each round needs 16 bytes: 4 of interleaved framing and the 12 byte fixed RTP header.
    while (at + 16 <= stream.size()) {
        if (stream[at] != '$') return std::string();
        // The length is big-endian and leaves out the 4 framing bytes: 0x05 0x78 means 1400, so
        // the next packet starts 1404 further on.
        const size_t length = (static_cast<uint8_t>(stream[at + 2]) << 8) | static_cast<uint8_t>(stream[at + 3]);
        // Offsets 6 to 15 hold the sequence (2 bytes), the time (4) and the SSRC (4). The two
        // bytes before them, with the marker and payload type, stay and are still compared.
        for (size_t i = at + 6; i < at + 16; ++i) stream[i] = 0;
        at += 4 + length;
    }
    // Leftover bytes, or a last packet whose length runs past the end, make the position miss the
    // size, and the result is empty.
    return at == stream.size() ? stream : std::string();
}

// What a sender reports of the frames it finished.
struct SentFrames {
    void onSent(Korvex::VarEdovuradi::CMediaPacket* info, int, int64_t)
    {
        std::lock_guard<std::mutex> guard(lock);
        // A finished frame without a record is counted apart, so the wait for all frames can still
        // end and the test then fails on the count instead of timing out.
        if (info == nullptr) {
            ++withoutInfo;
            return;
        }
        const FrameInfoRecord* r = reinterpret_cast<const FrameInfoRecord*>(info->data());
        // Copied out so that the record is still there after the callback has returned.
        records.push_back(*r);
    }
    std::mutex lock;
    std::vector<FrameInfoRecord> records;
    int withoutInfo = 0;
};

// A loopback client that reads everything until the server side closes.
class Client {
public:
    Client(Korvex::VarEdovuradi::CSockAcceptor& acceptor, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        // The accept is polled until it yields the stream, which fills m_server before the sender
        // is given it.
        EXPECT_TRUE(testsupport::waitUntil([&] { return (m_server = acceptor.Accept(nullptr)) != nullptr; }, 60000));
        m_sender = CMediaStreamSender::Create();
        m_sender->SetStream(m_server);
        // Reads all the time, so the sender does not stall on a full socket buffer while the test
        // is still feeding frames.
        m_reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
                // Zero means the server side has shut down its writing end, a negative value is an
                // error; both end the thread.
                if (n <= 0) return;
                std::lock_guard<std::mutex> g(m_lock);
                m_got.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Client()
    {
        // True only when finish was not called, as when an assertion ends the test early.
        // Destroying a thread that is still joinable would terminate the program.
        if (m_reader.joinable()) {
            ::shutdown(m_server->GetHandle(), SHUT_WR);
            m_reader.join();
        }
        ::close(m_fd);
        // The sender was given the stream, so it is closed before the stream is deleted.
        m_sender->Close();
        delete m_server;
    }
    CMediaStreamSender* sender() { return m_sender; }
    size_t bytes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got.size();
    }
    // Shutting down the write side lets the reader take what is still on its way and then see the
    // end. After the join no other thread touches m_got, so it is read without the lock. Call it
    // once at most, and only when nothing more is to be sent.
    std::string finish()
    {
        ::shutdown(m_server->GetHandle(), SHUT_WR);
        m_reader.join();
        return m_got;
    }

private:
    int m_fd = -1;
    Korvex::VarEdovuradi::CSockStream* m_server = nullptr;
    CMediaStreamSender* m_sender = nullptr;
    // Started in the constructor body, when m_lock and m_got below it have already been
    // constructed.
    std::thread m_reader;
    std::mutex m_lock;
    std::string m_got;
};

TEST_F(TransformatChannelTest, SendersShareOneMediaBuffer)
{
    ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(2, false));
    Korvex::VarEdovuradi::CSockAcceptor acceptor;
    Korvex::VarEdovuradi::CSockAddrIPv4 local;
    // Port 0 lets the system choose a free port, which is read back below for the clients to
    // connect to.
    ASSERT_EQ(0, local.SetAddr("127.0.0.1", 0));
    ASSERT_EQ(0, acceptor.Open(local));
    Korvex::VarEdovuradi::CSockAddrIPv4 bound;
    ASSERT_EQ(0, acceptor.GetLocalAddr(bound));

    // The same frames through a lone transformat give the expected bytes.
    ITransformat* reference = new CTransformatKX(2);
    CTransformatKX* kx = new CTransformatKX(2);
    CTransformatChannel* channel = CTransformatChannel::create(kx);
    {
        // The clients live in an inner scope, so their sockets and senders are gone before the
        // channel is destroyed.
        Client one(acceptor, bound.GetPort());
        Client two(acceptor, bound.GetPort());
        Sink callbacks;
        CTransformatChannel::Receiver r1, r2;
        r1.sender = one.sender();
        r2.sender = two.sender();
        EXPECT_EQ(1, channel->attach(callback(callbacks)));
        EXPECT_EQ(2, channel->attach(r1));
        EXPECT_EQ(3, channel->attach(r2));
        EXPECT_EQ(-1, channel->attach(r2)) << "a sender once";
        EXPECT_EQ(3, channel->getReceiverCount());
        SentFrames sent;
        one.sender()->AttachSendProc(CMediaStreamSender::SendProc(&SentFrames::onSent, &sent));
        ASSERT_EQ(0, channel->setParameter(description()));
        ASSERT_EQ(0, reference->setParameter(description()));
        std::string expected;
        for (int i = 0; i < 12; ++i) {
            const int track = i % 3 == 2 ? 1 : 0;
            CMediaFrame f = track == 1 ? frameOf(160, 0xD5, 'A', 1000 + 20 * i, i)
                                       : frameOf(i % 6 == 0 ? 4000 : 900, i % 6 == 0 ? 0x65 : 0x41,
                                                 i % 6 == 0 ? 'I' : 'P', 1000 + 20 * i, i);
            // A second frame object for the reference, so that what the channel does to f cannot
            // change its input.
            CMediaFrame g(f);
            ASSERT_EQ(1, channel->onFrame(track, f));
            ASSERT_EQ(1, reference->input(track, g));
            // One input can leave several frames to fetch, so the loop runs until output fails. It
            // starts each time with an empty frame.
            for (CMediaFrame out; reference->output(track, out) == 0; out = CMediaFrame()) {
                expected.append(reinterpret_cast<const char*>(out.getBuffer()), out.size());
            }
        }
        EXPECT_EQ(0u, callbacks.count()) << "with senders the buffer takes the frames";
        // The bytes can arrive before the sender reports the frame as finished, so the wait covers
        // both clients' bytes and all 12 reports.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(sent.lock);
                return one.bytes() >= expected.size() && two.bytes() >= expected.size() &&
                       sent.records.size() + static_cast<size_t>(sent.withoutInfo) >= 12u;
            },
            60000));
        {
            // Each frame went out with its record: channel 2 x track, the
            // source frame's type and sequence.
            std::lock_guard<std::mutex> guard(sent.lock);
            EXPECT_EQ(0, sent.withoutInfo);
            ASSERT_EQ(12u, sent.records.size());
            for (int i = 0; i < 12; ++i) {
                const int track = i % 3 == 2 ? 1 : 0;
                EXPECT_EQ(2 * track, sent.records[i].channelId) << i;
                EXPECT_EQ(i, sent.records[i].sequence) << i;
                EXPECT_EQ(track == 1 ? 'A' : (i % 6 == 0 ? 'I' : 'P'), sent.records[i].type) << i;
            }
        }
        // Three receivers were attached, so 2 and then 1 are left; the callback stays on until the
        // channel is destroyed.
        EXPECT_EQ(2, channel->detach(r1));
        EXPECT_EQ(-1, channel->detach(r1));
        EXPECT_EQ(1, channel->detach(r2));
        // Collected after both senders are detached, when the channel can no longer add bytes to
        // either connection.
        const std::string got1 = one.finish();
        const std::string got2 = two.finish();
        EXPECT_EQ(expected.size(), got1.size());
        EXPECT_TRUE(got1 == got2) << "one buffer, the same bytes to both";
        // The lone transformat drew other sequence, time and SSRC bases.
        EXPECT_FALSE(withoutBases(got1).empty());
        EXPECT_EQ(withoutBases(expected), withoutBases(got1));
    }
    CTransformatChannel::destroy(channel);
    reference->release();
}

TEST_F(TransformatChannelTest, DetachFromAnotherThreadWaitsForTheRunningDelivery)
{
    CTransformatChannel* channel = CTransformatChannel::create(nullptr);
    struct Blocking {
        void onFrame(int, CMediaFrame&)
        {
            // Only the delivery thread blocks. Calls from other threads are just counted, so the
            // test can probe the channel without getting stuck itself.
            if (std::this_thread::get_id() != deliverer) {
                calls.fetch_add(1);
                return;
            }
            gate.wait();
            returned.store(true);
        }
        std::thread::id deliverer;
        testsupport::Gate gate;
        std::atomic<bool> returned{false};
        std::atomic<int> calls{0};
    } blocking;
    CTransformatChannel::Receiver r;
    r.proc = CTransformatChannel::FrameProc(&Blocking::onFrame, &blocking);
    ASSERT_EQ(1, channel->attach(r));

    testsupport::Gate start;
    std::thread delivery([&] {
        start.wait();
        CMediaFrame f = frameOf(50, 0x41, 'P', 0, 0);
        channel->onFrame(0, f);
    });
    // Stored before the start gate opens, so the callback never compares with an id that is not
    // set yet.
    blocking.deliverer = delivery.get_id();
    start.open();
    // From here on the delivery thread is inside the callback, so the detach is sure to meet a
    // running delivery.
    ASSERT_TRUE(blocking.gate.waitForWaiters(1));

    std::atomic<bool> detached{false};
    std::atomic<bool> deliveryDoneAtDetach{false};
    std::thread detacher([&] {
        EXPECT_EQ(0, channel->detach(r));
        // Notes whether the callback had returned at the moment detach came back. It is stored
        // before the detached flag, and the main thread reads it after the join.
        deliveryDoneAtDetach.store(blocking.returned.load());
        detached.store(true);
    });
    // Once the detach has taken the callback off the list, frames from this
    // thread no longer reach it; the detach is then waiting.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // An unchanged count after a frame means that the callback is no longer on the list,
            // so the detach has got past removing it.
            const int before = blocking.calls.load();
            CMediaFrame f = frameOf(50, 0x41, 'P', 0, 0);
            channel->onFrame(0, f);
            return blocking.calls.load() == before;
        },
        60000));
    EXPECT_FALSE(detached.load()) << "returned while the delivery was running";
    // Only now can the callback return; the detach then finishes, and both threads can be joined.
    blocking.gate.open();
    detacher.join();
    delivery.join();
    EXPECT_TRUE(deliveryDoneAtDetach.load());
    EXPECT_EQ(0, channel->getReceiverCount());
    CTransformatChannel::destroy(channel);
}

}  // namespace
