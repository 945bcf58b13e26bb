#include "streamparser/flv_file.h"

#include <new>

#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/es_helpers.h"
#include "streamparser/es_parser.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

const uint8_t kFlvReadStartCode[4] = {0, 0, 0, 1};
const int32_t kFlvReadTagHeader = 11;
// Tag header, frame and codec byte, packet type and composition time.
const int32_t kFlvReadAvcData = kFlvReadTagHeader + 5;
// Parameter sets are looked for only this far into a key frame.
const int32_t kFlvReadParameterWindow = 256;

}  // namespace

CFLVFile::CFLVFile() : CFileParseBase(new (std::nothrow) CFlvStream) {}

int CFLVFile::OnFrame(SPFrameInfo* info)
{
    // The sequence headers in force are noted before the frame is indexed:
    // a read-back on another thread may fetch it as soon as it is.
    auto* parser = static_cast<CFlvStream*>(Parser());
    if (parser != nullptr) {
        Config now;
        now.from = m_indexed;  // entries are numbered in the order they are added
        now.parameterSets = parser->Sps();
        now.parameterSets.insert(now.parameterSets.end(), parser->Pps().begin(), parser->Pps().end());
        now.haveAac = parser->AacConfig(now.aac);
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool same = !m_configs.empty() && m_configs.back().parameterSets == now.parameterSets &&
                          m_configs.back().haveAac == now.haveAac &&
                          (!now.haveAac ||
                           (m_configs.back().aac[0] == now.aac[0] && m_configs.back().aac[1] == now.aac[1]));
        if (!same) {
            try {
                m_configs.push_back(std::move(now));
            } catch (const std::bad_alloc&) {
                return SP_ERR_MEMORY;
            }
        }
    }
    const int result = CFileParseBase::OnFrame(info);
    if (result == SP_OK) {
        ++m_indexed;
    }
    return result;
}

CFLVFile::Config CFLVFile::ConfigOf(int32_t number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Config* found = nullptr;
    size_t low = 0;
    size_t high = m_configs.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (m_configs[mid].from <= number) {
            found = &m_configs[mid];
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return found != nullptr ? *found : Config{0, {}, {0, 0}, false};
}

void CFLVFile::RebuildH264(const uint8_t* nals, int32_t length, bool key, const Config& config)
{
    if (key) {
        bool found = false;
        const int32_t window = length < kFlvReadParameterWindow ? length : kFlvReadParameterWindow;
        for (int32_t p = 0; p + 5 <= window;) {
            const uint32_t n = Bin::Be32(nals + p);
            const int type = nals[p + 4] & 0x1F;
            found = found || type == 7 || type == 8;
            if (n > static_cast<uint32_t>(length - p - 4)) {
                break;
            }
            p += 4 + static_cast<int32_t>(n);
        }
        if (!found) {
            m_out.insert(m_out.end(), config.parameterSets.begin(), config.parameterSets.end());
        }
    }
    // A length running past the tag ends the frame, as it does in indexing.
    for (int32_t p = 0; length - p >= 4;) {
        const uint32_t n = Bin::Be32(nals + p);
        if (n > static_cast<uint32_t>(length - p - 4)) {
            break;
        }
        m_out.insert(m_out.end(), kFlvReadStartCode, kFlvReadStartCode + 4);
        m_out.insert(m_out.end(), nals + p + 4, nals + p + 4 + n);
        p += 4 + static_cast<int32_t>(n);
    }
}

int32_t CFLVFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame)
{
    m_out.clear();
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = LookUpIndex(index->indexNumber, index, frame);
    if (found != SP_OK) {
        return found;
    }
    frame->frame = nullptr;
    frame->body = nullptr;
    if (Parser() == nullptr) {
        return SP_ERR_MEMORY;
    }
    // The tag is read whole, by its own size, and nothing past the bytes
    // actually read is used.
    uint8_t header[kFlvReadTagHeader];
    if (ReadOwnFile(index->frameOffset, header, kFlvReadTagHeader) != kFlvReadTagHeader) {
        return SP_ERR_READ;
    }
    const int type = header[0] & 0x1F;
    const int32_t dataSize = static_cast<int32_t>(Bin::Be24(header + 1));
    const bool video = frame->frameType == SP_FRAME_VIDEO;
    const bool audio = frame->frameType == SP_FRAME_AUDIO;
    if (!(video || audio) || type != (video ? 9 : 8) || dataSize < 2) {
        return SP_ERR_FORMAT;
    }
    const int32_t tagLength = kFlvReadTagHeader + dataSize;
    try {
        m_tag.resize(static_cast<size_t>(tagLength));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    if (ReadOwnFile(index->frameOffset, m_tag.data(), tagLength) != tagLength) {
        return SP_ERR_READ;
    }
    const uint8_t* tag = m_tag.data();
    const Config config = ConfigOf(index->indexNumber);
    try {
        if (video && frame->encodeType == SP_ENCODE_H264) {
            if (dataSize < 5 || tag[kFlvReadTagHeader + 1] != 1) {
                return SP_ERR_FORMAT;
            }
            // Parameter sets go in front of every picture the tag does not
            // call an inter frame, as in indexing.
            RebuildH264(tag + kFlvReadAvcData, tagLength - kFlvReadAvcData, (tag[kFlvReadTagHeader] >> 4) != 2, config);
        } else if (video) {
            m_out.assign(tag + kFlvReadTagHeader + 1, tag + tagLength);
        } else if (frame->encodeType == 26 && tag[kFlvReadTagHeader + 1] == 1) {
            const int32_t payload = dataSize - 2;
            uint8_t adts[7];
            if (config.haveAac && MakeADTSHeader(config.aac, 2, payload, adts) == 0) {
                m_out.assign(adts, adts + 7);
            }
            m_out.insert(m_out.end(), tag + kFlvReadTagHeader + 2, tag + tagLength);
        } else if (frame->encodeType == 26) {
            return SP_ERR_FORMAT;
        } else {
            // The sound format byte stays behind, as in indexing.
            m_out.assign(tag + kFlvReadTagHeader + 1, tag + tagLength);
        }
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    if (m_out.empty()) {
        return SP_ERR_FORMAT;
    }
    frame->frame = m_out.data();
    frame->body = m_out.data();
    frame->frameLength = static_cast<int32_t>(m_out.size());
    frame->bodyLength = frame->frameLength;
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
