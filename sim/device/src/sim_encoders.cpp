/*
 * Turns settings and a frame count into encoded video and audio frames. Each produce() call first
 * takes over a pending format or replay, then either wraps the next replayed frame or draws a
 * picture or tone and passes it through libavcodec. Both paths meet in the same steps: beginFrame
 * fills the header fields, wrapBody lays header and payload into one buffer, and cutPieces turns
 * that into the output frame. The setters only leave values for produce() to pick up, while the
 * codec session, sequence number and pending flag are worked on inside produce().
 */
#include "sim_encoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <math.h>
#include <string.h>

#include "infra/clock.h"
#include "streamparser/es_helpers.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_streamparser/kxframe.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse the call.
#define DEVICESIM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEVICESIM_LEAK_CHECKED 1
#endif
#endif
#if defined(DEVICESIM_LEAK_CHECKED)
// libx265 keeps some allocations of every encoder it opened (frame filter
// buffers, parameter copies) after the encoder is closed; the leak checker
// of the processes that run these encoders is told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this hook up by its C name, and the pattern drops leaks whose stack
    // passes through a module of that name.
    return "leak:libx265.so\n";
}
#endif

namespace qzsim {
namespace simenc {

using namespace Korvex;

namespace {

// The private-frame sample-rate code of a rate, 0 when it has none.
int rateCode(int rate)
{
    // Codes are tried from 1 upwards, which leaves 0 free to mean "none". The loop ends at a match
    // or at the first negative rate, so a gap in the codes would hide those after it.
    for (int code = 1;; ++code) {
        const int r = StreamSvr::sdp_sample_rate_from_code(code);
        if (r < 0) {
            return 0;
        }
        if (r == rate) {
            return code;
        }
    }
}

// A private frame around body: the builder's fields are set by the caller.
std::vector<uint8_t> wrapBody(StreamSvr::KxFrameBuilder& b, const uint8_t* head, size_t headLength,
                              const uint8_t* body, size_t bodyLength)
{
    int headerLength = 0;
    // The length is asked for head and body together: a 7-byte head and a 200-byte body request
    // room for 207 bytes, and headerLength tells where they start.
    const uint32_t total = StreamSvr::expand_len(&b, static_cast<int>(headLength + bodyLength), &headerLength);
    std::vector<uint8_t> out(total);
    // Checked before any copy, since the copies below rely on the buffer holding header, head and
    // body. An empty vector reports the failure.
    if (total == 0 || static_cast<size_t>(headerLength) + headLength + bodyLength > total) {
        return std::vector<uint8_t>();
    }
    if (headLength > 0) {
        memcpy(out.data() + headerLength, head, headLength);
    }
    memcpy(out.data() + headerLength + headLength, body, bodyLength);
    if (StreamSvr::kxframe_write_header(&b, out.data(), total) < 0) {
        return std::vector<uint8_t>();
    }
    return out;
}

// Microseconds become fractional seconds: 1500000 gives 1.5, of which beginFrame writes the whole
// second only.
double wallSeconds() { return static_cast<double>(Ravud::Clock::wallMicros()) / 1e6; }

// The wall time is read here, at the moment the frame is wrapped, whereas stampMs is the value
// handed to produce().
PieceFacts factsOf(int letter, int encodeCode, int newFormat, int stream, uint64_t stampMs, uint32_t sequence)
{
    PieceFacts facts;
    facts.letter = letter;
    facts.encodeCode = encodeCode;
    facts.newFormat = newFormat;
    facts.stream = stream;
    facts.stampMs = stampMs;
    facts.wallSeconds = wallSeconds();
    facts.sequence = sequence;
    return facts;
}

// A frame's builder with the fields every frame of a stream carries.
void beginFrame(StreamSvr::KxFrameBuilder& b, int channel, const PieceFacts& facts)
{
    StreamSvr::kxframe_build_header(&b);
    StreamSvr::kxframe_set_channel(&b, channel);
    StreamSvr::kxframe_type_from_frame(&b, facts.letter);
    StreamSvr::kxframe_set_sequence(&b, facts.sequence);
    // The header takes the low 16 bits only, so the stamp wraps every 65536 ms: 70000 is written
    // as 4464. The full value stays in facts.
    StreamSvr::kxframe_set_ms_stamp(&b, static_cast<uint16_t>(facts.stampMs & 0xFFFFu));
    StreamSvr::kxframe_set_time(&b, static_cast<uint64_t>(facts.wallSeconds));
    StreamSvr::kxframe_set_encode(&b, facts.encodeCode);
}

// Private codec options live behind priv_data, which exists because the context was allocated for
// a particular codec. The encoder reads them while opening, so calls belong before finishOpen.
void setOption(AVCodecContext* context, const char* name, const char* value)
{
    // An option this build of the codec lacks only costs that setting.
    av_opt_set(context->priv_data, name, value, 0);
}

}  // namespace

int videoEncodeCode(SimVideoCodec codec) { return codec == SimVideoCodec::kH265 ? 12 : 2; }

int audioEncodeCode(SimAudioCodec codec)
{
    switch (codec) {
    case SimAudioCodec::kG711A:
        return 14;
    case SimAudioCodec::kG711U:
        return 10;
    case SimAudioCodec::kAac:
        return 26;
    }
    // Reached only by a value outside the three codecs above.
    return 0;
}

// ---------------------------------------------------------------- codec session

void CCodecSession::close()
{
    // Each of these calls accepts null and resets the pointer it is given, so close() may run
    // repeatedly or on a half-built session, and isOpen() is false afterwards.
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
}

// Last common step of both open methods; m_context must be allocated and configured by then. Any
// failure frees everything, so a failed open cannot leave isOpen() true.
bool CCodecSession::finishOpen(const void* codecPointer)
{
    const AVCodec* codec = static_cast<const AVCodec*>(codecPointer);
    if (avcodec_open2(m_context, codec, nullptr) < 0) {
        close();
        return false;
    }
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_frame == nullptr || m_packet == nullptr) {
        close();
        return false;
    }
    return true;
}

bool CCodecSession::openVideo(const SimVideoFormat& f)
{
    // The old session goes first, so a rejected format also leaves the session closed.
    close();
    // A positive fps also keeps the time base below free of a zero denominator.
    if (f.width < 16 || f.height < 16 || f.width > 4096 || f.height > 4096 || f.fps < 1 || f.fps > 120 || f.gop < 1) {
        return false;
    }
    const bool hevc = f.codec == SimVideoCodec::kH265;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (codec == nullptr || (m_context = avcodec_alloc_context3(codec)) == nullptr) {
        return false;
    }
    m_context->width = f.width;
    m_context->height = f.height;
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    // Time stamps count pictures: at 25 fps, a pts of 50 means 2 seconds.
    m_context->time_base = AVRational{1, f.fps};
    m_context->framerate = AVRational{f.fps, 1};
    m_context->gop_size = f.gop;
    // Without B-frames no picture waits for a later one, and packets leave in display order. The
    // zerolatency tune below serves the same end by switching off lookahead.
    m_context->max_b_frames = 0;
    m_context->bit_rate = f.bitRate;
    m_context->thread_count = 1;
    setOption(m_context, "preset", "ultrafast");
    setOption(m_context, "tune", "zerolatency");
    // A requested key frame is an IDR picture, with its parameter sets.
    setOption(m_context, "forced-idr", "1");
    if (hevc) {
        // With scenecut=0 key frames come from the gop length and from requests, not from picture
        // changes. One frame thread avoids the delay of frame-parallel coding, and pools=none
        // starts no worker pool.
        setOption(m_context, "x265-params", "log-level=none:scenecut=0:open-gop=0:frame-threads=1:pools=none");
    } else {
        setOption(m_context, "x264-params", "log=-1:scenecut=0");
    }
    if (!finishOpen(codec)) {
        return false;
    }
    // Format and size have to be set before av_frame_get_buffer, which works out the planes from
    // them.
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = f.width;
    m_frame->height = f.height;
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        close();
        return false;
    }
    return true;
}

bool CCodecSession::openAudio(const SimAudioFormat& f)
{
    close();
    const bool aac = f.codec == SimAudioCodec::kAac;
    // The rate needs a private-frame code because produce() writes that code into each header.
    // frameSamples is not checked for AAC, whose encoder fixes its own frame length.
    if (rateCode(f.sampleRate) == 0 || f.channels < 1 || f.channels > 2 ||
        (!aac && (f.frameSamples < 1 || f.frameSamples > 8192))) {
        return false;
    }
    const char* name = f.codec == SimAudioCodec::kAac ? "aac" : f.codec == SimAudioCodec::kG711A ? "pcm_alaw" : "pcm_mulaw";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr || (m_context = avcodec_alloc_context3(codec)) == nullptr) {
        return false;
    }
    m_context->sample_rate = f.sampleRate;
    av_channel_layout_default(&m_context->ch_layout, f.channels);
    m_context->time_base = AVRational{1, f.sampleRate};
    // The AAC encoder takes planar floats, the G.711 encoders interleaved 16-bit samples;
    // fillTone() branches on the same format. G.711 needs no bit rate, since each sample always
    // becomes one byte.
    if (aac) {
        m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_context->bit_rate = f.bitRate;
    } else {
        m_context->sample_fmt = AV_SAMPLE_FMT_S16;
    }
    if (!finishOpen(codec)) {
        return false;
    }
    m_frame->format = m_context->sample_fmt;
    m_frame->sample_rate = f.sampleRate;
    // Known only after opening: AAC reports a fixed frame_size, while the PCM encoders leave it 0
    // and accept the configured frameSamples.
    m_frame->nb_samples = m_context->frame_size > 0 ? m_context->frame_size : f.frameSamples;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
        close();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- video

CVideoEncoder::CVideoEncoder(int channel, int stream, const SimVideoFormat& format)
    : CPacedEncoder(channel, 1000000u, static_cast<uint64_t>(format.fps > 0 ? format.fps : 1)),
      m_channel(channel),
      m_stream(stream),
      m_format(format),
      m_active(format)
{
}

// Called here and not left to the base destructor, because produce() uses members of this class
// that are already gone when the base destructor runs.
CVideoEncoder::~CVideoEncoder() { shutdown(); }

// Only raises a flag that the next picture or replayed frame consumes, so several requests made
// before then yield one key frame.
int CVideoEncoder::requestKeyFrame()
{
    m_wantKey = true;
    return 1;
}

void CVideoEncoder::setFormat(const SimVideoFormat& format) { m_format.set(format); }

// Gives the format set last, which may not be in use yet.
SimVideoFormat CVideoEncoder::format() { return m_format.get(); }

void CVideoEncoder::markContentChanged() { m_contentChanged = true; }

// Computes the picture from n alone, so the same n and size give the same image. For n = 10 the
// shift is 30, the top left luma is 16 + 30 = 46 and the box starts at x = 40.
void CVideoEncoder::drawPicture(uint64_t n)
{
    AVFrame* f = m_codec.frame();
    const int w = f->width;
    const int h = f->height;
    const int shift = static_cast<int>(n % 256u) * 3;
    // A diagonal ramp that slides and a bright block that crosses the picture.
    const int boxW = w / 8 > 0 ? w / 8 : 1;
    // The box moves 4 pixels per picture and starts over at the left edge: a width of 640 is
    // crossed in 160 pictures.
    const int boxX = static_cast<int>((n * 4u) % static_cast<uint64_t>(w));
    for (int y = 0; y < h; ++y) {
        // Rows are reached through linesize because libavcodec may pad them beyond the visible
        // width.
        uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int x = 0; x < w; ++x) {
            const bool box = x >= boxX && x < boxX + boxW && y >= h / 3 && y < h / 3 + boxW;
            // The ramp stays within 16 to 215, so the box at 235 is brighter than all of it.
            row[x] = box ? 235 : static_cast<uint8_t>(16 + ((x + y + shift) % 200));
        }
    }
    // In 4:2:0 each chroma plane has half the width and height, hence the halved loops and the
    // doubled x and y in the formulas.
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
        uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = static_cast<uint8_t>(64 + ((x * 2 + shift) % 128));
            v[x] = static_cast<uint8_t>(64 + ((y * 2 + shift / 2) % 128));
        }
    }
}

// Runs in a fixed order: pending settings first, then a replay if there is one, and the codec only
// without a replay. Failures are counted and leave the sequence number and pending flag as they
// were.
void CVideoEncoder::produce(uint64_t n, uint64_t stampMs, std::vector<EncodedFrame>& out)
{
    bool reopen = !m_codec.isOpen();
    if (m_format.take(m_active)) {
        // The flag stays pending until a frame has really been cut, so a failure in between does
        // not lose the announcement.
        m_pendingFlag = 1;
        reopen = true;
        // Forces the replay's period to be set again from the new frame rate.
        m_replayPaced = false;
    }
    // A new replay starts at its first frame. Setting a null or empty one ends replaying, and the
    // drawn picture takes over.
    if (m_pendingReplay.take(m_replay)) {
        m_replayAt = 0;
        m_replayPaced = false;
    }
    if (m_replay && !m_replay->empty()) {
        // The period is set once per replay or format change, not for each frame.
        if (!m_replayPaced) {
            setPeriod(1000000u, static_cast<uint64_t>(m_active.fps > 0 ? m_active.fps : 25));
            m_replayPaced = true;
        }
        const std::vector<SimReplayFrame>& frames = *m_replay;
        if (m_wantKey.exchange(false)) {
            // A key frame on demand: the loop goes on from its next one.
            for (size_t i = 0; i < frames.size(); ++i) {
                // With 10 frames, keys at 0 and 5 and m_replayAt at 12, the search starts at index
                // 2 and finds index 5 at i = 3, so m_replayAt becomes 15. A replay without key
                // frames plays on unchanged.
                if (frames[(m_replayAt + i) % frames.size()].key) {
                    m_replayAt += i;
                    break;
                }
            }
        }
        // The position only counts up; the modulo makes the loop.
        const SimReplayFrame& replayed = frames[m_replayAt++ % frames.size()];
        // Codec code, frame rate and size come from the active format, not from the replayed
        // bytes, so the format set has to describe the replay.
        const PieceFacts facts = factsOf(replayed.key ? 'I' : 'P', videoEncodeCode(m_active.codec), m_pendingFlag,
                                         m_stream, stampMs, m_sequence);
        StreamSvr::KxFrameBuilder b;
        beginFrame(b, m_channel, facts);
        StreamSvr::kxframe_set_frame_rate(&b, m_active.fps);
        StreamSvr::kxframe_set_size(&b, m_active.width, m_active.height);
        const std::vector<uint8_t> whole = wrapBody(b, nullptr, 0, replayed.data.data(), replayed.data.size());
        EncodedFrame encoded;
        encoded.key = replayed.key;
        // On failure the sequence number is not used up, so sent frames stay numbered without
        // gaps, but the replay has already moved past this frame.
        if (!cutPieces(whole, m_active.pieceSize, facts, encoded)) {
            countFailure();
            return;
        }
        ++m_sequence;
        m_pendingFlag = 0;
        out.push_back(encoded);
        return;
    }
    if (reopen) {
        // A failed open leaves the session closed, so the next call tries again with the same
        // format.
        if (!m_codec.openVideo(m_active)) {
            countFailure();
            return;
        }
        // No guard for zero is needed here, since openVideo has refused an fps below 1.
        setPeriod(1000000u, static_cast<uint64_t>(m_active.fps));
        m_pts = 0;
    }
    if (m_contentChanged.exchange(false)) {
        m_pendingFlag = 3;
    }
    AVFrame* frame = m_codec.frame();
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before drawing over it.
    if (av_frame_make_writable(frame) < 0) {
        countFailure();
        return;
    }
    drawPicture(n);
    frame->pts = m_pts++;
    // Written for each picture because the frame is reused and would otherwise keep an earlier I.
    // NONE leaves the choice to the encoder. The exchange reads and clears in one step, so a
    // request arriving later counts for the next picture.
    frame->pict_type = m_wantKey.exchange(false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVCodecContext* context = m_codec.context();
    if (avcodec_send_frame(context, frame) < 0) {
        countFailure();
        return;
    }
    AVPacket* packet = m_codec.packet();
    // One picture may yield no packet or several. Any non-zero result, such as "needs more input",
    // ends the loop.
    while (avcodec_receive_packet(context, packet) == 0) {
        // The letter follows what the encoder really made, so key frames due to the gop length are
        // marked as well as requested ones.
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const PieceFacts facts =
            factsOf(key ? 'I' : 'P', videoEncodeCode(m_active.codec), m_pendingFlag, m_stream, stampMs, m_sequence);
        StreamSvr::KxFrameBuilder b;
        beginFrame(b, m_channel, facts);
        StreamSvr::kxframe_set_frame_rate(&b, m_active.fps);
        StreamSvr::kxframe_set_size(&b, m_active.width, m_active.height);
        const std::vector<uint8_t> whole = wrapBody(b, nullptr, 0, packet->data, static_cast<size_t>(packet->size));
        // The packet's bytes have been copied into whole, so it can be released before cutting,
        // whatever the outcome.
        av_packet_unref(packet);
        EncodedFrame encoded;
        encoded.key = key;
        if (!cutPieces(whole, m_active.pieceSize, facts, encoded)) {
            // Goes on instead of returning, so that the remaining packets are still drained.
            countFailure();
            continue;
        }
        ++m_sequence;
        m_pendingFlag = 0;
        out.push_back(encoded);
    }
}

// ---------------------------------------------------------------- audio

CAudioEncoder::CAudioEncoder(int input, int stream, const SimAudioFormat& format)
    : CPacedEncoder(input, 1000000u * static_cast<uint64_t>(format.codec == SimAudioCodec::kAac ? 1024 : format.frameSamples > 0 ? format.frameSamples : 1),
                    static_cast<uint64_t>(format.sampleRate > 0 ? format.sampleRate : 1)),
      m_input(input),
      m_stream(stream),
      m_format(format),
      m_active(format)
{
}

// Needed here for the same reason as in the video encoder: produce() uses this class's members.
CAudioEncoder::~CAudioEncoder() { shutdown(); }

void CAudioEncoder::setFormat(const SimAudioFormat& format) { m_format.set(format); }

SimAudioFormat CAudioEncoder::format() { return m_format.get(); }

// Writes one frame of sine and advances m_sample, which runs on across frames so the wave has no
// jump at their borders. 1000 Hz at 8000 samples per second gives a step of pi/4, or 8 samples a
// cycle.
bool CAudioEncoder::fillTone()
{
    AVFrame* f = m_codec.frame();
    if (av_frame_make_writable(f) < 0) {
        return false;
    }
    const int channels = m_active.channels;
    const double step = 2.0 * M_PI * m_active.toneHz / m_active.sampleRate;
    for (int i = 0; i < f->nb_samples; ++i) {
        const double s = m_active.toneLevel * sin(step * static_cast<double>(m_sample + static_cast<uint64_t>(i)));
        for (int c = 0; c < channels; ++c) {
            if (f->format == AV_SAMPLE_FMT_FLTP) {
                // toneLevel is on the 16-bit scale: 16384 becomes 0.5 here. Planar audio has one
                // plane per channel.
                reinterpret_cast<float*>(f->data[c])[i] = static_cast<float>(s / 32768.0);
            } else {
                // Interleaved audio sits in plane 0 only: in stereo, the second channel of sample
                // 3 is at index 7.
                reinterpret_cast<int16_t*>(f->data[0])[i * channels + c] = static_cast<int16_t>(lrint(s));
            }
        }
    }
    m_sample += static_cast<uint64_t>(f->nb_samples);
    return true;
}

// Follows the order of the video encoder. The frame number is unused, because the tone keeps its
// own position in m_sample.
void CAudioEncoder::produce(uint64_t, uint64_t stampMs, std::vector<EncodedFrame>& out)
{
    bool reopen = !m_codec.isOpen();
    if (m_format.take(m_active)) {
        m_pendingFlag = 1;
        reopen = true;
        m_replayPaced = false;
    }
    if (m_pendingReplay.take(m_replay)) {
        m_replayAt = 0;
        m_replayPaced = false;
    }
    if (m_replay && !m_replay->empty()) {
        if (!m_replayPaced) {
            const int samples = m_active.codec == SimAudioCodec::kAac ? 1024 : m_active.frameSamples;
            // Microseconds per frame as a fraction: 320 samples at 8000 Hz last 40 ms, 1024 at
            // 48000 Hz about 21.3 ms.
            setPeriod(1000000u * static_cast<uint64_t>(samples > 0 ? samples : 1),
                      static_cast<uint64_t>(m_active.sampleRate > 0 ? m_active.sampleRate : 8000));
            m_replayPaced = true;
        }
        const SimReplayFrame& replayed = (*m_replay)[m_replayAt++ % m_replay->size()];
        const PieceFacts facts =
            factsOf('A', audioEncodeCode(m_active.codec), m_pendingFlag, m_stream, stampMs, m_sequence);
        StreamSvr::KxFrameBuilder b;
        beginFrame(b, m_input, facts);
        StreamSvr::kxframe_set_audio(&b, m_active.channels, rateCode(m_active.sampleRate));
        StreamSvr::kxframe_set_audio_track(&b, m_active.trackCount, m_active.trackIndex);
        // Replayed bytes are wrapped as they are; the ADTS header made further down is added to
        // freshly encoded packets only.
        const std::vector<uint8_t> whole = wrapBody(b, nullptr, 0, replayed.data.data(), replayed.data.size());
        EncodedFrame encoded;
        if (!cutPieces(whole, 0, facts, encoded)) {
            countFailure();
            return;
        }
        ++m_sequence;
        m_pendingFlag = 0;
        out.push_back(encoded);
        return;
    }
    if (reopen) {
        if (!m_codec.openAudio(m_active)) {
            countFailure();
            return;
        }
        // Uses the frame length openAudio settled on, because the encoder may decide it and not
        // the format.
        setPeriod(1000000u * static_cast<uint64_t>(m_codec.frame()->nb_samples),
                  static_cast<uint64_t>(m_active.sampleRate));
        m_pts = 0;
    }
    if (!fillTone()) {
        countFailure();
        return;
    }
    AVFrame* frame = m_codec.frame();
    // Time stamps count samples, matching the 1/sampleRate time base: frames of 320 get 0, 320,
    // 640.
    frame->pts = m_pts;
    m_pts += frame->nb_samples;
    AVCodecContext* context = m_codec.context();
    if (avcodec_send_frame(context, frame) < 0) {
        countFailure();
        return;
    }
    const bool aac = m_active.codec == SimAudioCodec::kAac;
    AVPacket* packet = m_codec.packet();
    // AAC has a start-up delay, so a call can end without any frame in out.
    while (avcodec_receive_packet(context, packet) == 0) {
        uint8_t adts[7];
        // The encoder delivers bare AAC and describes the stream in extradata. The 7-byte header
        // built from it and the packet size goes in front as wrapBody's head.
        const bool framed = aac && StreamParser::MakeADTSHeader(context->extradata, context->extradata_size,
                                                                packet->size, adts) == 0;
        // An AAC packet without its header is dropped and counted, not sent bare; the packet must
        // be released on this path too.
        if (aac && !framed) {
            av_packet_unref(packet);
            countFailure();
            continue;
        }
        const PieceFacts facts =
            factsOf('A', audioEncodeCode(m_active.codec), m_pendingFlag, m_stream, stampMs, m_sequence);
        StreamSvr::KxFrameBuilder b;
        beginFrame(b, m_input, facts);
        StreamSvr::kxframe_set_audio(&b, m_active.channels, rateCode(m_active.sampleRate));
        StreamSvr::kxframe_set_audio_track(&b, m_active.trackCount, m_active.trackIndex);
        const std::vector<uint8_t> whole =
            wrapBody(b, framed ? adts : nullptr, framed ? sizeof(adts) : 0, packet->data, static_cast<size_t>(packet->size));
        av_packet_unref(packet);
        EncodedFrame encoded;
        // Audio frames always go out whole.
        if (!cutPieces(whole, 0, facts, encoded)) {
            countFailure();
            continue;
        }
        // Packets from one call share stampMs, but each sent frame takes its own number.
        ++m_sequence;
        m_pendingFlag = 0;
        out.push_back(encoded);
    }
}

}  // namespace simenc
}  // namespace qzsim
