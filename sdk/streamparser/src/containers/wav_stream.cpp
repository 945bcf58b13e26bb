/*
 * Cuts the data chunk of a WAV stream into audio frames of m_frameSize bytes. ParseData works in
 * three stages that each survive running out of input: it reads the format fields, searches for
 * the data chunk, then delivers frames and counts them in m_consumed. Until the data chunk is
 * found nothing is consumed, so offsets from the start of the file stay valid between calls.
 */
#include <cstring>

#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamParser {

namespace {

// A block align above this is not taken as a frame size.
const int32_t kWavMaxBlockAlign = 1 << 20;

}  // namespace

int CWavStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return 6;
    }
    const int32_t size = data->GetSize();
    if (!m_headerParsed) {
        // The format fields are read at fixed offsets from the start of the file, so all 36 bytes
        // must be present before any is used.
        const uint8_t* header = data->GetData(0, 36);
        if (header == nullptr) {
            return data->Consume(0);
        }
        m_formatTag = Bin::Le16(header + 20);
        m_channels = Bin::Le16(header + 22);
        m_sampleRate = Bin::Le32(header + 24);
        m_bitsPerSample = Bin::Le16(header + 34);
        const uint16_t blockAlign = Bin::Le16(header + 32);
        // A zero block align would give empty frames, and nothing would
        // ever be delivered.
        if (m_formatTag == 17 && blockAlign > 0 && blockAlign <= kWavMaxBlockAlign) {
            m_frameSize = blockAlign;
        }
        m_headerParsed = true;
    }
    if (!m_dataFound) {
        int32_t found = -1;
        for (int32_t p = m_searched; p + 4 <= size; ++p) {
            if (data->GetByte(p) == 'd' && data->GetByte(p + 1) == 'a' && data->GetByte(p + 2) == 't' &&
                data->GetByte(p + 3) == 'a') {
                found = p;
                break;
            }
        }
        if (found < 0 || found + 8 > size) {
            // Everything is kept from 0, so positions stay; only the last
            // three bytes may still begin the id.
            if (found < 0) {
                m_searched = size > 3 ? size - 3 : 0;
            } else {
                m_searched = found;
            }
            return data->Consume(0);
        }
        const uint8_t* sizeField = data->GetData(found + 4, 4);
        if (sizeField == nullptr) {
            return data->Consume(0);
        }
        m_dataSize = Bin::Le32(sizeField);
        m_dataPosition = found + 8;
        m_dataFound = true;
    }
    // The first time, the audio starts behind the headers still in the buffer. Once Consume has
    // dropped everything before the next frame, it starts at 0.
    int32_t pos = m_atDataStart ? m_dataPosition : 0;
    for (;;) {
        // Cannot wrap, because a frame is never longer than what is left.
        const uint32_t left = m_dataSize - m_consumed;
        if (left == 0) {
            // The data chunk is complete: what follows it is not audio.
            m_atDataStart = false;
            return data->Consume(size);
        }
        // With 1000 bytes of data and a frame size of 256, three full frames are followed by one
        // of 232. Comparing as unsigned first keeps a size of 2^31 or more from turning negative
        // in the cast.
        const int32_t length = left < static_cast<uint32_t>(m_frameSize) ? static_cast<int32_t>(left) : m_frameSize;
        // A frame cut off by the end of the input is not delivered short; it waits for the next
        // call.
        const uint8_t* bytes = size - pos >= length ? data->GetData(pos, length) : nullptr;
        if (bytes == nullptr) {
            m_atDataStart = false;
            return data->Consume(pos);
        }
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.frameType = SP_FRAME_AUDIO;
        info.streamType = 17;
        info.encodeType = m_formatTag == 1 ? 16 : (m_formatTag == 17 ? 9 : 0);
        info.channels = m_channels;
        info.samplesPerSec = static_cast<int32_t>(m_sampleRate);
        // Anything but 8 is reported as 16, so a header value of 4 also comes out as 16.
        info.bitsPerSample = m_bitsPerSample == 8 ? 8 : 16;
        info.body = bytes;
        info.frame = bytes;
        info.bodyLength = length;
        info.frameLength = length;
        info.frameSeq = ++m_sequence;
        data->SetFramePos(pos, pos);
        callback->OnFrame(&info);
        m_consumed += static_cast<uint32_t>(length);
        pos += length;
    }
}

}  // namespace StreamParser
}  // namespace Korvex
