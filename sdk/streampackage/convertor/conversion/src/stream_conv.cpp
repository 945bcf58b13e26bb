#include "streampackage_convertor/stream_conv.h"

#include <cstring>
#include <new>

#include "infra/print_log.h"
#include "streampackage_audio/audio_to_aac.h"
#include "streampackage_audio/audio_to_g711a.h"
#include "streampackage_mp4/mp4_packager.h"
#include "streampackage_tsps/ps_packager.h"

namespace Korvex {
namespace StreamConvertor {

using namespace StreamPackage;

namespace {

bool isTranscodedAudio(uint32_t encode)
{
    return encode == 7 || encode == 14 || encode == 16 || encode == 22;
}

bool isKeySubtype(uint32_t subtype)
{
    return subtype == 0 || subtype == 18 || subtype == 20;
}

StreamPackageHandle makePackage(int type, void* user, SGOutputFunction output)
{
    registerTsPsPackagers();
    registerMp4Packager();
    SGPackageCallbacks callbacks = {};
    callbacks.size = 20;
    callbacks.user = user;
    callbacks.output = output;
    return stream_package_create(type, &callbacks);
}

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
    static const unsigned int kFlags[5] = {
        Ravud::fileAccessRead | Ravud::fileNoInherit,
        Ravud::fileAccessWrite | Ravud::fileNoInherit | Ravud::fileCreate,
        Ravud::fileAccessReadWrite | Ravud::fileNoInherit,
        Ravud::fileAccessReadWrite | Ravud::fileNoInherit | Ravud::fileCreate,
        Ravud::fileAccessWrite | Ravud::fileNoInherit | Ravud::fileCreate,
    };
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
    if (origin >= 0 && origin <= 2) {
        m_file.seek(position, origin);
    }
    return true;
}

uint64_t CSCFile::write(const uint8_t* data, uint64_t length)
{
    if (!m_file.isOpen()) {
        return 0;
    }
    const int64_t n = m_file.write(data, length);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// ---- common ----

int IStreamConv::getIndexData(SGIndexData*)
{
    return 0;
}

int IStreamConv::setFileCallback(FileOutputCallback, void*)
{
    return 0;
}

void IStreamConv::setStreamCallback(StreamOutputCallback, void*) {}

void fillFrameRecord(const SPFrameInfo& frame, SGFrameInfo& r)
{
    std::memset(&r, 0, sizeof(r));
    r.size = SG_FRAME_INFO_SIZE;
    r.data = frame.body;
    r.length = frame.bodyLength > 0 ? static_cast<uint32_t>(frame.bodyLength) : 0;
    r.frameType = static_cast<int32_t>(frame.frameType);
    if (frame.frameType == StreamParser::SP_FRAME_VIDEO) {
        const uint32_t s = frame.frameSubType;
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
    if (bound < 0 || bound > (64 << 20)) {
        return -1;
    }
    m_out.resize(static_cast<size_t>(bound) + 1);
    int count = 0;
    if (m_encoder->encode(frame, m_out.data(), static_cast<int>(m_out.size()), &count) != 0) {
        m_out.clear();
        return -1;
    }
    m_out.resize(static_cast<size_t>(count));
    return 0;
}

// ---- MP4 family ----

CMP4StreamConv::CMP4StreamConv(int target)
{
    switch (target) {
    case 10: m_packageType = PACKAGE_MP4NOSEEK; break;
    case 17: m_packageType = PACKAGE_MOV; break;
    case 18: m_packageType = PACKAGE_MP464; break;
    case 19: m_packageType = PACKAGE_MOV64; break;
    default: m_packageType = PACKAGE_MP4; break;
    }
}

CMP4StreamConv::~CMP4StreamConv()
{
    if (m_package != nullptr) {
        stream_package_destroy(m_package);
    }
}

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
            const size_t dot = p.find_last_of('.');
            const size_t slash = p.find_last_of('/');
            if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
                m_base = p;
                m_extension.clear();
            } else {
                m_base = p.substr(0, dot);
                m_extension = p.substr(dot);
            }
            m_havePath = true;
        }
        if (!m_file.open(path, 3)) {
            return -1;
        }
    } else if (!m_havePath) {
        m_callbackMode = true;
    }
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.indexReserve = reserve;
    m_reserve = reserve;
    if (stream_package_open(m_package, &info) != SG_OK) {
        return -1;
    }
    ++m_fileCount;
    return 0;
}

void CMP4StreamConv::onOutput(SGOutputInfo* output, void* user)
{
    CMP4StreamConv* self = static_cast<CMP4StreamConv*>(user);
    if (self->m_fileCallback != nullptr) {
        self->m_fileCallback(output->data, output->length, static_cast<int64_t>(output->position),
                             static_cast<int64_t>(output->positionKind), self->m_fileUser);
        return;
    }
    if (!self->m_file.isOpen()) {
        self->m_errorState = CONV_WRITE_FAILED;
        return;
    }
    self->m_file.seek(static_cast<int64_t>(output->position), static_cast<int>(output->positionKind));
    if (self->m_file.write(output->data, output->length) != output->length) {
        if (self->m_errorState != CONV_WRITE_FAILED) {
            self->m_errorState = CONV_WRITE_FAILED;
            self->reportError(CONV_WRITE_FAILED);
        }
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

void CMP4StreamConv::closePackager()
{
    if (m_package != nullptr) {
        stream_package_close(m_package);
        stream_package_destroy(m_package);
        m_package = nullptr;
    }
    m_file.close();
}

void CMP4StreamConv::stop()
{
    closePackager();
}

int CMP4StreamConv::getIndexData(SGIndexData* out)
{
    return m_package == nullptr ? 0 : stream_package_get_index_data(m_package, out);
}

bool CMP4StreamConv::differsFromTemplate(const SPFrameInfo& f) const
{
    const SPFrameInfo& t = m_template;
    return (t.frameRate != 0 && t.frameRate != f.frameRate) || (t.encodeType != 0 && t.encodeType != f.encodeType) ||
           ((t.width != 0 || t.height != 0) && (t.width != f.width || t.height != f.height));
}

int CMP4StreamConv::split()
{
    closePackager();
    if (m_callbackMode) {
        // Output keeps going to the callback: only the packager starts over.
        return open(nullptr, m_reserve);
    }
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
        if (key && (m_convertMode & 0xFFFFFFFF) == 1 && differsFromTemplate(*frame)) {
            if (split() != 0) {
                m_errorState = CONV_WRITE_FAILED;
            }
        }
        if (key) {
            const uint32_t e = frame->encodeType;
            if (!(e >= 1 && e <= 4) && e != 12) {
                reportError(CONV_UNSUPPORTED);
                return CONV_UNSUPPORTED;
            }
            m_template = *frame;
        }
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        input(record);
    } else if (frame->frameType == StreamParser::SP_FRAME_AUDIO) {
        if (isTranscodedAudio(frame->encodeType)) {
            if (m_aac.encode(*frame, [this, frame](const uint8_t* data, uint32_t length) {
                    SGFrameInfo record = audioRecord(data, length, *frame, SG_ENC_AAC);
                    input(record);
                }) != 0) {
                return m_errorState;
            }
        } else if (frame->encodeType == SG_ENC_AAC || frame->encodeType == SG_ENC_MPEG_AUDIO) {
            SGFrameInfo record;
            fillFrameRecord(*frame, record);
            input(record);
        } else {
            reportError(CONV_UNSUPPORTED);
            return CONV_UNSUPPORTED;
        }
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
    m_base = base;
    m_baseSet = true;
}

void CTSStreamConv::stop()
{
    if (m_package != nullptr && m_opened) {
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
        record.audioRealign = 1;
    }
    m_audioSeq = frame.frameSeq;
    if (isTranscodedAudio(frame.encodeType)) {
        int result = 0;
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
        if (stream_package_open(m_package, m_baseSet ? &info : nullptr) != SG_OK) {
            return -1;
        }
        m_opened = true;
    }
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        SGFrameInfo record;
        fillFrameRecord(*frame, record);
        record.timeStamp = frame->timeStamp;
        record.frameSeq = static_cast<uint32_t>(frame->frameSeq);
        return stream_package_input_frame(m_package, &record) == SG_OK ? 0 : -1;
    }
    if (frame->frameType == StreamParser::SP_FRAME_AUDIO) {
        return inputAudio(*frame);
    }
    return 0;
}

// ---- PS ----

CPSStreamConv::CPSStreamConv(int target) : m_target(target)
{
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
        stream_package_close(m_package);
    }
    m_file.close();
}

int CPSStreamConv::getIndexData(SGIndexData* out)
{
    return m_package == nullptr ? 0 : stream_package_get_index_data(m_package, out);
}

bool CPSStreamConv::realign(int32_t* previous, int32_t sequence)
{
    const bool lost = *previous != 0 && static_cast<int64_t>(sequence) - *previous >= 2;
    *previous = sequence;
    return lost;
}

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
        record.samplesPerSec = 8000;
        if (frame.samplesPerSec == 8000 && e != 16) {
            return 0;
        }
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
    SGFrameInfo record;
    fillFrameRecord(*frame, record);
    if (frame->frameType == StreamParser::SP_FRAME_VIDEO) {
        record.timeStamp = frame->timeStamp;
        record.frameSeq = static_cast<uint32_t>(frame->frameSeq);
        record.audioRealign = realign(&m_videoSeq, frame->frameSeq) ? 1 : 0;
        return stream_package_input_frame(m_package, &record) == SG_OK ? 0 : -1;
    }
    if (frame->frameType != StreamParser::SP_FRAME_AUDIO) {
        return 0;
    }
    record.audioRealign = realign(&m_audioSeq, frame->frameSeq) ? 1 : 0;
    const int kind = inputAudio(*frame, record);
    if (kind < 0 || kind == CONV_UNSUPPORTED) {
        return kind;
    }
    if (kind == 0) {
        if (record.length > 0) {
            stream_package_input_frame(m_package, &record);
        }
        return 0;
    }
    const int32_t realigned = record.audioRealign;
    return m_aac.encode(*frame, [&](const uint8_t* data, uint32_t length) {
        SGFrameInfo r = audioRecord(data, length, *frame, SG_ENC_AAC);
        r.audioRealign = realigned;
        r.frameSeq = ++m_audioCounter;
        stream_package_input_frame(m_package, &r);
    });
}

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
    case 19: return new (std::nothrow) CMP4StreamConv(target);
    default: return nullptr;
    }
}

}  // namespace StreamConvertor
}  // namespace Korvex
