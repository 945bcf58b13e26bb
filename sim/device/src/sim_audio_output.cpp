/*
 * Decodes whole private audio frames with libavcodec and appends the samples to a WAV file. A
 * buffer goes from putBuffer through the frame parser, openDecoder and decodeBody to writeFrame,
 * which ends by rewriting the header with writeHeader. One mutex guards the state; the private
 * helpers do not take it and count on their caller holding it. Frames are accepted only between
 * start and stop, while the file is created by the first frame decoded after setFile.
 */
#include "sim_audio_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <math.h>
#include <string.h>

#include "infra/byte_writer.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_streamparser/kxframe.h"

namespace qzsim {
namespace simenc {

using namespace Korvex;

namespace {

// Maps the frame's encode code to a libavcodec decoder name; null makes openDecoder fail, so the
// frame is refused.
const char* decoderName(int code)
{
    switch (code) {
    case 14:
        return "pcm_alaw";
    case 10:
        return "pcm_mulaw";
    case 26:
        return "aac";
    default:
        return nullptr;
    }
}

int16_t toS16(float v)
{
    // Scaling by 32768 lets -1.0 reach -32768 exactly, but +1.0 would give 32768, one more than
    // int16_t holds. Clamping before the cast turns it into 32767; 0.5 becomes 16384.
    const float scaled = v * 32768.0f;
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(lrintf(scaled));
}

}  // namespace

// Takes no lock, so no other thread may still be using the object.
CAudioOutput::~CAudioOutput()
{
    closeFile();
    closeDecoder();
}

bool CAudioOutput::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = true;
    m_stats.started = true;
    return true;
}

void CAudioOutput::stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = false;
    m_stats.started = false;
    // The file stays open, so playing after another start appends to it.
    if (m_file != nullptr) {
        fflush(m_file);
    }
}

void CAudioOutput::setFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Only closes the old file. writeFrame opens the new one in a truncating mode, so setting the
    // same path again starts that file over.
    closeFile();
    m_path = path;
    m_stats.samplesWritten = 0;
    m_stats.sampleRate = 0;
    m_stats.channels = 0;
}

SimAudioOutputStats CAudioOutput::stats()
{
    std::lock_guard<std::mutex> guard(m_lock);
    SimAudioOutputStats s = m_stats;
    s.created = !m_holders.empty();
    return s;
}

void CAudioOutput::hold(const Media::IAudioDec::DecodeProc& proc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holders.push_back(proc);
}

bool CAudioOutput::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_holders.empty()) {
        return false;
    }
    // The file stays open after the last release, so a later holder continues it.
    m_holders.pop_back();
    if (m_holders.empty()) {
        m_started = false;
        m_stats.started = false;
    }
    return true;
}

void CAudioOutput::interrupt()
{
    std::vector<Media::IAudioDec::DecodeProc> holders;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The functions are called on a copy without the lock, because the mutex is not recursive
        // and a holder may call back into this object.
        holders = m_holders;
        m_stats.interrupts += static_cast<int>(holders.size());
    }
    for (const auto& proc : holders) {
        if (!proc.empty()) {
            proc(nullptr, 0);
        }
    }
}

// The libavcodec free functions accept null and reset the pointers, so this also cleans up a
// half-finished openDecoder.
void CAudioOutput::closeDecoder()
{
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_decoder);
    m_code = -1;
}

bool CAudioOutput::openDecoder(int code, int rate, int channels)
{
    // The decoder is kept while code, rate and channels stay the same, because AAC carries state
    // from frame to frame. A change from 8000 to 16000 Hz opens a new one.
    if (m_decoder != nullptr && code == m_code && rate == m_rate && channels == m_channels) {
        return true;
    }
    closeDecoder();
    const char* name = decoderName(code);
    const AVCodec* codec = name != nullptr ? avcodec_find_decoder_by_name(name) : nullptr;
    if (codec == nullptr || (m_decoder = avcodec_alloc_context3(codec)) == nullptr) {
        return false;
    }
    // G.711 data has no header of its own, so rate and channels must come from the private frame's
    // header.
    m_decoder->sample_rate = rate;
    av_channel_layout_default(&m_decoder->ch_layout, channels);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_frame == nullptr || m_packet == nullptr || avcodec_open2(m_decoder, codec, nullptr) < 0) {
        closeDecoder();
        return false;
    }
    m_code = code;
    m_rate = rate;
    m_channels = channels;
    return true;
}

bool CAudioOutput::putBuffer(const uint8_t* data, int length, double)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_tap && m_started && data != nullptr && length > 0) {
        // Runs under the lock, so the tap must not call back into this object.
        m_tap(data, length);
    }
    StreamSvr::KxFrameInfo info;
    const bool whole = m_started && data != nullptr && length > 0 &&
                       StreamSvr::kxframe_parse(data, length, &info) == StreamSvr::KXFRAME_OK &&
                       info.header.type == StreamSvr::KXFRAME_TYPE_AUDIO;
    const int rate = whole ? StreamSvr::sdp_sample_rate_from_code(info.sampleRateCode) : -1;
    // Evaluated left to right: the header fields are read only after a good parse, and decodeBody
    // runs only with a matching open decoder. A failure to decode or write counts as refused too.
    if (!whole || rate <= 0 || info.audioChannels < 1 || info.audioChannels > 8 ||
        !openDecoder(info.encodeCode, rate, info.audioChannels) ||
        !decodeBody(data + info.headerLength, info.bodyLength)) {
        ++m_stats.framesRefused;
        return false;
    }
    ++m_stats.framesPlayed;
    return true;
}

bool CAudioOutput::decodeBody(const uint8_t* body, int length)
{
    // The body is copied because libavcodec may read past its end, and av_new_packet adds the
    // padding for that. A packet that yields no frame yet still succeeds.
    if (av_new_packet(m_packet, length) < 0) {
        return false;
    }
    memcpy(m_packet->data, body, static_cast<size_t>(length));
    const int sent = avcodec_send_packet(m_decoder, m_packet);
    av_packet_unref(m_packet);
    if (sent < 0) {
        return false;
    }
    bool ok = true;
    while (avcodec_receive_frame(m_decoder, m_frame) == 0) {
        // writeFrame stands before the && so that later frames are still written after one has
        // failed.
        ok = writeFrame() && ok;
        av_frame_unref(m_frame);
    }
    return ok;
}

bool CAudioOutput::writeFrame()
{
    const int channels = m_frame->ch_layout.nb_channels;
    const int count = m_frame->nb_samples;
    if (channels < 1 || count < 0) {
        return false;
    }
    // Samples are stored interleaved whatever the decoder's layout: in stereo, sample 3 of channel
    // 1 lands at index 7. Planar formats have one data pointer per channel, the others only
    // data[0].
    m_samples.resize(static_cast<size_t>(count) * static_cast<size_t>(channels));
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < channels; ++c) {
            int16_t v = 0;
            switch (m_frame->format) {
            case AV_SAMPLE_FMT_S16:
                v = reinterpret_cast<const int16_t*>(m_frame->data[0])[i * channels + c];
                break;
            case AV_SAMPLE_FMT_S16P:
                v = reinterpret_cast<const int16_t*>(m_frame->data[c])[i];
                break;
            case AV_SAMPLE_FMT_FLTP:
                v = toS16(reinterpret_cast<const float*>(m_frame->data[c])[i]);
                break;
            case AV_SAMPLE_FMT_FLT:
                v = toS16(reinterpret_cast<const float*>(m_frame->data[0])[i * channels + c]);
                break;
            default:
                return false;
            }
            m_samples[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
        }
    }
    // Without a path the frame still counts as played; its samples are dropped.
    if (m_path.empty()) {
        return true;
    }
    if (m_file == nullptr) {
        m_file = fopen(m_path.c_str(), "w+be");
        if (m_file == nullptr) {
            return false;
        }
        // The first frame fixes the file's rate and channel count, since a WAV header describes
        // just one format.
        m_fileRate = m_frame->sample_rate;
        m_fileChannels = channels;
        m_dataBytes = 0;
        if (!writeHeader()) {
            return false;
        }
    }
    if (m_frame->sample_rate != m_fileRate || channels != m_fileChannels) {
        return false;
    }
    // 16-bit little-endian samples, as the machine holds them.
    const size_t bytes = m_samples.size() * sizeof(int16_t);
    // writeHeader leaves the position after the 44 header bytes, so without this seek new samples
    // would overwrite the oldest ones.
    if (fseek(m_file, 0, SEEK_END) != 0 || fwrite(m_samples.data(), 1, bytes, m_file) != bytes) {
        return false;
    }
    m_dataBytes += bytes;
    // Counted per channel: 160 stereo samples add 160 here and 640 to m_dataBytes.
    m_stats.samplesWritten += static_cast<uint64_t>(count);
    m_stats.sampleRate = m_fileRate;
    m_stats.channels = m_fileChannels;
    return writeHeader();
}

bool CAudioOutput::writeHeader()
{
    const uint32_t data = static_cast<uint32_t>(m_dataBytes);
    uint8_t h[44];
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 160 mono samples give 320 data bytes and 356
    // here.
    Ravud::putLe32(h + 4, 36u + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    Ravud::putLe32(h + 16, 16);
    Ravud::putLe16(h + 20, 1);  // PCM
    Ravud::putLe16(h + 22, static_cast<uint32_t>(m_fileChannels));
    Ravud::putLe32(h + 24, static_cast<uint32_t>(m_fileRate));
    Ravud::putLe32(h + 28, static_cast<uint32_t>(m_fileRate * m_fileChannels * 2));
    Ravud::putLe16(h + 32, static_cast<uint32_t>(m_fileChannels * 2));
    Ravud::putLe16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    Ravud::putLe32(h + 40, data);
    return fseek(m_file, 0, SEEK_SET) == 0 && fwrite(h, 1, sizeof(h), m_file) == sizeof(h) && fflush(m_file) == 0;
}

void CAudioOutput::closeFile()
{
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
}

}  // namespace simenc
}  // namespace qzsim

namespace qzsim {
namespace simenc {

void CAudioOutput::setTap(const std::function<void(const uint8_t*, int)>& tap)
{
    // putBuffer calls the tap under this lock, so once setTap returns the previous tap is no
    // longer running. An empty function turns tapping off.
    std::lock_guard<std::mutex> guard(m_lock);
    m_tap = tap;
}

}  // namespace simenc
}  // namespace qzsim
