// The "StreamParser" component on any bytes: created through the component
// framework under a name the input picks, fed in pieces, every frame read
// with its keys. The bytes a frame's keys claim lie inside its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_quiet_log.h"
#include "component/component.h"
#include "streamparser/stream_parser.h"

using namespace Korvex;
using namespace Korvex::StreamParser;

namespace {

const char* const kNames[] = {"UNKNOWN", "KXAV", "PS",    "TS",   "RTP",  "H264", "H265", "MPEG4",
                              "MPEG2",   "SVAC", "AUDIO", "KXPS", "NEW",  "HB",   "KXPT", "RAW"};

void drain(IStreamParser* parser)
{
    PropertyMap bag;
    Memory::TSharedPtr<IStreamParserData> frame;
    for (int n = 0; n < 100000 && parser->getFrame(bag, frame); ++n) {
        if (frame.get() == nullptr) continue;
        const int64_t length = frame->getLength();
        const int64_t header = bag.get("headerlen", 0);
        const int64_t body = bag.get("framebodylen", 0);
        if (length < 0 || header < 0 || body < 0 || header + body > length) abort();
        volatile uint8_t sink = 0;
        for (int64_t i = 0; i < length; ++i) sink = sink ^ frame->getData()[i];
    }
}

}  // namespace

// Byte 0: the name; byte 1: piece size; byte 2: where a reset and a key
// come; the rest is the stream, fed twice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        registerStreamParserComponents();
        return true;
    }();
    (void)ready;
    if (size < 3 || size > (1u << 18)) return 0;
    const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const size_t piece = 1 + static_cast<size_t>(data[1]) * 64;
    const uint8_t* stream = data + 3;
    const size_t length = size - 3;
    const size_t turn = length == 0 ? 0 : data[2] * length / 256;
    Component::TComPtr<IStreamParser> parser =
        Component::createComponentObject<IStreamParser>(Component::ClassID(), Component::defaultServerInfo(), name);
    if (parser.empty()) abort();
    // The component parses in place: each piece stays until its frames are read.
    std::vector<uint8_t> copy(stream, stream + length);
    for (int round = 0; round < 2; ++round) {
        for (size_t at = 0; at < length; at += piece) {
            if (round == 1 && at <= turn && turn < at + piece) {
                parser->reset();
                const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                parser->setKey("encryptkey_aes", key, static_cast<int32_t>(data[2] % 17));
                parser->setParam("streamtype", data[2]);
            }
            const size_t n = at + piece <= length ? piece : length - at;
            if (parser->inputData(copy.data() + at, static_cast<int32_t>(n))) drain(parser.get());
        }
    }
    int64_t type = -1;
    parser->getParam("streamtype", type);
    return 0;
}
