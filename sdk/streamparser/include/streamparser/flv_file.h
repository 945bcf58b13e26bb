// FLV files: indexed by the FLV stream parser fed in blocks; a frame read
// back is rebuilt from its tag in the form indexing reported it (H.264 in
// start-code form with the parameter sets in front of key frames that lack
// them, AAC behind an ADTS header, other codecs as the tag carries them).
#ifndef STREAMPARSER_FLV_FILE_H
#define STREAMPARSER_FLV_FILE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "streamparser/file_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CFLVFile : public CFileParseBase {
public:
    CFLVFile();

    // 6 null record; the index's code for an unknown number; 13 no parser
    // or no memory; 10 when the file no longer holds the tag; 9 when the
    // bytes there are not the tag that was indexed. The frame points into
    // this parser's buffer, valid until the next read-back; its lengths
    // are those of the rebuilt frame.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    // Notes the sequence headers in force, then indexes the frame.
    int OnFrame(SPFrameInfo* info) override;

private:
    // The sequence headers from a frame on (by index number) until the
    // next change: a file may change them midway.
    struct Config {
        int32_t from;
        std::vector<uint8_t> parameterSets;
        uint8_t aac[2];
        bool haveAac;
    };

    Config ConfigOf(int32_t number);
    void RebuildH264(const uint8_t* nals, int32_t length, bool key, const Config& config);

    std::vector<uint8_t> m_tag;
    std::vector<uint8_t> m_out;
    // Written on the indexing thread, read by read-backs.
    std::mutex m_mutex;
    std::vector<Config> m_configs;
    int32_t m_indexed = 0;  // indexing thread only
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
