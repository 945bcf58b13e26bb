// Input: one byte of split seed, then a byte stream from a device.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kxnetsdk/kxnet_protocol.h"
#include "replies.h"

// Runs every decoder on every message whatever its type, so none may assume that its caller
// checked it. Results are ignored; only a crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // Gives pieces of 1 to 97 bytes: a seed of 200 leaves 6, so step is 7.
    const unsigned step = 1u + data[0] % 97u;
    ++data;
    --size;
    KxNet::CMessageReader reader;
    KxNet::Message hello;
    KxNet::Message m;
    std::vector<KX_RECORDFILE_INFO> records(8);
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < step ? size - at : step;
        reader.feed(data + at, n);
        at += n;
        while (reader.next(m)) {
            KX_DEVICE_INFO info;
            KxNet::decodeLoginReply(hello, m, true, info);
            KxNet::decodeRecords(m, 0, records.data(), records.size());
            KX_TALK_FORMAT_LIST list;
            KxNet::decodeTalkFormats(m, list);
            KX_DEVICE_NETINFO found;
            KxNet::decodeFound(m.fields, found);
            std::vector<KxNet::CFields> nested;
            m.fields.getNested(KxNet::kRecord, nested, 16);
            // The previous message serves as the hello of the next login reply; the first one
            // meets an empty hello.
            hello = m;
        }
        if (reader.failed()) {
            break;
        }
    }
    // The same bytes once more as one datagram, even after the stream reader failed.
    KxNet::Message datagram;
    KxNet::decodeDatagram(data, size, datagram);
    return 0;
}
