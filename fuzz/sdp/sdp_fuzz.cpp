#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

using namespace Korvex::StreamSvr;

namespace {

void queryAll(const CSdpParser& p)
{
    const int count = p.getMediaCount();
    char buffer[256];
    for (int i = -1; i <= count; ++i) {
        p.getMediaType(i);
        const char* control = p.getMediaControl(i);
        if (control != nullptr) {
            p.getTrackIdByControl(control);
        }
        p.getMediaAttribute(i, "rtpmap");
        p.getMediaPort(i);
        p.getPayloadType(i);
        std::vector<SdpConnection> connections;
        p.getMediaConnections(i, connections);
        p.getEncodeName(i, buffer, sizeof(buffer));
        p.getEncodeName(i, buffer, 1);
        p.getClockRate(i);
        p.getAudioChannels(i);
        p.getMediaDirection(i);
    }
    std::vector<SdpConnection> connections;
    p.getSessionConnections(connections);
    int index = 0;
    p.getVideoEncodeType(&index);
    p.getAudioEncodeType(&index);
    p.getPacketizationSupported();
    p.isRtpPayloadSupported();
    int length = sizeof(buffer);
    p.getMikeyMessage(buffer, &length);
    length = 4;
    p.getMikeyMessage(buffer, &length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CSvrLog::instance()->setConsoleOutput(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CSdpParser first;
    if (first.attach(text.c_str()) != 0) {
        abort();
    }
    queryAll(first);
    const std::string written = first.getSdpText();

    // Parse and write settle after one more round: a value that the first
    // round kept in an odd shape (an address with a blank before its '/') is
    // read differently once; after that the text must not change, unless a
    // line was cut at the line limit (a cut can leave a malformed line).
    bool cut = false;
    for (size_t start = 0; start < written.size();) {
        const size_t end = written.find("\r\n", start);
        if (end - start >= 6145) {
            cut = true;
        }
        start = end + 2;
    }
    CSdpParser second;
    second.attach(written.c_str());
    const std::string again = second.getSdpText();
    CSdpParser third;
    third.attach(again.c_str());
    if (!cut && again != third.getSdpText()) {
        abort();
    }
    queryAll(second);

    CSdpParser copy(second);
    copy.addMedia("video", 0, 1, "RTP/AVP", "96", 0);
    copy.addMediaAttribute(0, "rtpmap", "96 H264/90000");
    copy.addSessionAttribute("range", nullptr);
    copy.removeMedia(0);
    copy.getSdpText();
    return 0;
}
