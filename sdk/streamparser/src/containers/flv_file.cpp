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

const uint8_t kStartCode[4] = {0, 0, 0, 1};
const int32_t kTagHeader = 11;
// Tag header, frame and codec byte, packet type and composition time.
const int32_t kAvcData = kTagHeader + 5;
// Parameter sets are looked for only this far into a key frame.
const int32_t kParameterWindow = 256;

// The start-code NAL units at the front of an Annex B frame that are SPS
// or PPS, up to the first of any other kind.
std::vector<uint8_t> LeadingParameterSets(const uint8_t* frame, int32_t length)
{
    std::vector<uint8_t> sets;
    int32_t p = 0;
    while (p + 4 < length && frame[p] == 0 && frame[p + 1] == 0 && frame[p + 2] == 0 && frame[p + 3] == 1) {
        const int type = frame[p + 4] & 0x1F;
        if (type != 7 && type != 8) {
            break;
        }
        int32_t next = p + 4;
        while (next + 4 <= length &&
               !(frame[next] == 0 && frame[next + 1] == 0 && frame[next + 2] == 0 && frame[next + 3] == 1)) {
            ++next;
        }
        if (next + 4 > length) {
            break;
        }
        sets.insert(sets.end(), frame + p, frame + next);
        p = next;
    }
    return sets;
}

}  // namespace

CFLVFile::CFLVFile() : CFileParseBase(new (std::nothrow) CFlvStream) {}

int CFLVFile::OnFrame(SPFrameInfo* info)
{
    if (info != nullptr && info->frame != nullptr && info->frameLength > 0) {
        if (info->frameType == SP_FRAME_VIDEO && info->encodeType == SP_ENCODE_H264 && info->frameSubType == 0) {
            std::vector<uint8_t> sets = LeadingParameterSets(info->frame, info->frameLength);
            if (!sets.empty()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_parameterSets.swap(sets);
            }
        } else if (info->frameType == SP_FRAME_AUDIO && info->encodeType == 26 && info->frameLength >= 7 &&
                   info->frame[0] == 0xFF && (info->frame[1] & 0xF6) == 0xF0) {
            // Back from the ADTS header the parser built: object type,
            // sampling-frequency index and channel configuration.
            const uint8_t* h = info->frame;
            const int objectType = (h[2] >> 6) + 1;
            const int frequency = (h[2] >> 2) & 0x0F;
            const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_aacConfig[0] = static_cast<uint8_t>((objectType << 3) | (frequency >> 1));
            m_aacConfig[1] = static_cast<uint8_t>(((frequency & 1) << 7) | (channels << 3));
            m_haveAacConfig = true;
        }
    }
    return CFileParseBase::OnFrame(info);
}

void CFLVFile::RebuildH264(const uint8_t* nals, int32_t length, bool key)
{
    if (key) {
        bool found = false;
        const int32_t window = length < kParameterWindow ? length : kParameterWindow;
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
            std::lock_guard<std::mutex> lock(m_mutex);
            m_out.insert(m_out.end(), m_parameterSets.begin(), m_parameterSets.end());
        }
    }
    // A length running past the tag ends the frame, as it did in indexing.
    for (int32_t p = 0; length - p >= 4;) {
        const uint32_t n = Bin::Be32(nals + p);
        if (n > static_cast<uint32_t>(length - p - 4)) {
            break;
        }
        m_out.insert(m_out.end(), kStartCode, kStartCode + 4);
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
    uint8_t header[kTagHeader];
    if (ReadOwnFile(index->frameOffset, header, kTagHeader) != kTagHeader) {
        return SP_ERR_READ;
    }
    const int type = header[0] & 0x1F;
    const int32_t dataSize = static_cast<int32_t>(Bin::Be24(header + 1));
    const bool video = frame->frameType == SP_FRAME_VIDEO;
    const bool audio = frame->frameType == SP_FRAME_AUDIO;
    if (!(video || audio) || type != (video ? 9 : 8) || dataSize < 2) {
        return SP_ERR_FORMAT;
    }
    const int32_t tagLength = kTagHeader + dataSize;
    try {
        m_tag.resize(static_cast<size_t>(tagLength));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    if (ReadOwnFile(index->frameOffset, m_tag.data(), tagLength) != tagLength) {
        return SP_ERR_READ;
    }
    const uint8_t* tag = m_tag.data();
    try {
        if (video && frame->encodeType == SP_ENCODE_H264) {
            if (dataSize < 5 || tag[kTagHeader + 1] != 1) {
                return SP_ERR_FORMAT;
            }
            // Parameter sets go in front of what the tag calls a key frame.
            RebuildH264(tag + kAvcData, tagLength - kAvcData, (tag[kTagHeader] >> 4) == 1);
        } else if (video) {
            m_out.assign(tag + kTagHeader + 1, tag + tagLength);
        } else if (frame->encodeType == 26 && tag[kTagHeader + 1] == 1) {
            const int32_t payload = dataSize - 2;
            uint8_t adts[7];
            bool headed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                headed = m_haveAacConfig && MakeADTSHeader(m_aacConfig, 2, payload, adts) == 0;
            }
            if (headed) {
                m_out.assign(adts, adts + 7);
            }
            m_out.insert(m_out.end(), tag + kTagHeader + 2, tag + tagLength);
        } else if (frame->encodeType == 26) {
            return SP_ERR_FORMAT;
        } else {
            // The sound format byte stays behind, as in indexing.
            m_out.assign(tag + kTagHeader + 1, tag + tagLength);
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
