/*
 * Turns parsed media frames into a target container by feeding them to the stream_package_*
 * packagers. createConverter picks a converter by target number; its inputFrame rewrites each
 * SPFrameInfo as an SGFrameInfo, with audio re-encoded where the target needs it, and the packager
 * hands finished bytes back through a static onOutput to a callback or a file. The TS, PS and FLV
 * converters first pass frames through CFrameOrder, which holds the start of the stream, works out
 * decoding times for reordered pictures and returns each frame through handOn to inputNow. The
 * output callback has no return value, so converters that track write failures keep them in a
 * state that later calls return. Ending follows one order: release held frames, flush the AAC
 * encoder, close the packager so that it writes its tail, then close the file.
 */
#include "streampackage_convertor/stream_conv.h"

#include <algorithm>
#include <ctime>
#include <cstring>
#include <functional>
#include <new>

#include "infra/print_log.h"
#include "streampackage_audio/audio_to_aac.h"
#include "streampackage_audio/audio_to_g711a.h"
#include "streampackage_asf/asf_packager.h"
#include "streampackage_audio/audio_to_pcm.h"
#include "streampackage_avi/avi_packager.h"
#include "streampackage_flv/flv_packager.h"
#include "streampackage_kwr/kwr_packagers.h"
#include "streampackage_mp4/mp4_packager.h"
#include "streampackage_tsps/ps_packager.h"

namespace Korvex {
namespace StreamConvertor {

using namespace StreamPackage;

namespace {

// The audio codes that are decoded and re-encoded: to AAC for MP4, TS, PS and FLV, to PCM for WAV
// and ASF. WAV and ASF refuse every other code, so adding one here widens what they accept as
// well, and the encoders must be able to read it.
bool isTranscodedAudio(uint32_t encode)
{
    return encode == 7 || encode == 14 || encode == 16 || encode == 22;
}

// Three subtype numbers count as key frames. fillFrameRecord folds them into SG_SUBTYPE_I, MP4
// splits files on them and CFrameOrder waits for one before it declares the video type, so these
// uses have to agree.
bool isKeySubtype(uint32_t subtype)
{
    return subtype == 0 || subtype == 18 || subtype == 20;
}

// Registration runs on each call, so the register functions have to bear being repeated. The
// converter passes itself as user and gets it back in its output callback, so it must outlive the
// package; the destructors therefore destroy the package. Returns null when the type cannot be
// created, which callers test for.
StreamPackageHandle makePackage(int type, void* user, SGOutputFunction output)
{
    registerTsPsPackagers();
    registerMp4Packager();
    registerKavWavRtpPackagers();
    registerFlvPackager();
    registerAviPackager();
    registerAsfPackager();
    SGPackageCallbacks callbacks = {};
    callbacks.size = 20;
    callbacks.user = user;
    callbacks.output = output;
    return stream_package_create(type, &callbacks);
}

// The frame order's sink: the converter packages the frame now.
template <class Converter>
int handOn(void* user, const SPFrameInfo& frame, uint32_t delay)
{
    // The cast holds because each converter passes its own this together with handOn of its own
    // class. The compiler would not notice a mismatched pair, as user is a void pointer.
    return static_cast<Converter*>(user)->inputNow(frame, delay);
}

// Builds a record for converted audio: the bytes are the encoder's, while rate, sample width and
// channels come from the source frame. The data is borrowed, so the record has to be used before
// the encoder's buffer changes. timeStamp, frameSeq and audioRealign stay 0 unless the caller sets
// them afterwards.
SGFrameInfo audioRecord(const uint8_t* data, uint32_t length, const SPFrameInfo& source, int32_t encode)
{
    SGFrameInfo r = {};
    r.size = SG_FRAME_INFO_SIZE;
    r.data = data;
    r.length = length;
    r.frameType = SG_FRAME_AUDIO;
    r.encodeType = encode;
    r.samplesPerSec = source.samplesPerSec;
    r.bitsPerSample = source.bitsPerSample;
    r.channels = source.channels;
    return r;
}

}  // namespace

// ---- file ----

bool CSCFile::open(const char* path, int mode)
{
    // Indexed by mode: 0 reads, 1 and 4 write and create, 2 reads and writes an existing file, 3
    // reads, writes and creates. The converters here use 3.
    static const unsigned int kFlags[5] = {
        Ravud::fileAccessRead | Ravud::fileNoInherit,
        Ravud::fileAccessWrite | Ravud::fileNoInherit | Ravud::fileCreate,
        Ravud::fileAccessReadWrite | Ravud::fileNoInherit,
        Ravud::fileAccessReadWrite | Ravud::fileNoInherit | Ravud::fileCreate,
        Ravud::fileAccessWrite | Ravud::fileNoInherit | Ravud::fileCreate,
    };
    // Closing comes before the argument check, so a refused or failed open leaves the object
    // closed with an empty path and never still attached to the previous file.
    close();
    if (path == nullptr || mode < 0 || mode > 4) {
        return false;
    }
    if (!m_file.open(path, kFlags[mode])) {
        return false;
    }
    m_path = path;
    return true;
}

void CSCFile::close()
{
    if (m_file.isOpen()) {
        m_file.close();
    }
    m_path.clear();
}

bool CSCFile::seek(int64_t position, int origin)
{
    if (!m_file.isOpen()) {
        return false;
    }
    // The position reached can be compared with the request for origin 0 alone; for 1 and 2 it
    // depends on where the file stood or ended, so those count as done. Any other origin moves
    // nothing and still answers true.
    if (origin >= 0 && origin <= 2) {
        // A seek first writes out what is buffered: a position other than
        // the one asked for is a write that failed.
        const uint64_t reached = m_file.seek(position, origin);
        return origin != 0 || reached == static_cast<uint64_t>(position);
    }
    return true;
}

bool CSCFile::sync()
{
    if (!m_file.isOpen()) {
        return false;
    }
    // The file's own seek skips a move to where it is: going to the end
    // makes the stream write out its buffer (0 when that failed), and back.
    const uint64_t at = m_file.getPosition();
    if (m_file.seek(0, 2) == 0) {
        // An empty file has its end at 0 too, so a 0 from the seek counts as a failure when the
        // position before it was past 0.
        return at == 0;
    }
    return m_file.seek(static_cast<int64_t>(at), 0) == at;
}

uint64_t CSCFile::write(const uint8_t* data, uint64_t length)
{
    if (!m_file.isOpen()) {
        return 0;
    }
    const int64_t n = m_file.write(data, length);
    // A negative result becomes 0, so a caller that compares the count with the length it asked
    // for catches errors and short writes with one test.
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// ---- common ----

int IStreamConv::getIndexData(SGIndexData*)
{
    // Converters that do not override this leave the caller's record untouched and answer 0.
    return 0;
}

int IStreamConv::setFileCallback(FileOutputCallback, void*)
{
    return 0;
}

void IStreamConv::setStreamCallback(StreamOutputCallback, void*) {}

// Fills the fields that follow directly from the frame; the rest are zeroed. Time stamp, sequence
// number, date and delay are left to the caller, because targets differ in which of them they pass
// on. The body is borrowed and not copied, so the record is good for as long as the frame's body
// is. A frame that is neither video nor audio gets size, data, length and type.
void fillFrameRecord(const SPFrameInfo& frame, SGFrameInfo& r)
{
    std::memset(&r, 0, sizeof(r));
    r.size = SG_FRAME_INFO_SIZE;
    r.data = frame.body;
    // A negative length would turn into a huge unsigned one, so it is taken as 0.
    r.length = frame.bodyLength > 0 ? static_cast<uint32_t>(frame.bodyLength) : 0;
    r.frameType = static_cast<int32_t>(frame.frameType);
    if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
        const uint32_t s = frame.frameSubType;
        // Subtypes 0, 18 and 20 become I, 1 and 19 become P, and any other number goes through
        // unchanged: 2 stays 2.
        r.frameSubType = isKeySubtype(s) ? SG_SUBTYPE_I : (s == 1 || s == 19) ? SG_SUBTYPE_P : static_cast<int32_t>(s);
        r.encodeType = static_cast<int32_t>(frame.encodeType);
        r.width = frame.width;
        r.height = frame.height;
        r.frameRate = frame.frameRate;
        r.deinterlace = static_cast<int32_t>(frame.deinterlace);
    } else if (frame.frameType == StreamParser::SP_FRAME_AUDIO) {
        r.frameSubType = 0;
        r.encodeType = static_cast<int32_t>(frame.encodeType);
        r.samplesPerSec = frame.samplesPerSec;
        r.bitsPerSample = frame.bitsPerSample;
        r.channels = frame.channels;
    }
}

CAacTranscoder::CAacTranscoder() = default;
CAacTranscoder::~CAacTranscoder() = default;

// Encodes one frame into m_out and returns 0, or -1 with m_out empty or not to be used. The
// encoder is made from the first frame, whose rate and channels then stay fixed for this object; a
// first frame at 8000 Hz gives a third config value of 16000. A failed setup is remembered in
// m_failed, so later frames fail at once and do not try again.
int CAacTranscoder::encodeAll(const SPFrameInfo& frame)
{
    m_out.clear();
    if (m_failed) {
        return -1;
    }
    if (!m_open) {
        m_encoder.reset(new (std::nothrow) AudioToAac);
        AacEncoderConfig config = {frame.samplesPerSec, frame.channels, 2 * frame.samplesPerSec, 0};
        if (!m_encoder || m_encoder->create() != 0 || m_encoder->setFormat(config) != 0) {
            m_failed = true;
            return -1;
        }
        m_open = true;
    }
    // The area is sized from the frame, so several AAC frames out of one
    // long PCM frame always fit.
    const int64_t bound = m_encoder->outputBound(frame);
    // A bound that is negative or above 64 MiB (67108864 bytes) refuses this frame alone: m_failed
    // stays unset and the next frame is tried normally.
    if (bound < 0 || bound > (64 << 20)) {
        return -1;
    }
    // One byte more than the bound keeps the area non-empty even for a bound of 0; it is cut to
    // the real count after encoding.
    m_out.resize(static_cast<size_t>(bound) + 1);
    int count = 0;
    if (m_encoder->encode(frame, m_out.data(), static_cast<int>(m_out.size()), &count) != 0) {
        m_out.clear();
        return -1;
    }
    m_out.resize(static_cast<size_t>(count));
    return 0;
}

// Collects what the encoder still buffers into m_out. With no encoder opened, a failed setup or
// nothing to flush, this is a success with m_out empty, so callers can flush without knowing
// whether any audio came.
int CAacTranscoder::flushAll()
{
    m_out.clear();
    if (!m_open || m_failed) {
        return 0;
    }
    const int bound = m_encoder->flushBound();
    if (bound <= 0) {
        return 0;
    }
    m_out.resize(static_cast<size_t>(bound));
    int count = 0;
    if (m_encoder->flush(m_out.data(), static_cast<int>(m_out.size()), &count) != 0) {
        m_out.clear();
        return -1;
    }
    m_out.resize(static_cast<size_t>(count));
    return 0;
}

// ---- MP4 family ----

CMP4StreamConv::CMP4StreamConv(int target)
{
    // Target 3 arrives at the default and gets the plain MP4 package, as does any number not
    // listed.
    switch (target) {
    case 10: m_packageType = PACKAGE_MP4NOSEEK; break;
    case 17: m_packageType = PACKAGE_MOV; break;
    case 18: m_packageType = PACKAGE_MP464; break;
    case 19: m_packageType = PACKAGE_MOV64; break;
    case 23: m_packageType = PACKAGE_MP4FRAG; break;
    default: m_packageType = PACKAGE_MP4; break;
    }
}

CMP4StreamConv::~CMP4StreamConv()
{
    if (m_package != nullptr) {
        stream_package_destroy(m_package);
    }
}

// Serves the first file and, through split, each later one. A package left from before is
// replaced. Returns -1 when the package, the file or the first write fails; m_errorState is not
// cleared here, so an earlier write failure makes later opens fail as well.
int CMP4StreamConv::open(const char* path, uint32_t reserve)
{
    if (m_package != nullptr) {
        stream_package_destroy(m_package);
    }
    m_package = makePackage(m_packageType, this, &CMP4StreamConv::onOutput);
    if (m_package == nullptr) {
        return -1;
    }
    if (path != nullptr) {
        if (!m_havePath) {
            const std::string p = path;
            // Splits the first path into base and extension for the names that split builds.
            // "/a/rec.mp4" gives "/a/rec" and ".mp4". In "/a/b.c/rec" the last dot lies before the
            // last slash and belongs to a directory, so the whole path is the base and the
            // extension is empty.
            const size_t dot = p.find_last_of('.');
            const size_t slash = p.find_last_of('/');
            if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
                m_base = p;
                m_extension.clear();
            } else {
                m_base = p.substr(0, dot);
                m_extension = p.substr(dot);
            }
            // Only the first path is taken apart. Without this flag the second split would build
            // on "rec_1" and give "rec_1_2" instead of "rec_2".
            m_havePath = true;
        }
        if (!m_file.open(path, 3)) {
            return -1;
        }
    } else if (!m_havePath) {
        // No path now or before means the output goes to the callback, and split must then not
        // invent file names.
        m_callbackMode = true;
    }
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.indexReserve = reserve;
    // Kept so that files opened by split get the same room for the index as the first one.
    m_reserve = reserve;
    if (stream_package_open(m_package, &info) != SG_OK) {
        return -1;
    }
    // Counts successful opens, so it is 1 while the first file is written and the first split gets
    // the suffix "_1".
    ++m_fileCount;
    // A file whose first bytes cannot be written records nothing.
    if (m_file.isOpen() && !m_file.sync()) {
        writeFailed();
    }
    return m_errorState == CONV_WRITE_FAILED ? -1 : 0;
}

void CMP4StreamConv::onOutput(SGOutputInfo* output, void* user)
{
    CMP4StreamConv* self = static_cast<CMP4StreamConv*>(user);
    // The callback wins over an open file. With neither, the failure is recorded but not reported,
    // since nothing was there to write to.
    if (self->m_fileCallback != nullptr) {
        self->m_fileCallback(output->data, output->length, static_cast<int64_t>(output->position),
                             static_cast<int64_t>(output->positionKind), self->m_fileUser);
        return;
    }
    if (!self->m_file.isOpen()) {
        self->m_errorState = CONV_WRITE_FAILED;
        return;
    }
    // Output need not be sequential: the packager names position and origin for each piece, so the
    // seek has to come before each write. A failed seek or a short write both end in writeFailed.
    if (!self->m_file.seek(static_cast<int64_t>(output->position), static_cast<int>(output->positionKind)) ||
        self->m_file.write(output->data, output->length) != output->length) {
        self->writeFailed();
    }
}

// Records the failure and reports it once. The state is never reset here, so a full disk does not
// call the error callback again for each following piece of output.
void CMP4StreamConv::writeFailed()
{
    if (m_errorState != CONV_WRITE_FAILED) {
        m_errorState = CONV_WRITE_FAILED;
        reportError(CONV_WRITE_FAILED);
    }
}

void CMP4StreamConv::reportError(int code)
{
    if (m_errorCallback != nullptr) {
        m_errorCallback(code, m_errorUser);
    }
}

int CMP4StreamConv::setFileCallback(FileOutputCallback callback, void* user)
{
    // Null is ignored and an earlier callback stays in force; the error callback below can be
    // cleared with null.
    if (callback != nullptr) {
        m_fileCallback = callback;
        m_fileUser = user;
    }
    return 0;
}

int CMP4StreamConv::setErrorCallback(ErrorCallback callback, void* user)
{
    m_errorCallback = callback;
    m_errorUser = user;
    return 0;
}

int CMP4StreamConv::setConvertMode(int64_t mode)
{
    m_convertMode = mode;
    return 0;
}

// The file must stay open through stream_package_close, because the tail comes out through
// onOutput during that call. The sync before the close is there to notice a tail that could not be
// written, as the close itself gives no result. Calling this again with no package and no open
// file does nothing harmful: both steps are guarded.
void CMP4StreamConv::closePackager()
{
    if (m_package != nullptr) {
        stream_package_close(m_package);
        stream_package_destroy(m_package);
        m_package = nullptr;
    }
    // The tail's last bytes may still be buffered.
    if (m_file.isOpen() && !m_file.sync()) {
        writeFailed();
    }
    m_file.close();
}

void CMP4StreamConv::stop()
{
    // What the AAC encoder still holds belongs to the file's end.
    if (m_package != nullptr) {
        // Has to run before closePackager, since input needs the package. The encoder's output has
        // no source frame of its own, so m_lastAudio supplies rate, sample width and channels.
        m_aac.flush([this](const uint8_t* data, uint32_t length) {
            SGFrameInfo record = audioRecord(data, length, m_lastAudio, SG_ENC_AAC);
            input(record);
        });
    }
    closePackager();
}

int CMP4StreamConv::getIndexData(SGIndexData* out)
{
    return m_package == nullptr ? 0 : stream_package_get_index_data(m_package, out);
}

// A zero field in the template means not known and matches anything, so an all-zero template never
// forces a split. Going from 1920x1080 to 1280x720, or from 25 to 30 frames a second, does. The
// test is one-sided: a frame rate of 0 after 25 counts as a change.
bool CMP4StreamConv::differsFromTemplate(const SPFrameInfo& f) const
{
    const SPFrameInfo& t = m_template;
    return (t.frameRate != 0 && t.frameRate != f.frameRate) || (t.encodeType != 0 && t.encodeType != f.encodeType) ||
           ((t.width != 0 || t.height != 0) && (t.width != f.width || t.height != f.height));
}

// Ends the current output and starts the next. The AAC encoder is not flushed, so samples it still
// holds come out in the new file.
int CMP4StreamConv::split()
{
    closePackager();
    if (m_callbackMode) {
        // Output keeps going to the callback: only the packager starts over.
        return open(nullptr, m_reserve);
    }
    // Built from the first path: base "/a/rec" and extension ".mp4" give "/a/rec_1.mp4", then
    // "/a/rec_2.mp4".
    const std::string name = m_base + "_" + std::to_string(m_fileCount) + m_extension;
    return open(name.c_str(), m_reserve);
}

int CMP4StreamConv::input(SGFrameInfo& record)
{
    if (m_package == nullptr) {
        return m_errorState;
    }
    stream_package_input_frame(m_package, &record);
    return 0;
}

int CMP4StreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        const bool key = isKeySubtype(frame->frameSubType);
        // Splitting happens before this frame is written, and on key frames alone, so that the new
        // file begins with a picture that can be decoded by itself. Only the low 32 bits of the
        // mode are compared with 1.
        if (key && (m_convertMode & 0xFFFFFFFF) == 1 && differsFromTemplate(*frame)) {
            if (split() != 0) {
                m_errorState = CONV_WRITE_FAILED;
            }
        }
        if (key) {
            const uint32_t e = frame->encodeType;
            // The encoding is checked on key frames: codes 1 to 4 and 12 are taken. A refused key
            // frame is neither written nor remembered as the template.
            if (!(e >= 1 && e <= 4) && e != 12) {
                reportError(CONV_UNSUPPORTED);
                return CONV_UNSUPPORTED;
            }
            // Just the format fields of this copy are read later. Its body pointer still refers to
            // the caller's buffer and must not be followed after this call.
            m_template = *frame;
        }
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        // The presentation time: the file keeps the pictures' durations and
        // order from it.
        record.timeStamp = frame->timeStamp;
        input(record);
        // The first key frame is already written when the waiting sound follows, and from here on
        // sound is no longer held.
        if (key && !m_pictureSeen) {
            m_pictureSeen = true;
            return releaseAudio(frame->timeStamp);
        }
    } else if (frame->frameType == StreamParser::SP_FRAME_AUDIO) {
        const uint32_t e = frame->encodeType;
        // Sound that could never be written is not held: it goes on to inputAudio, which reports
        // it at once instead of after the first picture.
        if (!m_pictureSeen && (isTranscodedAudio(e) || e == SG_ENC_AAC || e == SG_ENC_MPEG_AUDIO)) {
            // ffmpeg's AVI, for one, puts the first sound packet ahead of
            // the first picture of the same time.
            return holdAudio(*frame) ? m_errorState : -1;
        }
        return inputAudio(*frame);
    }
    return m_errorState;
}

bool CMP4StreamConv::holdAudio(const SPFrameInfo& frame)
{
    // Never more than a few seconds: a stream that has no picture yet
    // keeps only its latest sound.
    static const size_t kMaxFrames = 128;
    static const size_t kMaxBytes = 1 << 20;
    // A null or empty body is held with length 0, so the frame keeps its place and its time.
    const size_t length = frame.body != nullptr && frame.bodyLength > 0 ? static_cast<size_t>(frame.bodyLength) : 0;
    try {
        HeldAudio h;
        h.frame = frame;
        h.body.assign(frame.body, frame.body + length);
        // The pointers refer to the caller's buffer, which need not live until the first picture.
        // releaseAudio points body at the copy again.
        h.frame.body = nullptr;
        h.frame.frame = nullptr;
        h.frame.frameLength = 0;
        m_early.push_back(std::move(h));
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_earlyBytes += length;
    size_t drop = 0;
    // Drops from the oldest end until both limits hold: the 129th frame pushes out the first, and
    // more than 1048576 bytes push out as many as needed. A single frame above the byte limit is
    // dropped itself.
    while (drop < m_early.size() && (m_early.size() - drop > kMaxFrames || m_earlyBytes > kMaxBytes)) {
        m_earlyBytes -= m_early[drop].body.size();
        ++drop;
    }
    m_early.erase(m_early.begin(), m_early.begin() + static_cast<std::ptrdiff_t>(drop));
    return true;
}

int CMP4StreamConv::releaseAudio(uint32_t pictureTime)
{
    std::vector<HeldAudio> held;
    // Taking the list over first leaves m_early empty however this method ends; after an early
    // return the frames not yet written are freed with the local list.
    held.swap(m_early);
    m_earlyBytes = 0;
    for (HeldAudio& h : held) {
        // Sound from before the first picture would put the tracks out of
        // step: both start at the file's time 0. Sound stamped far after it
        // runs on another clock and says nothing about where it belongs.
        const int32_t after = static_cast<int32_t>(h.frame.timeStamp - pictureTime);
        // The difference is taken as a signed 32-bit number, so it survives a wrap of the stamp:
        // picture 4294967290 and sound 10 give 16. Sound from 0 up to and including 1000 after the
        // picture is kept, -1 and 1001 are left out.
        if (after < 0 || after > 1000) {
            continue;
        }
        h.frame.body = h.body.empty() ? nullptr : h.body.data();
        h.frame.bodyLength = static_cast<int32_t>(h.body.size());
        const int r = inputAudio(h.frame);
        if (r != 0) {
            return r;
        }
    }
    return m_errorState;
}

// Takes one of three ways: encode to AAC, cut AAC into single ADTS frames, or pass MPEG audio
// whole. Other codes are reported and refused. Records carry no time stamp here.
int CMP4StreamConv::inputAudio(const SPFrameInfo& frameIn)
{
    const SPFrameInfo* frame = &frameIn;
    if (isTranscodedAudio(frame->encodeType)) {
        m_lastAudio = *frame;
        if (m_aac.encode(*frame, [this, frame](const uint8_t* data, uint32_t length) {
                SGFrameInfo record = audioRecord(data, length, *frame, SG_ENC_AAC);
                input(record);
            }) != 0) {
            // A frame that cannot be encoded is left out, and the conversion goes on with the
            // state it had.
            return m_errorState;
        }
    } else if (frame->encodeType == SG_ENC_AAC) {
        // One sample per ADTS frame: a packet of a transport stream
        // often carries several, and a sample holds one.
        const size_t frames = CAacTranscoder::eachAdtsIn(
            frame->body, frame->bodyLength > 0 ? static_cast<size_t>(frame->bodyLength) : 0,
            [this, frame](const uint8_t* data, uint32_t length) {
                SGFrameInfo record = audioRecord(data, length, *frame, SG_ENC_AAC);
                input(record);
            });
        // No ADTS header was found, so the body is taken as one bare AAC frame and passed whole.
        if (frames == 0) {
            SGFrameInfo record;
            fillFrameRecord(*frame, record);
            input(record);
        }
    } else if (frame->encodeType == SG_ENC_MPEG_AUDIO) {
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        input(record);
    } else {
        reportError(CONV_UNSUPPORTED);
        return CONV_UNSUPPORTED;
    }
    return m_errorState;
}

// ---- TS ----

// The packager (and its work buffer) comes with the first frame: idle
// conversions stay small.
CTSStreamConv::CTSStreamConv(int) {}

CTSStreamConv::~CTSStreamConv()
{
    if (m_package != nullptr) {
        stream_package_destroy(m_package);
    }
}

int CTSStreamConv::openFile(const char* path)
{
    return m_file.open(path, 3) ? 0 : -1;
}

void CTSStreamConv::onOutput(SGOutputInfo* output, void* user)
{
    CTSStreamConv* self = static_cast<CTSStreamConv*>(user);
    // The order of preference is stream callback, open file, file callback; with none of them the
    // bytes are dropped. The PS converter prefers its file callback to the file.
    if (self->m_stream != nullptr) {
        self->m_stream(output->data, output->length, self->m_streamUser);
    } else if (self->m_file.isOpen()) {
        self->m_file.seek(static_cast<int64_t>(output->position), static_cast<int>(output->positionKind));
        self->m_file.write(output->data, output->length);
    } else if (self->m_fileCallback != nullptr) {
        self->m_fileCallback(output->data, output->length, static_cast<int64_t>(output->position),
                             static_cast<int64_t>(output->positionKind), self->m_fileUser);
    }
}

int CTSStreamConv::setFileCallback(FileOutputCallback callback, void* user)
{
    if (callback != nullptr) {
        m_fileCallback = callback;
        m_fileUser = user;
    }
    return 0;
}

void CTSStreamConv::setStreamCallback(StreamOutputCallback callback, void* user)
{
    m_stream = callback;
    m_streamUser = user;
}

void CTSStreamConv::setTimestampBase(uint32_t base)
{
    // Read when the packager is opened, which happens with the first frame after creation or after
    // stop. A base set later has no effect on the running output.
    m_base = base;
    m_baseSet = true;
}

void CTSStreamConv::stop()
{
    // The order matters: frames released by m_order may include audio that goes into the AAC
    // encoder, so the encoder is flushed after them and the packager closed last. Without a first
    // frame there is no package and just the file is closed.
    if (m_package != nullptr && m_opened) {
        m_order.finish(
&handOn<CTSStreamConv>, this);
        m_aac.flush([this](const uint8_t* data, uint32_t length) {
            SGFrameInfo r = audioRecord(data, length, m_lastAudio, SG_ENC_AAC);
            stream_package_input_frame(m_package, &r);
        });
        stream_package_close(m_package);
        m_opened = false;
    }
    m_file.close();
}

int CTSStreamConv::getIndexData(SGIndexData* out)
{
    return m_package == nullptr ? -1 : stream_package_get_index_data(m_package, out);
}

int CTSStreamConv::inputAudio(const SPFrameInfo& frame)
{
    SGFrameInfo record;
    fillFrameRecord(frame, record);
    // Lost audio frames (a sequence that neither repeats nor steps by one)
    // realign the audio clock.
    if (m_audioSeq != 0 && frame.frameSeq != m_audioSeq && frame.frameSeq != m_audioSeq + 1) {
        // After sequence 7, both 7 and 8 are normal, while 9 or 3 sets the flag. A remembered 0
        // means nothing to compare with, so the first frame does not set it.
        record.audioRealign = 1;
    }
    m_audioSeq = frame.frameSeq;
    if (isTranscodedAudio(frame.encodeType)) {
        m_lastAudio = frame;
        int result = 0;
        // Copied out because each AAC frame gets a fresh record: one input can yield several AAC
        // frames, and each carries the flag. The result returned below is that of the last one, or
        // 0 when the encoder gave none yet.
        const int32_t realign = record.audioRealign;
        if (m_aac.encode(frame, [&](const uint8_t* data, uint32_t length) {
                SGFrameInfo r = audioRecord(data, length, frame, SG_ENC_AAC);
                r.audioRealign = realign;
                result = stream_package_input_frame(m_package, &r);
            }) != 0) {
            return -1;
        }
        return result;
    }
    if (frame.encodeType != SG_ENC_AAC && frame.encodeType != SG_ENC_MPEG_AUDIO) {
        return CONV_UNSUPPORTED;
    }
    // Frames that pass through unchanged keep their own time and sequence. Re-encoded ones above
    // carry neither, as they need not line up with the input frames.
    record.timeStamp = frame.timeStamp;
    record.frameSeq = static_cast<uint32_t>(frame.frameSeq);
    return stream_package_input_frame(m_package, &record);
}

int CTSStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    if (m_package == nullptr) {
        m_package = makePackage(PACKAGE_TS, this, &CTSStreamConv::onOutput);
        if (m_package == nullptr) {
            return -1;
        }
    }
    if (!m_opened) {
        SGStreamInfo info = {};
        info.size = SG_STREAM_INFO_SIZE;
        info.baseTime = m_base;
        // Without a base set by the caller the packager is opened with null, so that a base of 0
        // asked for on purpose differs from none at all.
        if (stream_package_open(m_package, m_baseSet ? &info : nullptr) != SG_OK) {
            return -1;
        }
        m_opened = true;
    }
    if (frame->frameType != StreamParser::SP_FRAME_VIDEO && frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    // Has to be read before input, which may set it. The call that ends the holding hands on many
    // frames together, and its result is not that of this frame, so anything from the holding
    // phase answers 0.
    const bool wasStarted = m_order.started();
    return m_order.input(*frame, &handOn<CTSStreamConv>, this) == 0 || !wasStarted ? 0 : -1;
}

// Called by m_order through handOn, once per frame and possibly many times within one inputFrame.
// For a reordered picture timeStamp is already the decoding time and delay the distance to its
// showing; otherwise delay is 0.
int CTSStreamConv::inputNow(const SPFrameInfo& frame, uint32_t delay)
{
    if (!m_declared) {
        // The streams the start showed, for the first PMT.
        m_declared = true;
        // Valid here because CFrameOrder learns the stream types before it calls the sink for the
        // first time. The record must reach the packager before the first frame does.
        StreamPackage::SGStreamInfo info = m_order.declared();
        stream_package_set_param_data(m_package, reinterpret_cast<const uint8_t*>(&info), sizeof(info));
    }
    if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
        SGFrameInfo record;
        fillFrameRecord(frame, record);
        record.timeStamp = frame.timeStamp;
        record.frameSeq = static_cast<uint32_t>(frame.frameSeq);
        record.presentationDelay = delay;
        return stream_package_input_frame(m_package, &record) == SG_OK ? 0 : -1;
    }
    return inputAudio(frame);
}

// ---- PS ----

CPSStreamConv::CPSStreamConv(int target) : m_target(target)
{
    // A constructor cannot report failure: a target outside this list is logged and gets no
    // package, and open and inputFrame then answer -1.
    int type = -1;
    switch (target) {
    case 1: type = PACKAGE_PS; break;
    case 4: type = PACKAGE_RAZA; break;
    case 5: type = PACKAGE_RIZORI; break;
    case 21:
    case 22: type = PACKAGE_KXPS; break;
    default: RAVUD_LOG_LIMITED(logWarn, "PS type(%d) not support.\n", target); break;
    }
    if (type >= 0) {
        m_package = makePackage(type, this, &CPSStreamConv::onOutput);
    }
}

CPSStreamConv::~CPSStreamConv()
{
    if (m_package != nullptr) {
        stream_package_destroy(m_package);
    }
}

int CPSStreamConv::open(const char* path, int mode)
{
    if (m_package == nullptr) {
        return -1;
    }
    // Mode 1 writes to a file and needs a path. With any other mode the path is ignored, and
    // output relies on a callback set by the caller.
    if (mode == 1 && (path == nullptr || !m_file.open(path, 3))) {
        return -1;
    }
    return stream_package_open(m_package, nullptr) == SG_OK ? 0 : -1;
}

void CPSStreamConv::onOutput(SGOutputInfo* output, void* user)
{
    CPSStreamConv* self = static_cast<CPSStreamConv*>(user);
    if (self->m_stream != nullptr) {
        self->m_stream(output->data, output->length, self->m_streamUser);
    } else if (self->m_fileCallback != nullptr) {
        self->m_fileCallback(output->data, output->length, static_cast<int64_t>(output->position),
                             static_cast<int64_t>(output->positionKind), self->m_fileUser);
    } else {
        self->m_file.seek(static_cast<int64_t>(output->position), static_cast<int>(output->positionKind));
        self->m_file.write(output->data, output->length);
    }
}

int CPSStreamConv::setFileCallback(FileOutputCallback callback, void* user)
{
    if (callback == nullptr) {
        return -1;
    }
    m_fileCallback = callback;
    m_fileUser = user;
    return 0;
}

void CPSStreamConv::setStreamCallback(StreamOutputCallback callback, void* user)
{
    m_stream = callback;
    m_streamUser = user;
}

void CPSStreamConv::stop()
{
    if (m_package != nullptr) {
        // Held frames come first, since their audio may still enter the AAC encoder. The flushed
        // AAC frames continue the count in m_audioCounter that inputNow uses for encoded audio.
        m_order.finish(
&handOn<CPSStreamConv>, this);
        m_aac.flush([this](const uint8_t* data, uint32_t length) {
            SGFrameInfo r = audioRecord(data, length, m_lastAudio, SG_ENC_AAC);
            r.frameSeq = ++m_audioCounter;
            stream_package_input_frame(m_package, &r);
        });
        stream_package_close(m_package);
    }
    m_file.close();
}

int CPSStreamConv::getIndexData(SGIndexData* out)
{
    return m_package == nullptr ? 0 : stream_package_get_index_data(m_package, out);
}

// Tells whether frames were lost and remembers the new sequence. After 5, a 6 is normal and a 7
// means loss; a step back to 3 does not, unlike in the TS converter. A previous value of 0 counts
// as none seen. The subtraction is done in 64 bits so that far-apart numbers cannot overflow.
bool CPSStreamConv::realign(int32_t* previous, int32_t sequence)
{
    const bool lost = *previous != 0 && static_cast<int64_t>(sequence) - *previous >= 2;
    *previous = sequence;
    return lost;
}

// Decides what to do with an audio frame: 0 means the record can be packaged as it now stands, 1
// means encode to AAC first, and -1 or CONV_UNSUPPORTED refuse it. For target 5 the record may be
// changed to hold converted sound. Target 4 takes any encoding as it is.
int CPSStreamConv::inputAudio(const SPFrameInfo& frame, SGFrameInfo& record)
{
    const uint32_t e = frame.encodeType;
    record.timeStamp = frame.timeStamp;
    record.frameSeq = static_cast<uint32_t>(frame.frameSeq);
    if (m_target == 4) {
        return 0;
    }
    if (m_target == 5) {
        if (e == 8 || e == 25 || e == 34) {
            return 0;
        }
        if (e != 14 && e != 16 && e != 22) {
            return -1;
        }
        // Target 5 leaves at 8000 Hz in each case below. Codes 14 and 22 already at that rate pass
        // unchanged; code 16, or any of the three at another rate, goes through the converter.
        record.samplesPerSec = 8000;
        if (frame.samplesPerSec == 8000 && e != 16) {
            return 0;
        }
        // Set up once from the first frame that needs it, so later frames are converted with that
        // format. If the converter exists but its setup failed, m_alawReady stays false and each
        // later frame is refused without a new attempt. Note that setFormat answers 1 for success
        // where create answers 0.
        if (!m_alaw) {
            m_alaw.reset(new (std::nothrow) CAudioToG711A);
            m_alawReady = m_alaw && m_alaw->create() == 0 &&
                          m_alaw->setFormat(static_cast<int>(e), frame.samplesPerSec, frame.bitsPerSample,
                                            frame.channels, 8000) == 1;
        }
        const uint8_t* out = nullptr;
        int outLength = 0;
        if (!m_alawReady || m_alaw->convert(record.data, static_cast<int>(record.length), &out, &outLength) != 0) {
            return -1;
        }
        // The record now points at memory that the converter handed out and that is not freed
        // here. It has to be packaged before the next convert, which inputNow does.
        record.data = out;
        record.length = static_cast<uint32_t>(outLength);
        record.encodeType = SG_ENC_G711A;
        record.channels = 1;
        return 0;
    }
    if (e == SG_ENC_AAC || e == SG_ENC_MPEG_AUDIO) {
        return 0;
    }
    return isTranscodedAudio(e) ? 1 : CONV_UNSUPPORTED;
}

int CPSStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    if (frame->frameType != StreamParser::SP_FRAME_VIDEO && frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    // Read before input, which may set it. During the holding phase a failure from released frames
    // comes back as 1 and is turned into 0, while -1 is passed on, because then this frame could
    // not be held.
    const bool wasStarted = m_order.started();
    const int result = m_order.input(*frame, &handOn<CPSStreamConv>, this);
    // Frames held at the start answer 0 when they come.
    return wasStarted || result == -1 ? result : 0;
}

int CPSStreamConv::inputNow(const SPFrameInfo& frameIn, uint32_t delay)
{
    const SPFrameInfo* frame = &frameIn;
    SGFrameInfo record;
    fillFrameRecord(*frame, record);
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        record.timeStamp = frame->timeStamp;
        record.frameSeq = static_cast<uint32_t>(frame->frameSeq);
        // Video and audio gaps are tracked with separate counters but go into the same record
        // field.
        record.audioRealign = realign(&m_videoSeq, frame->frameSeq) ? 1 : 0;
        record.presentationDelay = delay;
        return stream_package_input_frame(m_package, &record) == SG_OK ? 0 : -1;
    }
    record.audioRealign = realign(&m_audioSeq, frame->frameSeq) ? 1 : 0;
    const int kind = inputAudio(*frame, record);
    if (kind < 0 || kind == CONV_UNSUPPORTED) {
        return kind;
    }
    if (kind == 0) {
        // Conversion can leave nothing to write; such a frame is accepted without reaching the
        // packager.
        if (record.length > 0) {
            stream_package_input_frame(m_package, &record);
        }
        return 0;
    }
    const int32_t realigned = record.audioRealign;
    m_lastAudio = *frame;
    return m_aac.encode(*frame, [&](const uint8_t* data, uint32_t length) {
        SGFrameInfo r = audioRecord(data, length, *frame, SG_ENC_AAC);
        r.audioRealign = realigned;
        // The encoder's frames do not match the input frames one to one, so they are numbered by a
        // counter of their own and not by the source sequence.
        r.frameSeq = ++m_audioCounter;
        stream_package_input_frame(m_package, &r);
    });
}

// ---- frame order of the stream targets ----

int64_t CFrameOrder::unwrap(uint32_t stamp)
{
    // A camera's 16-bit millisecond stamp wraps every 65.5 s.
    if (m_anyStamp && stamp <= 0xFFFF && m_lastStamp <= 0xFFFF &&
        static_cast<int64_t>(stamp) - static_cast<int64_t>(m_lastStamp) < -0x8000) {
        // After 65530 a stamp of 20 is a step of -65510, below -32768, so 65536 is added and the
        // time becomes 65556. A B frame that steps back by 80 is far from that limit and adds
        // nothing. Stamps above 65535 on either side are not treated as 16-bit.
        m_wrap += 0x10000;
    }
    m_anyStamp = true;
    m_lastStamp = stamp;
    return static_cast<int64_t>(stamp) + m_wrap;
}

// Appends a deep copy, as the caller's body need not outlive the call. The copied frame still
// holds the caller's body pointer until emit replaces it. Pictures are unwrapped here in order of
// arrival, which unwrap depends on because it compares each stamp with the one before. False means
// out of memory.
bool CFrameOrder::keep(std::vector<Held>& list, const SPFrameInfo& frame)
{
    Held h;
    try {
        if (frame.body != nullptr && frame.bodyLength > 0) {
            h.body.assign(frame.body, frame.body + frame.bodyLength);
        }
        h.frame = frame;
        if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
            h.time = unwrap(frame.timeStamp);
        }
        list.push_back(std::move(h));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool CFrameOrder::hold(const SPFrameInfo& frame)
{
    if (!keep(m_start, frame)) {
        return false;
    }
    if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
        ++m_videoHeld;
        // The first key frame fixes the declared video type, and the first sound below the audio
        // type; later changes do not alter the declaration.
        if (isKeySubtype(frame.frameSubType) && !m_key) {
            m_key = true;
            m_declared.hasVideo = 1;
            m_declared.videoEncodeType = static_cast<int32_t>(frame.encodeType);
        }
    } else {
        ++m_audioHeld;
        if (!m_audio) {
            m_audio = true;
            m_declared.hasAudio = 1;
            // The declaration must name what will be written: with m_audioAsAac set, sound that
            // the converter re-encodes is announced as AAC and not by its source code.
            m_declared.audioEncodeType = m_audioAsAac && isTranscodedAudio(frame.encodeType)
                                             ? SG_ENC_AAC
                                             : static_cast<int32_t>(frame.encodeType);
        }
    }
    return true;
}

// Measures from the held pictures how far decoding order departs from showing order. Arrival times
// 0, 120, 40, 80 sort to 0, 40, 80, 120; the largest lead of sorted over arrival is 40, so m_shift
// is 40, and 120 has two later pictures shown before it, so m_depth is 2. A shift of 0, or of
// 10000 and more, leaves reordering off.
void CFrameOrder::learn()
{
    m_declared.size = SG_STREAM_INFO_SIZE;
    std::vector<int64_t> times;
    for (const Held& h : m_start) {
        if (h.frame.frameType == StreamParser::SP_FRAME_VIDEO) {
            times.push_back(h.time);
        }
    }
    std::vector<int64_t> sorted(times);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < times.size(); ++i) {
        // The i-th decoding time is the i-th sorted time less m_shift. Taking the largest
        // difference is what keeps it from passing the picture's own showing time.
        m_shift = std::max(m_shift, sorted[i] - times[i]);
        // Pictures that come after this one and show before it.
        size_t before = 0;
        for (size_t j = i + 1; j < times.size(); ++j) {
            before += times[j] < times[i] ? 1 : 0;
        }
        m_depth = std::max(m_depth, before);
    }
    // Equal times (no stamps) say nothing about the order.
    m_reordered = m_shift > 0 && m_shift < 10000;
}

int CFrameOrder::emit(Held& h, uint32_t delay, Sink sink, void* user)
{
    // Pointed at the copy just before use; until now the pointer referred to the buffer of the
    // call that brought the frame.
    h.frame.body = h.body.empty() ? nullptr : h.body.data();
    return sink(user, h.frame, delay);
}

// Hands on pictures in arrival order until keep of them are left. m_window and m_times hold one
// entry per waiting picture, so both shrink by one each round. With times 0, 120, 40, 80, shift 40
// and depth 2, the decoding times come out as 0, 1, 40, 80 and the delays as 0, 119, 0, 0.
int CFrameOrder::drain(size_t keep, Sink sink, void* user)
{
    int result = 0;
    while (m_window.size() > keep) {
        // The smallest presentation time still waiting is the front
        // picture's decoding time, shifted back.
        std::pop_heap(m_times.begin(), m_times.end(), std::greater<int64_t>());
        int64_t decode = m_times.back() - m_shift;
        m_times.pop_back();
        Held& h = m_window.front();
        // Decoding times rise by at least 1 from picture to picture but may not pass the showing
        // time, which wins if the two clash. The next line keeps them from going below 0, where
        // the unsigned stamp would wrap.
        decode = std::min(std::max(decode, m_lastDecode + 1), h.time);
        decode = std::max<int64_t>(decode, 0);
        m_lastDecode = decode;
        h.frame.timeStamp = static_cast<uint32_t>(decode);
        // The sink gets the decoding time as the stamp and the rest as delay, so the two add up to
        // the showing time.
        const int r = emit(h, static_cast<uint32_t>(h.time - decode), sink, user);
        // A failure does not stop the loop; the last nonzero result is returned once the pictures
        // are through.
        result = r != 0 ? r : result;
        m_window.erase(m_window.begin());
    }
    return result;
}

// Before the start is over it returns 0 for a held frame, -1 for one that could not be held, and 1
// when releasing the start met a failure. Afterwards the sink's result comes back, or -1 when a
// picture could not be kept.
int CFrameOrder::input(const SPFrameInfo& frame, Sink sink, void* user)
{
    if (!m_started) {
        if (!hold(frame)) {
            return -1;
        }
        // Enough pictures after the key frame to see whether they come out
        // of order.
        const bool known = m_key && m_audio && m_videoHeld >= kLearnVideo;
        // Holding ends early once a key frame, some sound and kLearnVideo pictures are there. The
        // two limits end it regardless, so a stream without sound or without pictures still gets
        // going and memory stays bounded.
        if (!known && m_videoHeld < kHoldVideo && m_audioHeld < kHoldAudio) {
            return 0;
        }
        return start(sink, user) == 0 ? 0 : 1;
    }
    // Sound is passed straight on even while pictures wait in the window, so it can reach the sink
    // ahead of pictures that arrived earlier. Nothing is copied on this way.
    if (!m_reordered || frame.frameType != StreamParser::SP_FRAME_VIDEO) {
        return sink(user, frame, 0);
    }
    if (!keep(m_window, frame)) {
        return -1;
    }
    try {
        m_times.push_back(m_window.back().time);
    } catch (const std::bad_alloc&) {
        // Takes the picture back out, because drain relies on m_window and m_times having the same
        // length.
        m_window.pop_back();
        return -1;
    }
    std::push_heap(m_times.begin(), m_times.end(), std::greater<int64_t>());
    // The front picture is released once m_depth + 1 others have come after it; the smallest time
    // in the heap is then settled for the reordering depth learned at the start.
    return drain(m_depth + 1, sink, user);
}

// Also serves a stream that ended while still being held: it is started here with what there is,
// then the window is emptied. A second call finds nothing waiting and does nothing. A failure from
// the drain takes precedence over one from the start.
int CFrameOrder::finish(Sink sink, void* user)
{
    const int started = m_started ? 0 : start(sink, user);
    const int drained = drain(0, sink, user);
    return drained != 0 ? drained : started;
}

int CFrameOrder::start(Sink sink, void* user)
{
    int result = 0;
    {
        m_started = true;
        learn();
        std::vector<Held> start;
        // The list is moved out so that the held copies are freed when this method ends.
        start.swap(m_start);
        // Replays the held frames in arrival order. Sound goes out at once, while reordered
        // pictures go through the same window as later ones, so the change from held to live
        // frames leaves no seam in the decoding times.
        for (Held& h : start) {
            if (m_reordered && h.frame.frameType == StreamParser::SP_FRAME_VIDEO) {
                m_window.push_back(std::move(h));
                m_times.push_back(m_window.back().time);
                std::push_heap(m_times.begin(), m_times.end(), std::greater<int64_t>());
                const int r = drain(m_depth + 1, sink, user);
                result = r != 0 ? r : result;
            } else {
                const int r = emit(h, 0, sink, user);
                result = r != 0 ? r : result;
            }
        }
    }
    return result;
}

// ---- output ----

void CConvOutput::setFileCallback(FileOutputCallback callback, void* user)
{
    if (callback != nullptr) {
        m_fileCallback = callback;
        m_fileUser = user;
    }
}

void CConvOutput::setStreamCallback(StreamOutputCallback callback, void* user)
{
    m_stream = callback;
    m_streamUser = user;
}

// Stream output needs a callback and ignores positions. File output prefers the callback and
// otherwise seeks and writes. A failure is kept in m_state, as the packager's callback cannot
// return one.
void CConvOutput::deliver(const SGOutputInfo& output, bool stream)
{
    if (stream) {
        if (m_stream == nullptr) {
            m_state = CONV_WRITE_FAILED;
            return;
        }
        m_stream(output.data, output.length, m_streamUser);
        return;
    }
    if (m_fileCallback != nullptr) {
        m_fileCallback(output.data, output.length, static_cast<int64_t>(output.position),
                       static_cast<int64_t>(output.positionKind), m_fileUser);
        return;
    }
    if (!m_file.seek(static_cast<int64_t>(output.position), static_cast<int>(output.positionKind)) ||
        m_file.write(output.data, output.length) != output.length) {
        m_state = CONV_WRITE_FAILED;
    }
}

// ---- KAV ----

CPackagedConv::CPackagedConv(int target, int packageType, bool streamOutput)
    : m_target(target), m_streamOutput(streamOutput)
{
    m_package = makePackage(packageType, this, &CPackagedConv::onOutput);
}

CPackagedConv::~CPackagedConv()
{
    // The package goes first, while m_output, which its callback writes to, is still usable.
    stream_package_destroy(m_package);
    m_output.closeFile();
}

void CPackagedConv::onOutput(SGOutputInfo* output, void* user)
{
    CPackagedConv* self = static_cast<CPackagedConv*>(user);
    self->m_output.deliver(*output, self->m_streamOutput);
}

int CPackagedConv::open(const char* path)
{
    if (m_package == nullptr) {
        return -1;
    }
    // A stream target ignores the path. A file target without a path opens no file and relies on
    // the file callback.
    if (!m_streamOutput && path != nullptr && !m_output.openFile(path)) {
        return -1;
    }
    return stream_package_open(m_package, nullptr) == SG_OK ? 0 : -1;
}

void CPackagedConv::stop()
{
    if (m_package != nullptr) {
        // Gives the derived converter its chance to package what it still holds; after the close
        // below the packager's tail is already written. The file is closed last because the tail
        // goes into it.
        finishInput();
        stream_package_close(m_package);
    }
    m_output.closeFile();
}

int CPackagedConv::setFileCallback(FileOutputCallback callback, void* user)
{
    m_output.setFileCallback(callback, user);
    return 0;
}

void CPackagedConv::setStreamCallback(StreamOutputCallback callback, void* user)
{
    m_output.setStreamCallback(callback, user);
}

// ---- KAV ----

CKAVStreamConv::CKAVStreamConv(int target) : CPackagedConv(target, PACKAGE_KAV, target == 12) {}

uint32_t CKAVStreamConv::frameTime(const SPFrameInfo& frame)
{
    // Year 2000 with month, day and hour all 0 is taken as no date, even when minutes or seconds
    // are set, and so is any earlier year. Such frames get the time 0.
    const bool dated = frame.year > 2000 || (frame.year == 2000 && (frame.month != 0 || frame.day != 0 || frame.hour != 0));
    if (!dated) {
        return 0;
    }
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0: year 2024, month 3 become 124 and 2.
    // mktime reads the fields as local time.
    t.tm_year = static_cast<int>(frame.year) - 1900;
    t.tm_mon = static_cast<int>(frame.month) - 1;
    t.tm_mday = static_cast<int>(frame.day);
    t.tm_hour = static_cast<int>(frame.hour);
    t.tm_min = static_cast<int>(frame.minute);
    t.tm_sec = static_cast<int>(frame.second);
    t.tm_isdst = -1;  // the system decides
    const time_t seconds = mktime(&t);
    // mktime answers -1 for a time it cannot express; that becomes 0, the same as no date.
    return seconds < 0 ? 0u : static_cast<uint32_t>(seconds);
}

int CKAVStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    if (frame->frameType != StreamParser::SP_FRAME_VIDEO && frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    SGFrameInfo record;
    fillFrameRecord(*frame, record);
    record.dateTime = frameTime(*frame);
    record.timeStamp = frame->timeStamp;
    record.frameSeq = static_cast<uint32_t>(frame->frameSeq);
    record.maTotalChannels = frame->maTotalChannels;
    record.maCurrentChannel = frame->maCurrentChannel;
    record.tpCompanyType = static_cast<int16_t>(frame->tpCompanyType);
    record.tpStreamHeaderLength = static_cast<int16_t>(frame->tpStreamHeaderLength);
    if (frame->frameType == StreamParser::SP_FRAME_AUDIO) {
        record.bitRate = static_cast<int32_t>(frame->bitsPerSecond);
    }
    stream_package_input_frame(m_package, &record);
    // The answer is the state of the output, so a write that failed while this frame was packaged
    // shows up here.
    return outputState();
}

// ---- WAV ----

CWAVStreamConv::CWAVStreamConv() : CPackagedConv(20, PACKAGE_WAV, false) {}

CWAVStreamConv::~CWAVStreamConv() = default;

int CWAVStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    // Pictures are skipped without an error, so a file with both can be fed in whole.
    if (frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    if (!isTranscodedAudio(frame->encodeType)) {
        return CONV_UNSUPPORTED;
    }
    if (!m_pcm) {
        m_pcm.reset(new (std::nothrow) AudioToPcm);
        if (!m_pcm || m_pcm->create() != 0) {
            // Dropping the decoder on any setup failure keeps the rule that m_pcm being set means
            // m_work is ready too, and lets the next frame try again.
            m_pcm.reset();
            return -1;
        }
        try {
            m_work.resize(AudioToPcm::kWorkBufferSize);
        } catch (const std::bad_alloc&) {
            m_pcm.reset();
            return -1;
        }
    }
    if (frame->samplesPerSec != m_inputRate) {
        // The resampler's samples are the decoder's: 16-bit, mono.
        if (m_pcm->setFormat(frame->samplesPerSec, 8000, 16, 1) != 0) {
            return 0;  // a rate it cannot take: the frame is left out
        }
        m_inputRate = frame->samplesPerSec;
    }
    int bytes = 0;
    // A frame that fails to convert or yields no samples is left out and does not end the
    // conversion.
    if (m_pcm->convert(*frame, m_work.data(), static_cast<int>(m_work.size()), &bytes) != 0 || bytes <= 0) {
        return outputState();
    }
    SGFrameInfo record = audioRecord(m_work.data(), static_cast<uint32_t>(bytes), *frame, SG_ENC_PCM16);
    // audioRecord copied the source's format, which no longer describes the samples: they are now
    // 8000 Hz, 16-bit, mono.
    record.samplesPerSec = 8000;
    record.bitsPerSample = 16;
    record.channels = 1;
    stream_package_input_frame(m_package, &record);
    return outputState();
}

// ---- RTP ----

namespace {

// The RTP parameter record's number fields by converter key.
uint32_t* rtpField(RtpPackageParam& p, const char* name)
{
    struct Key {
        const char* name;
        uint32_t RtpPackageParam::*field;
    };
    static const Key kKeys[] = {
        {"package_rtp_max_packet_length", &RtpPackageParam::maxPacketLength},
        {"package_rtp_sequence_number", &RtpPackageParam::sequenceNumber},
        {"package_rtp_timestamp", &RtpPackageParam::timestamp},
        {"package_rtp_ssrc", &RtpPackageParam::ssrc},
        {"package_rtp_audio_sample", &RtpPackageParam::audioSampleRate},
        {"package_rtp_payload_type", &RtpPackageParam::payloadType},
        {"package_rtp_all_output_flag", &RtpPackageParam::outputAll},
        {"package_rtp_audio_payload_type", &RtpPackageParam::audioPayloadType},
        {"package_rtp_audio_sequence_number", &RtpPackageParam::audioSequenceNumber},
        {"package_rtp_audio_timestamp", &RtpPackageParam::audioTimestamp},
        {"package_rtp_audio_ssrc", &RtpPackageParam::audioSsrc},
    };
    // Names are compared exactly and an unknown one gives null. name itself must not be null,
    // since strcmp reads it.
    for (const Key& k : kKeys) {
        if (std::strcmp(name, k.name) == 0) {
            return &(p.*k.field);
        }
    }
    return nullptr;
}

}  // namespace

CRtpStreamConv::CRtpStreamConv()
{
    m_package = makePackage(PACKAGE_RTP, this, &CRtpStreamConv::onOutput);
}

CRtpStreamConv::~CRtpStreamConv()
{
    stream_package_destroy(m_package);
}

void CRtpStreamConv::onOutput(SGOutputInfo* output, void* user)
{
    // RTP has no file form, so the output is handed over as a stream each time, and without a
    // stream callback the output state becomes a write failure.
    static_cast<CRtpStreamConv*>(user)->m_output.deliver(*output, true);
}

void CRtpStreamConv::setStreamCallback(StreamOutputCallback callback, void* user)
{
    m_output.setStreamCallback(callback, user);
}

int CRtpStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    if (frame->frameType != StreamParser::SP_FRAME_VIDEO && frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    SGFrameInfo record;
    fillFrameRecord(*frame, record);
    record.timeStamp = frame->timeStamp;
    // Frames go straight through: no reordering, no re-encoding, and the packager's own result is
    // returned.
    return stream_package_input_frame(m_package, &record);
}

bool CRtpStreamConv::setParam(const char* name, int64_t value)
{
    RtpPackageParam p = {};
    uint32_t size = sizeof(p);
    // The whole record is read, one field changed and the record written back, so the other
    // settings survive. The value is cut to 32 bits: 4294967297 is stored as 1.
    if (m_package == nullptr || stream_package_get_rtp_param(m_package, 0, &p, &size) != SG_OK) {
        return false;
    }
    uint32_t* field = rtpField(p, name);
    if (field == nullptr) {
        return false;
    }
    *field = static_cast<uint32_t>(value);
    return stream_package_set_rtp_param(m_package, 0, &p, sizeof(p)) == SG_OK;
}

bool CRtpStreamConv::getParam(const char* name, int64_t* value)
{
    RtpPackageParam p = {};
    uint32_t size = sizeof(p);
    if (m_package == nullptr || value == nullptr || stream_package_get_rtp_param(m_package, 0, &p, &size) != SG_OK) {
        return false;
    }
    const uint32_t* field = rtpField(p, name);
    if (field == nullptr) {
        return false;
    }
    *value = *field;
    return true;
}

// Sets one of the byte blocks with the same read, change and write back as setParam. The record
// carries the caller's pointer and a length, not the bytes themselves. Null clears the extension
// data, while the two custom blocks refuse null and anything longer than 127 or 4 bytes.
bool CRtpStreamConv::setParamData(const char* name, const uint8_t* data, uint32_t length)
{
    RtpPackageParam p = {};
    uint32_t size = sizeof(p);
    if (m_package == nullptr || stream_package_get_rtp_param(m_package, 0, &p, &size) != SG_OK) {
        return false;
    }
    if (std::strcmp(name, "package_rtp_extension_data") == 0) {
        p.extensionData = data;
        p.extensionLength = data != nullptr ? length : 0;
    } else if (std::strcmp(name, "package_rtp_custom_data") == 0) {
        if (data == nullptr || length > 127) {
            return false;
        }
        p.customData = data;
        p.customLength = length;
    } else if (std::strcmp(name, "package_rtp_audio_custom_data") == 0) {
        if (data == nullptr || length > 4) {
            return false;
        }
        p.audioCustomData = data;
        p.audioCustomLength = length;
    } else {
        return false;
    }
    return stream_package_set_rtp_param(m_package, 0, &p, sizeof(p)) == SG_OK;
}

// ---- ASF ----

CASFStreamConv::CASFStreamConv(int target)
    : CPackagedConv(target, target == 8 ? PACKAGE_ASF_STREAM : PACKAGE_ASF, target == 8)
{
}

CASFStreamConv::~CASFStreamConv() = default;

int CASFStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        // No time stamp is set for ASF pictures; the field stays 0 from fillFrameRecord.
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        stream_package_input_frame(m_package, &record);
        return 0;
    }
    if (frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    if (!isTranscodedAudio(frame->encodeType)) {
        return CONV_UNSUPPORTED;
    }
    if (!m_pcm) {
        m_pcm.reset(new (std::nothrow) AudioToPcm);
        if (!m_pcm || m_pcm->create() != 0) {
            m_pcm.reset();
            return -1;
        }
        try {
            m_work.resize(AudioToPcm::kWorkBufferSize);
        } catch (const std::bad_alloc&) {
            m_pcm.reset();
            return -1;
        }
    }
    // The format is set again only when the input rate changes. A refused rate is not remembered,
    // so each frame of that rate is tried and left out, and sound resumes when a rate it can take
    // comes along.
    if (frame->samplesPerSec != m_inputRate) {
        if (m_pcm->setFormat(frame->samplesPerSec, 16000, 16, 1) != 0) {
            return 0;  // a rate it cannot take: the frame is left out
        }
        m_inputRate = frame->samplesPerSec;
    }
    int bytes = 0;
    if (m_pcm->convert(*frame, m_work.data(), static_cast<int>(m_work.size()), &bytes) != 0 || bytes <= 0) {
        return 0;
    }
    SGFrameInfo record = audioRecord(m_work.data(), static_cast<uint32_t>(bytes), *frame, SG_ENC_PCM16);
    // Describes the converted samples and not the source: ASF gets 16000 Hz where the WAV
    // converter uses 8000.
    record.samplesPerSec = 16000;
    record.bitsPerSample = 16;
    record.channels = 1;
    stream_package_input_frame(m_package, &record);
    return 0;
}

// ---- AVI ----

CAVIStreamConv::CAVIStreamConv(int target) : CPackagedConv(target, PACKAGE_AVI, target == 14) {}

void CAVIStreamConv::stop()
{
    // For the stream target stop does nothing: there is no file to close, and the package is
    // released by the destructor.
    if (m_target != 14) {
        CPackagedConv::stop();
    }
}

int CAVIStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        stream_package_input_frame(m_package, &record);
    } else if (frame->frameType == StreamParser::SP_FRAME_AUDIO && frame->encodeType == SG_ENC_AAC) {
        // Each ADTS frame becomes a record of its own. Unlike in the MP4 converter, a body in
        // which none is found adds nothing to the file.
        CAacTranscoder::eachAdtsIn(frame->body, frame->bodyLength > 0 ? size_t(frame->bodyLength) : 0,
                                   [&](const uint8_t* d, uint32_t n) {
                                       SGFrameInfo r = audioRecord(d, n, *frame, SG_ENC_AAC);
                                       stream_package_input_frame(m_package, &r);
                                   });
    } else if (frame->frameType == StreamParser::SP_FRAME_AUDIO) {
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        stream_package_input_frame(m_package, &record);
    }
    return outputState();
}

// ---- FLV ----

CFLVStreamConv::CFLVStreamConv(int target)
    : CPackagedConv(target, target == 9 ? PACKAGE_FLV_STREAM : PACKAGE_FLV, target == 9)
{
}

int CFLVStreamConv::inputFrame(const SPFrameInfo* frame)
{
    if (frame == nullptr || m_package == nullptr) {
        return -1;
    }
    // Tested before the frame order sees the frame, because inputNow treats any audio that is not
    // re-encoded as ADTS AAC. MPEG audio, which MP4 and TS accept, is therefore refused here.
    if (frame->frameType == StreamParser::SP_FRAME_AUDIO && !isTranscodedAudio(frame->encodeType) &&
        frame->encodeType != SG_ENC_AAC) {
        return CONV_UNSUPPORTED;
    }
    if (frame->frameType != StreamParser::SP_FRAME_VIDEO && frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return outputState();
    }
    // The order gives pictures out of order (B frames) their delay from
    // decoding to showing, which the tags carry.
    const bool wasStarted = m_order.started();
    // A failure counts only if the order had started before this call; during the holding phase
    // the result may concern other frames, and the output state is returned instead.
    if (m_order.input(*frame, &handOn<CFLVStreamConv>, this) != 0 && wasStarted) {
        return -1;
    }
    return outputState();
}

int CFLVStreamConv::inputNow(const SPFrameInfo& frame, uint32_t delay)
{
    if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
        SGFrameInfo record;
        fillFrameRecord(frame, record);
        record.timeStamp = frame.timeStamp;  // the decoding time when delay is set
        record.presentationDelay = delay;
        stream_package_input_frame(m_package, &record);
    } else if (isTranscodedAudio(frame.encodeType)) {
        // Kept for finishInput, which needs the format for the frames left in the encoder. Its
        // body pointer is not used there.
        m_lastAudio = frame;
        if (m_aac.encode(frame, [&](const uint8_t* d, uint32_t n) {
                SGFrameInfo r = audioRecord(d, n, frame, SG_ENC_AAC);
                stream_package_input_frame(m_package, &r);
            }) != 0) {
            return -1;
        }
    } else {
        // A packet may hold several ADTS frames; each is a tag.
        CAacTranscoder::eachAdtsIn(frame.body, frame.bodyLength > 0 ? size_t(frame.bodyLength) : 0,
                                   [&](const uint8_t* d, uint32_t n) {
                                       SGFrameInfo r = audioRecord(d, n, frame, SG_ENC_AAC);
                                       stream_package_input_frame(m_package, &r);
                                   });
    }
    return 0;
}

// Called by CPackagedConv::stop before the packager is closed. The order is finished first because
// the sound it releases still goes into the encoder that is flushed next.
void CFLVStreamConv::finishInput()
{
    // What the order and the AAC encoder still hold belongs to the end.
    m_order.finish(&handOn<CFLVStreamConv>, this);
    m_aac.flush([this](const uint8_t* d, uint32_t n) {
        SGFrameInfo r = audioRecord(d, n, m_lastAudio, SG_ENC_AAC);
        stream_package_input_frame(m_package, &r);
    });
}

// The caller owns the returned object. Null means an unknown target or no memory. A converter
// whose packager could not be made is still returned, and the failure shows when it is opened or
// given its first frame.
IStreamConv* createConverter(int target)
{
    switch (target) {
    case 0:
    case 15: return new (std::nothrow) CTSStreamConv(target);
    case 1:
    case 4:
    case 5:
    case 16:
    case 21:
    case 22: return new (std::nothrow) CPSStreamConv(target);
    case 3:
    case 10:
    case 17:
    case 18:
    case 19:
    case 23: return new (std::nothrow) CMP4StreamConv(target);
    case 2: return new (std::nothrow) CRtpStreamConv();
    case 11:
    case 12: return new (std::nothrow) CKAVStreamConv(target);
    case 20: return new (std::nothrow) CWAVStreamConv();
    case 6:
    case 9: return new (std::nothrow) CFLVStreamConv(target);
    case 13:
    case 14: return new (std::nothrow) CAVIStreamConv(target);
    case 7:
    case 8: return new (std::nothrow) CASFStreamConv(target);
    default: return nullptr;
    }
}

}  // namespace StreamConvertor
}  // namespace Korvex
