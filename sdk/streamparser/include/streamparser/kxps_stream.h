// The maker's flavour of the MPEG-2 program stream, one frame per pack: the
// program stream map's private descriptors give picture size, frame rate,
// audio parameters and a start date; the pack's PES payloads are gathered
// into one frame whose date follows the time stamps from that start. A
// frame's bytes are the gathered payload (a copy owned by the parser, valid
// until its next ParseData); its position is the pack's. One thread at a
// time.
#ifndef STREAMPARSER_KXPS_STREAM_H
#define STREAMPARSER_KXPS_STREAM_H

#include <cstdint>
#include <vector>

#include "streamparser/parser_helpers.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CKXPSStream : public CStreamParseBase, public CFrameHelper {
public:
    CKXPSStream();

    // Splits the input at pack headers and delivers each complete pack.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 31; }
    // Delivers the last pack.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;

    // One pack into info; -1 for a null or empty pack, else 0.
    int ParsePack(const uint8_t* pack, int32_t length, SPFrameInfo* info);

    // The splitter replaces the scan loop: the hooks are not used.
    bool IsFrameHead(uint32_t) override { return false; }
    bool BuildFrame(CLogicData*, int32_t, SPFrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t) override { return false; }

    static int32_t MapVideoStreamType(int32_t type);
    // Carries milliseconds up to years; day beyond the month's length rolls
    // into the next month, December into January of the next year.
    static void NormalizeClock(SPDateTime* clock);

private:
    struct VideoParams {
        int32_t streamType;
        int32_t width;
        int32_t height;
        int32_t rateNumerator;
        int32_t rateDenominator;
    };
    struct AudioParams {
        int32_t encodeType;
        int32_t sampleRate;
        int32_t bitsPerSample;
        int32_t channels;
    };

    void ReadStreamMap(const uint8_t* map, int32_t length);
    void GatherPes(const uint8_t* pes, int32_t length, uint32_t* pts);
    void AdvanceClock(SPDateTime* clock, uint32_t* last, uint32_t current, bool intra);

    VideoParams m_video{};
    AudioParams m_audio{};
    bool m_nextVideoIsI = false;
    SPDateTime m_videoClock{};
    SPDateTime m_audioClock{};
    uint32_t m_videoPts = 0;
    uint32_t m_lastVideoPts = 0;
    uint32_t m_audioPts = 0;
    uint32_t m_lastAudioPts = 0;
    std::vector<uint8_t> m_payload;
    CSPBufferList m_copies;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
