// Helpers of the separator tests: the captured stream, a driver that feeds a
// separator the way the TCP transport does, and a toolkit log capture.
#ifndef STREAMSVR_TESTS_SEPARATOR_TEST_UTIL_H
#define STREAMSVR_TESTS_SEPARATOR_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "streamsvr/kxseparator.h"
#include "streamsvr/rtspseparator.h"
#include "testsupport/svrlog_capture.h"

namespace septest {

using Bytes = std::vector<uint8_t>;
using Korvex::StreamSvr::IStreamSeparator;
using Korvex::StreamSvr::SeparatorItem;

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What an RTSP client received from a GStreamer server over one TCP
// connection (tests/support/peers/capture_rtsp_tcp.py).
inline const Bytes& capturedStream()
{
    static const Bytes bytes =
        readFile(std::string(QZ_SOURCE_DIR) + "/sdk/streamsvr/toolkit/tests/separator/rtsp_tcp.bin");
    return bytes;
}

// One delivered item, copied at delivery.
struct Item {
    int channel;
    Bytes bytes;
    bool operator==(const Item& o) const { return channel == o.channel && bytes == o.bytes; }
};

inline Item copyItem(const SeparatorItem& item)
{
    const uint8_t* p = item.frame.getBuffer();
    return Item{item.channel, Bytes(p, p + item.length)};
}

// Called for every delivered item, before the next GetBuffer.
using Consumer = std::function<void(const SeparatorItem&)>;

struct Outcome {
    std::vector<Item> items;
    int result = 0;  // the first negative separate or GetBuffer failure
};

// Feeds input in reads whose sizes come from nextRead(offset, free) (clamped
// to the free space; 0 means an empty separate call).
inline Outcome drive(IStreamSeparator& sep, const Bytes& input,
                 const std::function<int(size_t, int)>& nextRead, const Consumer& consumer = nullptr)
{
    Outcome run;
    size_t offset = 0;
    int idle = 0;
    while (offset < input.size() || idle < 2) {
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        if (where == nullptr) {
            run.result = -2;
            return run;
        }
        int n = 0;
        if (offset < input.size()) {
            n = nextRead(offset, freeLen);
            if (n > freeLen) {
                n = freeLen;
            }
            if (n > static_cast<int>(input.size() - offset)) {
                n = static_cast<int>(input.size() - offset);
            }
            memcpy(where, input.data() + offset, n);
            offset += n;
        } else {
            ++idle;  // drain what 32-item calls left behind
        }
        const int cut = sep.separate(n);
        if (cut < 0) {
            run.result = cut;
            return run;
        }
        int count = 0;
        SeparatorItem* items = sep.getPacket(&count);
        if (count > 0) {
            idle = 0;
        }
        for (int i = 0; i < count; ++i) {
            run.items.push_back(copyItem(items[i]));
            if (consumer) {
                consumer(items[i]);
            }
        }
    }
    return run;
}

// Reads of a fixed size.
inline std::function<int(size_t, int)> readsOf(int size)
{
    return [size](size_t, int) { return size; };
}

// Everything up to split in the first read(s), then the rest.
inline std::function<int(size_t, int)> splitAt(size_t split)
{
    return [split](size_t offset, int freeLen) {
        return offset < split ? static_cast<int>(split - offset) : freeLen;
    };
}

inline void putBe16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void putBe32(Bytes& b, uint32_t v)
{
    putBe16(b, v >> 16);
    putBe16(b, v & 0xffff);
}
inline void append(Bytes& b, const std::string& s)
{
    b.insert(b.end(), s.begin(), s.end());
}

// '$' channel length packet.
inline Bytes interleaved(int channel, const Bytes& packet)
{
    Bytes b{'$', static_cast<uint8_t>(channel)};
    putBe16(b, static_cast<uint32_t>(packet.size()));
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// An RTP packet of size bytes (header included) with marker, time stamp and
// sequence number; the payload repeats fill.
inline Bytes rtpPacket(size_t size, bool marker, uint32_t timestamp, uint16_t sequence,
                       uint8_t fill = 0x5a)
{
    Bytes b{0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96)};
    putBe16(b, sequence);
    putBe32(b, timestamp);
    putBe32(b, 0x11223344);
    while (b.size() < size) {
        b.push_back(static_cast<uint8_t>(fill + b.size()));
    }
    return b;
}

// What a plain CRtspSeparator cuts from the input, given in reads as large as
// its buffer allows.
inline Outcome separateWhole(const Bytes& input)
{
    Korvex::StreamSvr::CRtspSeparator sep;
    return drive(sep, input, readsOf(1 << 20));
}

using LogCapture = testsupport::SvrLogCapture;

}  // namespace septest

#endif
