// One stream fanned out to loopback TCP clients through a media buffer: the
// clients that keep up get byte-identical streams, a stalled one loses whole
// aged frames while the buffer stays bounded, late joiners start at a key
// frame, and side data always lands between frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/random.h"
#include "media_test_util.h"
#include "reactor_test_util.h"
#include "testsupport/wait.h"
#include "varedovuradi/media_buffer.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::VarEdovuradi;
using namespace mediatest;
using reactortest::waitFor;

namespace {

// A loopback client whose reader thread collects everything until the
// server side closes; a stalled client's reader waits for release().
class Client {
public:
    // Clients are built one after another, so the next connection the acceptor yields belongs to
    // the socket just connected. The receive buffer is set before connect because TCP settles its
    // window scaling during the handshake. The stalled flag is set before the reader thread starts
    // and needs no lock there.
    Client(CSockAcceptor& acceptor, uint16_t port, int recvBuf, int serverSendBuf, bool stalled) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(m_fd, 0);
        if (recvBuf > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof(recvBuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        EXPECT_TRUE(waitFor([&] { return (m_server = acceptor.Accept(nullptr)) != nullptr; }, 60000));
        if (m_server != nullptr && serverSendBuf > 0) {
            EXPECT_EQ(0, m_server->SetSockSendBuf(serverSendBuf));
        }
        m_stalled = stalled;
        m_sender = CMediaStreamSender::Create();
        m_sender->SetStream(m_server);
        m_reader = std::thread([this] { readLoop(); });
    }
    // The order matters: Detach keeps the buffer from using the sender, release() wakes a reader
    // that still waits, and the join comes before the socket it reads from is closed. The stream
    // is deleted last because the sender points to it. After finish() the reader is joined already
    // and that step is skipped.
    ~Client() {
        if (m_buf != nullptr) m_buf->Detach(m_sender);
        release();
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) ::close(m_fd);
        m_sender->Close();
        delete m_server;
    }

    CMediaStreamSender* sender() { return m_sender; }
    // The buffer is remembered for the Detach in the destructor, so it has to outlive the client.
    // The tests declare it ahead of their clients for that.
    int attachTo(CMediaBuffer& buf) {
        m_buf = &buf;
        return buf.Attach(m_sender);
    }
    size_t bytes() const { return m_bytes.load(); }
    void release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled = false;
        m_cv.notify_all();
    }
    // Ends the connection from the server side and waits for the reader.
    std::string finish() {
        ::shutdown(m_server->GetHandle(), SHUT_WR);
        // The reader is let go even if it was still stalled, or the join would hang. Data already
        // in the sockets is delivered before the end of the stream, so the reader collects the
        // rest first and then sees recv return 0.
        release();
        m_reader.join();
        std::lock_guard<std::mutex> g(m_lock);
        return m_got;
    }

private:
    void readLoop() {
        {
            std::unique_lock<std::mutex> g(m_lock);
            // Waiting on the flag, which changes under the same lock, means that a release() that
            // comes before this line is not missed.
            m_cv.wait(g, [&] { return !m_stalled; });
        }
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> g(m_lock);
            m_got.append(buf, static_cast<size_t>(n));
            // Raised after the text is appended, so a count seen through bytes() is backed by data
            // in m_got. It is atomic so that the producer can poll it without the lock.
            m_bytes += static_cast<size_t>(n);
        }
    }

    int m_fd = -1;
    CMediaBuffer* m_buf = nullptr;
    CSockStream* m_server = nullptr;
    CMediaStreamSender* m_sender = nullptr;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_stalled = false;
    std::string m_got;
    std::atomic<size_t> m_bytes{0};
};

class MediaFanoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactortest::startPool();
        CSockAddrIPv4 local;
        ASSERT_EQ(0, local.SetAddr("127.0.0.1", 0));
        ASSERT_EQ(0, m_acceptor.Open(local));
        CSockAddrIPv4 bound;
        ASSERT_EQ(0, m_acceptor.GetLocalAddr(bound));
        m_port = bound.GetPort();
    }

    CSockAcceptor m_acceptor;
    uint16_t m_port = 0;
};

const uint32_t kKeyEvery = 25;
// Level 1 falls on frames 1, 26, 51 and so on; the frames between are level 3.
uint32_t levelOf(uint32_t seq) { return seq % kKeyEvery == 1 ? 1 : 3; }
// Other frames vary between 3000 and 7999 bytes: frame 2 gives 3000 + 1954 = 4954. Changing sizes
// keep the frame borders from falling into step with the socket buffers.
size_t sizeOf(uint32_t seq) { return levelOf(seq) == 1 ? 30000 : 3000 + (seq * 977) % 5000; }

std::string unitsText(const std::vector<Unit>& units) {
    std::string s;
    for (const Unit& u : units) s += u.side ? "[side " + u.text + "] " : std::to_string(u.seq) + " ";
    return s;
}

TEST_F(MediaFanoutTest, EightClientsOneStalledLateJoinersAndSideData) {
    // Joining at 37 puts the late clients between the key frames 26 and 51. Their stream must
    // start at 51, which is the 2 * kKeyEvery + 1 further down.
    const uint32_t kFrames = 400, kLateAt = 37, kSideAt = 100, kReleaseAt = 300;
    CMediaBuffer buf;
    std::vector<std::unique_ptr<Client>> healthy, late;
    for (int i = 0; i < 7; ++i) {
        healthy.push_back(std::make_unique<Client>(m_acceptor, m_port, 0, 0, false));
        ASSERT_EQ(0, healthy.back()->attachTo(buf));
    }
    // Small buffers on both ends and a reader that does not read make this connection block within
    // the first few frames.
    auto stalled = std::make_unique<Client>(m_acceptor, m_port, 16384, 16384, true);
    ASSERT_EQ(0, stalled->attachTo(buf));

    std::string full, fromKey;  // what the original and the late clients must get
    const std::string side = makeSide("RTSP/1.0 200 OK");
    int maxFrames = 0;
    for (uint32_t seq = 1; seq <= kFrames; ++seq) {
        if (seq == kLateAt)
            for (int i = 0; i < 2; ++i) {
                late.push_back(std::make_unique<Client>(m_acceptor, m_port, 0, 0, false));
                ASSERT_EQ(0, late.back()->attachTo(buf));
            }
        if (seq == kSideAt) {
            // The healthy clients have everything up to frame 99 here, so the side data stands
            // between 99 and 100, and full gets it in the same place. The late and stalled clients
            // are given none.
            for (auto& c : healthy) ASSERT_TRUE(c->sender()->put_other_data(side.data(), static_cast<int>(side.size())));
            full += side;
        }
        if (seq == kReleaseAt) stalled->release();
        auto f = makeFrame(seq, levelOf(seq), sizeOf(seq));
        const std::string fs(f.begin(), f.end());
        full += fs;
        if (seq >= 2 * kKeyEvery + 1) fromKey += fs;
        putFrame(buf, f, 0, static_cast<int>(levelOf(seq)));
        // The producer runs no faster than the clients that keep up: it
        // repeats send passes until they have it all.
        ASSERT_TRUE(waitFor(
            [&] {
                bool all = true;
                for (auto& c : healthy) all = all && c->bytes() == full.size();
                for (auto& c : late) all = all && c->bytes() == fromKey.size();
                // These extra passes also age the frames the stalled client holds back, so how
                // many it loses depends on timing. The checks at the end ask for some loss, not
                // for a number.
                if (!all) buf.Put(nullptr, 0, 0, 0);
                return all;
            },
            60000))
            << "frame " << seq;
        // Each frame brings at least one pass, and a frame nobody stands in lasts 101 passes at
        // most. The limit of 104 leaves a little room for the frame being filled and the one the
        // stalled client stands in.
        if (seq < kReleaseAt) maxFrames = std::max(maxFrames, buf.FrameCount());
    }
    // Let the stalled client catch up with what is left.
    ASSERT_TRUE(waitFor(
        [&] {
            buf.Put(nullptr, 0, 0, 0);
            return buf.BufferedBytes() == 0;
        },
        60000));

    // While one client stalled the buffer held no more than the aging rule
    // lets through (level 1 frames go after 101 passes), not the stream.
    EXPECT_LE(maxFrames, 104);

    for (auto& c : healthy) EXPECT_TRUE(c->finish() == full) << "a client that kept up got other bytes";
    for (auto& c : late) {
        std::string got = c->finish();
        EXPECT_TRUE(got == fromKey) << "late joiner got " << got.size() << " bytes, expected " << fromKey.size();
    }

    std::vector<Unit> units;
    std::string error;
    size_t consumed = 0;
    std::string got = stalled->finish();
    ASSERT_TRUE(parseStream(got, &units, &error, &consumed)) << error;
    // The parser used up the whole text, so the stream ends on a frame border. Frames are lost
    // whole or not at all.
    EXPECT_EQ(got.size(), consumed) << "a frame was cut";
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(1u, units.front().seq);
    uint32_t last = 0, lost = 0;
    for (const Unit& u : units) {
        ASSERT_FALSE(u.side);
        EXPECT_GT(u.seq, last) << unitsText(units);
        // A gap in the numbers is what was lost: going from 40 to 43 adds 43 - 40 - 1 = 2.
        lost += u.seq - last - 1;
        last = u.seq;
    }
    EXPECT_GT(lost, 0u) << "the stalled client lost nothing: it was not stalled";
    EXPECT_LT(units.size(), static_cast<size_t>(kFrames));
}

// Side data from another thread, while the producer sends and another
// sender comes and goes, lands whole between frames.
TEST_F(MediaFanoutTest, SideDataFromOtherThreadsLandsBetweenFrames) {
    const uint32_t kFrames = 200;
    const int kSides = 60;
    CMediaBuffer buf;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<Client>(m_acceptor, m_port, 32768, 32768, false));
        ASSERT_EQ(0, clients.back()->attachTo(buf));
    }
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint32_t seq = 1; seq <= kFrames; ++seq) {
            // Pieces of 1400 bytes mean several Put calls per frame, so the other threads get to
            // act while a frame is half filled or half sent.
            putFrame(buf, makeFrame(seq, levelOf(seq), sizeOf(seq)), 0, static_cast<int>(levelOf(seq)), 1400);
            // A few retries give the slower socket a chance, as a paced
            // producer would.
            for (int r = 0; r < 3; ++r) buf.Put(nullptr, 0, 0, 0);
        }
        // Ends the churn loop and also the retries of the side data thread, which could otherwise
        // wait for room that nobody makes any more.
        done = true;
    });
    std::thread sides([&] {
        for (int i = 0; i < kSides; ++i) {
            const std::string s = makeSide("reply " + std::to_string(i));
            // A sender whose side data is full refuses the reply whole, so the same reply is
            // offered again before the next one. That keeps the replies of each client in number
            // order.
            for (auto& c : clients)
                while (!c->sender()->put_other_data(s.data(), static_cast<int>(s.size())) && !done.load())
                    std::this_thread::yield();
            std::this_thread::yield();
        }
    });
    std::thread churn([&] {
        while (!done.load()) {
            SockPair p;
            makePair(p, 0);
            CMediaStreamSender* s = CMediaStreamSender::Create();
            s->SetStream(&p.server);
            buf.Attach(s);
            std::this_thread::yield();
            // The sender leaves the buffer before it is closed and before its socket pair goes out
            // of scope, while the producer may be in the middle of a pass.
            buf.Detach(s);
            s->Close();
        }
    });
    producer.join();
    sides.join();
    churn.join();
    // With the producer gone nobody runs send passes, so the test does. Side data is checked
    // separately because it can still be queued when no frame bytes are left.
    ASSERT_TRUE(waitFor(
        [&] {
            buf.Put(nullptr, 0, 0, 0);
            bool idle = buf.BufferedBytes() == 0;
            for (auto& c : clients) idle = idle && c->sender()->GetSideDataLength() == 0;
            return idle;
        },
        60000));
    for (auto& c : clients) {
        std::vector<Unit> units;
        std::string error;
        size_t consumed = 0;
        std::string got = c->finish();
        ASSERT_TRUE(parseStream(got, &units, &error, &consumed)) << error;
        EXPECT_EQ(got.size(), consumed);
        int sideCount = 0;
        uint32_t last = 0;
        for (const Unit& u : units) {
            if (u.side) {
                // The expected text is built from the number of replies seen so far, so a lost,
                // doubled or swapped reply shows at once. Frames may have gaps, since slow clients
                // can lose aged ones; their numbers just have to rise.
                EXPECT_EQ("reply " + std::to_string(sideCount), u.text);
                ++sideCount;
                continue;
            }
            EXPECT_GT(u.seq, last);
            last = u.seq;
        }
        EXPECT_EQ(kSides, sideCount);
    }
}

}  // namespace
