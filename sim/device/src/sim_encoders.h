// The simulated device's encoders on libavcodec: a moving picture in H.264
// or H.265 and a tone in G.711 (A-law, µ-law) or AAC, each wrapped in
// private frames and handed out in pieces at the stream's pace.
#ifndef DEVICESIM_SRC_SIM_ENCODERS_H
#define DEVICESIM_SRC_SIM_ENCODERS_H

#include <atomic>
#include <mutex>

#include "paced_encoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qzsim {
namespace simenc {

// A format set from any thread and taken by the encoder's thread at its
// next frame.
template <class F>
class PendingFormat {
public:
    explicit PendingFormat(const F& format) : m_format(format) {}
    void set(const F& format)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_format = format;
        m_changed = true;
    }
    F get()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_format;
    }
    // Whether a format was set since the last call; active takes it.
    bool take(F& active)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_changed) {
            return false;
        }
        m_changed = false;
        active = m_format;
        return true;
    }

private:
    std::mutex m_lock;
    F m_format;
    bool m_changed = false;
};

// The private-frame encode code of a codec.
int videoEncodeCode(SimVideoCodec codec);
int audioEncodeCode(SimAudioCodec codec);

// Owns one libavcodec encoder context with its frame and packet.
class CCodecSession {
public:
    CCodecSession() = default;
    ~CCodecSession() { close(); }
    CCodecSession(const CCodecSession&) = delete;
    CCodecSession& operator=(const CCodecSession&) = delete;
    bool openVideo(const SimVideoFormat& format);
    bool openAudio(const SimAudioFormat& format);
    void close();
    bool isOpen() const { return m_context != nullptr; }
    AVCodecContext* context() const { return m_context; }
    AVFrame* frame() const { return m_frame; }
    AVPacket* packet() const { return m_packet; }

private:
    bool finishOpen(const void* codec);
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

// Replayed frames set from any thread, taken by the encoder's thread.
class PendingReplay {
public:
    void set(const SimReplay& frames)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames = frames;
        m_changed = true;
    }
    bool take(SimReplay& active)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_changed) {
            return false;
        }
        m_changed = false;
        active = m_frames;
        return true;
    }

private:
    std::mutex m_lock;
    SimReplay m_frames;
    bool m_changed = false;
};

class CVideoEncoder : public CPacedEncoder {
public:
    CVideoEncoder(int channel, int stream, const SimVideoFormat& format);
    ~CVideoEncoder() override;

    // The next frame made is a key frame. 1.
    int requestKeyFrame();
    // Taken at the next frame, which carries new-format flag 1.
    void setFormat(const SimVideoFormat& format);
    SimVideoFormat format();
    // The next frame carries new-format flag 3.
    void markContentChanged();
    void setReplay(const SimReplay& frames) { m_pendingReplay.set(frames); }

protected:
    void produce(uint64_t n, uint64_t stampMs, std::vector<EncodedFrame>& out) override;

private:
    void drawPicture(uint64_t n);

    const int m_channel;
    const int m_stream;
    PendingFormat<SimVideoFormat> m_format;
    std::atomic<bool> m_wantKey{false};
    std::atomic<bool> m_contentChanged{false};
    // Thread side.
    SimVideoFormat m_active;
    CCodecSession m_codec;
    int m_pendingFlag = 0;
    uint32_t m_sequence = 0;
    PendingReplay m_pendingReplay;
    // Thread side.
    SimReplay m_replay;
    size_t m_replayAt = 0;       // next replayed frame
    bool m_replayPaced = false;  // the replay's pace is set
    int64_t m_pts = 0;
};

class CAudioEncoder : public CPacedEncoder {
public:
    CAudioEncoder(int input, int stream, const SimAudioFormat& format);
    ~CAudioEncoder() override;

    void setFormat(const SimAudioFormat& format);
    SimAudioFormat format();
    void setReplay(const SimReplay& frames) { m_pendingReplay.set(frames); }

protected:
    void produce(uint64_t n, uint64_t stampMs, std::vector<EncodedFrame>& out) override;

private:
    bool fillTone();

    const int m_input;
    const int m_stream;
    PendingFormat<SimAudioFormat> m_format;
    // Thread side.
    SimAudioFormat m_active;
    CCodecSession m_codec;
    int m_pendingFlag = 0;
    uint32_t m_sequence = 0;
    PendingReplay m_pendingReplay;
    // Thread side.
    SimReplay m_replay;
    size_t m_replayAt = 0;       // next replayed frame
    bool m_replayPaced = false;  // the replay's pace is set
    uint64_t m_sample = 0;  // tone position
    int64_t m_pts = 0;
};

}  // namespace simenc
}  // namespace qzsim

#endif
