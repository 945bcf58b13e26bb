// Input: a list of records. Byte 0 of a record chooses what happens:
//   0..127: a message for the session; the next two bytes give its length
//           (big-endian, cut to what is left), then its bytes;
//   128..191: the local program writes the next byte's count of bytes;
//   192..223: the session reads its connection with the room the next two
//           bytes give;
//   224..255: the local program reads what is there.
// Whatever the session writes to the connection must be the payloads of the
// data messages it took, in order.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "infra/print_log.h"
#include "p2p_link/proxy_session.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/nyx_message.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {
struct Quiet {
    Quiet() { setNyxLogLevel(0); }
} g_quiet;

void drain(int fd, std::string& out)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    uint32_t room = 0;
    std::string expected;
    std::string written;
    size_t messages = 0;
    {
        CProxySession session(
            7, [](const Memory::CPacket&) {}, [&room]() { return room; },
            [&messages](Memory::CPacket*, int count, int& accepted) {
                accepted = count;
                messages += static_cast<size_t>(count);
            },
            "127.0.0.1", 80, 64);
        session.adoptSocket(pair[0]);
        session.setState(sessionConnSuccess);
        size_t at = 0;
        while (at < size) {
            uint8_t op = data[at++];
            if (op < 128) {
                size_t length = at + 2 <= size ? (static_cast<size_t>(data[at]) << 8 | data[at + 1]) : 0;
                at = at + 2 <= size ? at + 2 : size;
                if (length > size - at) {
                    length = size - at;
                }
                Memory::CPacket message(length, 0);
                if (length > 0 && message.valid()) {
                    std::memcpy(message.getBuffer(), data + at, length);
                }
                at += length;
                bool accepted = true;
                bool wasOpen = session.getState() != sessionDisconnect && session.getState() != sessionConnTimeout;
                session.onData(message, accepted);
                NyxMessageHeader header;
                if (accepted && wasOpen && readNyxHeader(message.getBuffer(), message.size(), header) &&
                    header.type != nyxTypeSyn && header.type != nyxTypeAck) {
                    expected.append(reinterpret_cast<const char*>(message.getBuffer()) + kNyxHeaderSize,
                                    message.size() - kNyxHeaderSize);
                }
            } else if (op < 192) {
                size_t count = at < size ? data[at++] : 0;
                std::string bytes(count, 'b');
                (void)::send(pair[1], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            } else if (op < 224) {
                room = at + 2 <= size ? (static_cast<uint32_t>(data[at]) << 8 | data[at + 1]) * 4 : 0;
                at = at + 2 <= size ? at + 2 : size;
                bool blocked = false;
                session.readTcp(blocked);
            } else {
                drain(pair[1], written);
                session.flushPending();
            }
        }
        drain(pair[1], written);
        while (!session.hasNoPending() && session.getState() == sessionConnSuccess) {
            session.flushPending();
            drain(pair[1], written);
        }
    }
    drain(pair[1], written);
    ::close(pair[1]);
    // What reached the program is what was taken, in order, and nothing else.
    if (written.size() > expected.size() || expected.compare(0, written.size(), written) != 0) {
        std::abort();
    }
    return 0;
}
