// A reader of RTMP chunk streams as a receiver sees them (standard rules:
// per-stream headers carried over, extended time stamps in network order,
// repeated in continuation chunks), for checking what the packer writes.
#ifndef STREAMSVR_FLV_TESTS_RTMP_CHUNKS_H
#define STREAMSVR_FLV_TESTS_RTMP_CHUNKS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rtmptest {

// Turns RTMP chunk bytes back into whole messages. The reader walks the bytes chunk by chunk and
// keeps, for each chunk stream, the last header fields and the body gathered so far; a body that
// reaches its length becomes a Message. This state lasts from one feed() to the next, so bytes
// must come in order and each call must end on a chunk boundary. After a failure, messages already
// finished stay in the output.
struct Message {
    int csid;
    uint8_t typeId;
    uint32_t streamId;
    uint32_t timestamp;  // absolute: fmt 0 sets it, fmt 1/2 add their delta
    std::vector<uint8_t> body;
};

class ChunkReader {
public:
    // The size is fixed for the reader's life: a message that changes the chunk size is returned
    // like any other and not acted on.
    explicit ChunkReader(uint32_t chunkSize = 128) : m_chunkSize(chunkSize) {}

    // Reads every whole chunk of bytes; false (with why) on a broken stream.
    bool feed(const std::vector<uint8_t>& bytes, std::vector<Message>& out, std::string* why)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            // The top two bits are the header format, the rest the chunk stream: 0xC3 is format 3
            // on stream 3.
            const uint8_t fmt = bytes[at] >> 6;
            const int csid = bytes[at] & 0x3F;
            if (csid < 2) return fail(why, "wide chunk stream ids are not used");
            ++at;
            State& s = m_streams[csid];
            const size_t headerBytes = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
            if (at + headerBytes > bytes.size()) return fail(why, "cut header");
            if (fmt == 3 && !s.known) return fail(why, "fmt 3 on a new stream");
            // Format 3 has no time field of its own; the stored one tells whether an extended time
            // stamp follows.
            uint32_t field = s.field;
            if (fmt <= 2) {
                field = be(bytes, at, 3);
                if (fmt <= 1) {
                    s.length = be(bytes, at + 3, 3);
                    s.typeId = bytes[at + 6];
                }
                if (fmt == 0) {
                    // The message stream id is the one little-endian field in the header.
                    s.streamId = bytes[at + 7] | bytes[at + 8] << 8 | bytes[at + 9] << 16 |
                                 static_cast<uint32_t>(bytes[at + 10]) << 24;
                }
                s.field = field;
                s.known = true;
            }
            at += headerBytes;
            uint32_t value = field;
            if (field == 0xFFFFFF) {
                if (at + 4 > bytes.size()) return fail(why, "cut extended time stamp");
                value = be(bytes, at, 4);
                at += 4;
            }
            if (fmt <= 2) {
                if (!s.body.empty()) return fail(why, "new message before the last was whole");
                s.timestamp = fmt == 0 ? value : s.timestamp + value;
                s.extended = value;
            } else if (field == 0xFFFFFF && value != s.extended) {
                return fail(why, "continuation time stamp differs");
            }
            // A 300-byte body at chunk size 128 arrives as 128, 128 and 44 bytes.
            const size_t take = std::min<size_t>(m_chunkSize, s.length - s.body.size());
            if (at + take > bytes.size()) return fail(why, "cut chunk");
            s.body.insert(s.body.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + take));
            at += take;
            if (s.body.size() == s.length) {
                out.push_back({csid, s.typeId, s.streamId, s.timestamp, s.body});
                // Only the body is reset; later short headers still need the other fields.
                s.body.clear();
            }
        }
        return true;
    }

private:
    struct State {
        bool known = false;
        uint32_t field = 0;
        uint32_t extended = 0;
        uint32_t length = 0;
        uint8_t typeId = 0;
        uint32_t streamId = 0;
        uint32_t timestamp = 0;
        std::vector<uint8_t> body;
    };
    // Callers check that n bytes are there. Bytes 00 01 2C give 300.
    static uint32_t be(const std::vector<uint8_t>& b, size_t at, int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
        return v;
    }
    static bool fail(std::string* why, const char* text)
    {
        if (why) *why = text;
        return false;
    }
    uint32_t m_chunkSize;
    std::map<int, State> m_streams;
};

}  // namespace rtmptest

#endif
