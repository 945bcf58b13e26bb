// Input: one byte of mode and split seed, then a client's byte stream.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "devicesim_netsdk/net_device.h"
#include "kxnetsdk/kxnet_protocol.h"

namespace {

// Feeds one fuzz input to a simulated network device, first as a session's byte stream cut into
// pieces, then whole as a datagram. The device is built once and shared by all inputs, while each
// input gets its own session. An optional scripted login runs before the stream.
qzsim::NetDeviceSpec makeSpec()
{
    qzsim::NetDeviceSpec spec;
    spec.password = "secret";
    spec.channels = 2;
    spec.lockAfter = 1000000;
    qzsim::NetRecording r;
    r.name = "r1";
    r.beginUtc = 1000;
    r.endUtc = 5000;
    spec.recordings.push_back(r);
    return spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static qzsim::CSimNetDevice* device = new qzsim::CSimNetDevice(makeSpec());
    const bool login = (data[0] & 0x80) != 0;
    // The low seven bits give pieces of 1 to 128 bytes, so 0x85 means login first, then pieces of
    // 6.
    const unsigned step = 1u + (data[0] & 0x7F);
    ++data;
    --size;
    // Declared before the session because the reply callback writes to it by reference.
    std::vector<uint8_t> nonce;
    qzsim::CNetSession session(*device, [&](const std::vector<uint8_t>& bytes) {
        KxNet::CMessageReader r;
        KxNet::Message m;
        if (r.feed(bytes.data(), bytes.size()) && r.next(m) && m.type == (KxNet::kHello | KxNet::kReplyBit)) {
            m.fields.getBytes(KxNet::kNonce, nonce);
        }
        return true;
    });
    if (login) {
        const std::vector<uint8_t> hello = KxNet::encodeMessage(KxNet::kHello, 1, KxNet::CFieldWriter());
        session.onBytes(hello.data(), hello.size());
        // The digest needs the nonce the callback took from the hello reply, so hello must go
        // first.
        const std::vector<uint8_t> digest = KxNet::loginDigest(nonce, "admin", "secret");
        KxNet::CFieldWriter w;
        w.putText(KxNet::kUser, "admin").putBytes(KxNet::kDigest, digest.data(), digest.size());
        const std::vector<uint8_t> bytes = KxNet::encodeMessage(KxNet::kLogin, 2, w);
        session.onBytes(bytes.data(), bytes.size());
    }
    for (size_t at = 0; at < size;) {
        // The last piece may be shorter: 10 bytes at step 4 go as 4, 4, 2.
        const size_t n = size - at < step ? size - at : step;
        if (!session.onBytes(data + at, n)) {
            break;
        }
        at += n;
    }
    session.close();
    device->onDatagram(data, size);
    return 0;
}
