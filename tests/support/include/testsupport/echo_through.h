// A round trip through a connection whose far end echoes (header only; links
// OpenSSL's crypto library).
#ifndef TESTSUPPORT_ECHO_THROUGH_H
#define TESTSUPPORT_ECHO_THROUGH_H

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "testsupport/sha256.h"

namespace testsupport {

// Writes size seeded bytes into the connected socket fd while reading as many
// back: true when what came back hashes as what went.
inline bool echoesThrough(int fd, size_t size, uint32_t seed)
{
    Sha256 sent;
    Sha256 back;
    std::thread writer([&] {
        std::mt19937 gen(seed);
        std::vector<uint8_t> chunk(16384);
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(chunk.size(), size - done);
            for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(gen());
            sent.update(chunk.data(), n);
            for (size_t s = 0; s < n;) {
                const ssize_t m = ::send(fd, chunk.data() + s, n - s, MSG_NOSIGNAL);
                if (m <= 0) return;
                s += static_cast<size_t>(m);
            }
            done += n;
        }
    });
    size_t got = 0;
    std::vector<uint8_t> b(65536);
    while (got < size) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n <= 0) break;
        back.update(b.data(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    writer.join();
    return got == size && sent.final() == back.final();
}

}  // namespace testsupport

#endif
