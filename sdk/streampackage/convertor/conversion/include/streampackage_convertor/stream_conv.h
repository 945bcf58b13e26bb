// Per-target converters: each turns the stream parser's frames into the
// writers' frame records, transcodes audio its container cannot carry and
// feeds its packager, whose output goes to a file, a file-style callback
// (data, length, position, origin) or a stream callback (data, length).
// One thread at a time per converter (the conversion manager holds the
// conversion's lock around every call).
#ifndef STREAMPACKAGE_CONVERTOR_STREAM_CONV_H
#define STREAMPACKAGE_CONVERTOR_STREAM_CONV_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/file.h"
#include "streampackage_base/stream_package.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamConvertor {

using StreamParser::SPFrameInfo;

// Output of file-type conversions: bytes that belong at position counted
// from origin (0 start, 1 current, 2 end).
typedef void (*FileOutputCallback)(const uint8_t* data, uint32_t length, int64_t position, int64_t origin, void* user);
// Output of stream conversions.
typedef void (*StreamOutputCallback)(const uint8_t* data, uint32_t length, void* user);
typedef void (*ErrorCallback)(int code, void* user);

// Converter results besides 0.
enum { CONV_UNSUPPORTED = 2, CONV_WRITE_FAILED = 7 };

// A file opened by mode: 0 read, 1 and 4 write (create, truncate), 2 read and
// write an existing file, 3 read and write (create, truncate).
class CSCFile {
public:
    bool open(const char* path, int mode);
    void close();
    bool isOpen() { return m_file.isOpen(); }
    // False when the file is not open or a seek from the start (which
    // writes out what is buffered) ends elsewhere; other origins than 0-2 do
    // nothing.
    bool seek(int64_t position, int origin);
    // Writes out what is buffered; false when that fails.
    bool sync();
    // Bytes written; 0 while closed.
    uint64_t write(const uint8_t* data, uint64_t length);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    Ravud::CLfsFile m_file;
};

class IStreamConv {
public:
    virtual ~IStreamConv() = default;
    // 0 accepted; else the member's code (2 unsupported audio or video
    // encoding, 7 after a failed write, -1 packager failures).
    virtual int inputFrame(const SPFrameInfo* frame) = 0;
    // The type the manager dispatches on: 3 for the MP4 family, else the
    // target code.
    virtual int getType() const = 0;
    // Closes the output: the packager's tail, then the file.
    virtual void stop() = 0;
    // The packager's index data (stream_package_get_index_data); 0 without.
    virtual int getIndexData(StreamPackage::SGIndexData* out);
    virtual int setFileCallback(FileOutputCallback callback, void* user);
    virtual void setStreamCallback(StreamOutputCallback callback, void* user);
};

// The writers' record of a parsed frame: body, kind, subtype (key frames 0,
// P frames 1), encoding and the video or audio format.
void fillFrameRecord(const SPFrameInfo& frame, StreamPackage::SGFrameInfo& record);

class AudioToAac;
class AudioToPcm;
class CAudioToG711A;

// G.711 and PCM audio to AAC in ADTS frames, each handed to a sink. Opened
// on the first frame with its rate and channels. 0, or -1 when the encoder
// fails.
class CAacTranscoder {
public:
    CAacTranscoder();
    ~CAacTranscoder();
    template <class Sink>
    int encode(const SPFrameInfo& frame, Sink sink)
    {
        if (encodeAll(frame) != 0) {
            return -1;
        }
        return eachAdts(sink);
    }
    // Hands the ADTS frames that the encoder still holds to the sink (end
    // of the stream). 0, or -1 when the encoder fails; nothing to do when it
    // never opened.
    template <class Sink>
    int flush(Sink sink)
    {
        if (flushAll() != 0) {
            return -1;
        }
        return eachAdts(sink);
    }
    // The ADTS frames that encode or flush last produced.
    template <class Sink>
    int eachAdts(Sink sink)
    {
        eachAdtsIn(m_out.data(), m_out.size(), sink);
        return 0;
    }
    // The ADTS frames in bytes, cut by their headers (a length outside
    // 7..remaining skips one byte); the number handed to the sink.
    template <class Sink>
    static size_t eachAdtsIn(const uint8_t* bytes, size_t size, Sink sink)
    {
        size_t at = 0;
        size_t frames = 0;
        while (at + 7 <= size) {
            if (bytes[at] != 0xFF || (bytes[at + 1] & 0xF6) != 0xF0) {
                ++at;
                continue;
            }
            const size_t length = ((bytes[at + 3] & 3u) << 11) | (size_t(bytes[at + 4]) << 3) | (bytes[at + 5] >> 5);
            if (length < 7 || length > size - at) {
                ++at;
                continue;
            }
            sink(bytes + at, static_cast<uint32_t>(length));
            at += length;
            ++frames;
        }
        return frames;
    }

private:
    int encodeAll(const SPFrameInfo& frame);
    int flushAll();
    std::unique_ptr<AudioToAac> m_encoder;
    bool m_open = false;
    bool m_failed = false;
    std::vector<uint8_t> m_out;
};

// The order in which the TS and PS converters hand frames on. The start is
// held until a key frame and sound have both come (or for a while when one
// kind never does), so that the first PMT or stream map lists both: readers
// take a later one with more streams as a change they may not follow. The
// held pictures also show whether they come out of order (B frames: a
// presentation time below an earlier one); then each picture gets a
// decoding time (the presentation times sorted, shifted back so that none
// shows before it decodes) as its time stamp and its presentation delay,
// which needs a window of a few pictures.
class CFrameOrder {
public:
    // A frame to hand on: its time stamp is the decoding time when delay
    // (ms from decoding to presentation) is not 0.
    typedef int (*Sink)(void* user, const SPFrameInfo& frame, uint32_t delay);
    // Holds or orders the frame, handing on what is ready; the last code
    // other than 0 of the sink, or -1 without memory.
    int input(const SPFrameInfo& frame, Sink sink, void* user);
    // Hands on everything held (the end of the stream).
    int finish(Sink sink, void* user);
    // The streams seen at the start (video and audio encode types, audio as
    // the target carries it).
    const StreamPackage::SGStreamInfo& declared() const { return m_declared; }
    bool started() const { return m_started; }
    void setAudioAsAac(bool aac) { m_audioAsAac = aac; }

    static const int kLearnVideo = 8;   // pictures that show the order
    static const int kHoldVideo = 25;   // about a second of pictures
    static const int kHoldAudio = 100;  // about two seconds of sound

private:
    struct Held {
        SPFrameInfo frame;
        std::vector<uint8_t> body;
        int64_t time = 0;  // unwrapped presentation time (video)
    };
    // Appends a copy of the frame (its presentation time unwrapped); false
    // without memory.
    bool keep(std::vector<Held>& list, const SPFrameInfo& frame);
    bool hold(const SPFrameInfo& frame);
    int64_t unwrap(uint32_t stamp);
    void learn();
    // Ends the start: hands on the held frames in order.
    int start(Sink sink, void* user);
    int emit(Held& h, uint32_t delay, Sink sink, void* user);
    int drain(size_t keep, Sink sink, void* user);

    std::vector<Held> m_start;
    std::vector<Held> m_window;  // pictures waiting for their decoding time
    std::vector<int64_t> m_times;  // min-heap of their presentation times
    bool m_started = false;
    bool m_reordered = false;
    bool m_audioAsAac = true;
    bool m_key = false;
    bool m_audio = false;
    int m_videoHeld = 0;
    int m_audioHeld = 0;
    size_t m_depth = 0;
    int64_t m_shift = 0;
    int64_t m_lastDecode = -1;
    int64_t m_wrap = 0;
    uint32_t m_lastStamp = 0;
    bool m_anyStamp = false;
    StreamPackage::SGStreamInfo m_declared = {};
};

// MP4, MOV, MP464, MOV64 and MP4NOSEEK (targets 3, 17, 18, 19, 10). Convert
// mode 1 starts a new file (base_1.ext, base_2.ext, ...) when a key frame's
// size, rate or encoding changes.
class CMP4StreamConv : public IStreamConv {
public:
    explicit CMP4StreamConv(int target);
    ~CMP4StreamConv() override;

    // Creates and opens the packager, with the file at path when given (a
    // file-style callback takes the output otherwise); reserve = space for
    // the index at the front. 0, or -1 when the file or packager fails.
    int open(const char* path, uint32_t reserve);
    int inputFrame(const SPFrameInfo* frame) override;
    int getType() const override { return 3; }
    void stop() override;
    int getIndexData(StreamPackage::SGIndexData* out) override;
    int setFileCallback(FileOutputCallback callback, void* user) override;
    int setErrorCallback(ErrorCallback callback, void* user);
    int setConvertMode(int64_t mode);
    int fileCount() const { return m_fileCount; }
    int packageType() const { return m_packageType; }
    // 0, or 7 once a write failed.
    int errorState() const { return m_errorState; }

private:
    static void onOutput(StreamPackage::SGOutputInfo* output, void* user);
    int input(StreamPackage::SGFrameInfo& record);
    int inputAudio(const SPFrameInfo& frame);
    // Sound that comes before the first picture is held: the packager takes
    // sound only once its picture track has started.
    bool holdAudio(const SPFrameInfo& frame);
    // Hands on the held sound that does not start before the first picture.
    int releaseAudio(uint32_t pictureTime);
    void closePackager();
    bool differsFromTemplate(const SPFrameInfo& frame) const;
    int split();
    void reportError(int code);
    // Sets the error state 7 and tells the error callback (once).
    void writeFailed();

    StreamPackage::StreamPackageHandle m_package = nullptr;
    std::string m_base;
    std::string m_extension;
    bool m_havePath = false;
    bool m_callbackMode = false;
    FileOutputCallback m_fileCallback = nullptr;
    void* m_fileUser = nullptr;
    ErrorCallback m_errorCallback = nullptr;
    void* m_errorUser = nullptr;
    CAacTranscoder m_aac;
    SPFrameInfo m_lastAudio = {};  // format of the audio the encoder holds
    SPFrameInfo m_template = {};
    struct HeldAudio {
        SPFrameInfo frame;
        std::vector<uint8_t> body;
    };
    std::vector<HeldAudio> m_early;
    size_t m_earlyBytes = 0;
    bool m_pictureSeen = false;  // a key picture went to the packager
    int m_packageType = 0;
    int m_fileCount = 0;
    int64_t m_convertMode = 0;
    uint32_t m_reserve = 0;
    int m_errorState = 0;
    CSCFile m_file;
};

// Transport stream (targets 0 and 15). The packager opens at the first frame,
// with the time stamp base when one was set.
class CTSStreamConv : public IStreamConv {
public:
    explicit CTSStreamConv(int target);
    ~CTSStreamConv() override;
    int openFile(const char* path);
    int inputFrame(const SPFrameInfo* frame) override;
    int getType() const override { return 0; }
    void stop() override;
    int getIndexData(StreamPackage::SGIndexData* out) override;
    int setFileCallback(FileOutputCallback callback, void* user) override;
    void setStreamCallback(StreamOutputCallback callback, void* user) override;
    void setTimestampBase(uint32_t base);
    // The base, or -1 while none was set.
    int64_t timestampBase() const { return m_baseSet ? int64_t(m_base) : -1; }
    // Packages a frame that the frame order hands on (delay: see
    // CFrameOrder).
    int inputNow(const SPFrameInfo& frame, uint32_t delay);

private:
    static void onOutput(StreamPackage::SGOutputInfo* output, void* user);
    int inputAudio(const SPFrameInfo& frame);
    CFrameOrder m_order;
    bool m_declared = false;

    StreamPackage::StreamPackageHandle m_package = nullptr;
    bool m_opened = false;
    uint32_t m_base = 0;
    bool m_baseSet = false;
    int32_t m_audioSeq = 0;
    StreamOutputCallback m_stream = nullptr;
    void* m_streamUser = nullptr;
    FileOutputCallback m_fileCallback = nullptr;
    void* m_fileUser = nullptr;
    CAacTranscoder m_aac;
    SPFrameInfo m_lastAudio = {};  // format of the audio the encoder holds
    CSCFile m_file;
};

// Program stream in its flavours: 1 "ps", 4 "raza", 5 "rizori", 21 and 22
// "kxps"; 16 has no packager.
class CPSStreamConv : public IStreamConv {
public:
    explicit CPSStreamConv(int target);
    ~CPSStreamConv() override;
    // Mode 1 writes the file at path; mode 0 takes the stream callback set
    // before. Opens the packager. 0 or -1.
    int open(const char* path, int mode);
    int inputFrame(const SPFrameInfo* frame) override;
    int getType() const override { return m_target; }
    void stop() override;
    int getIndexData(StreamPackage::SGIndexData* out) override;
    int setFileCallback(FileOutputCallback callback, void* user) override;
    void setStreamCallback(StreamOutputCallback callback, void* user) override;
    // Packages a frame that the frame order hands on.
    int inputNow(const SPFrameInfo& frame, uint32_t delay);

private:
    static void onOutput(StreamPackage::SGOutputInfo* output, void* user);
    int inputAudio(const SPFrameInfo& frame, StreamPackage::SGFrameInfo& record);
    bool realign(int32_t* previous, int32_t sequence);
    CFrameOrder m_order;

    int m_target;
    StreamPackage::StreamPackageHandle m_package = nullptr;
    int32_t m_videoSeq = 0;
    int32_t m_audioSeq = 0;
    uint32_t m_audioCounter = 0;
    StreamOutputCallback m_stream = nullptr;
    void* m_streamUser = nullptr;
    FileOutputCallback m_fileCallback = nullptr;
    void* m_fileUser = nullptr;
    CAacTranscoder m_aac;
    SPFrameInfo m_lastAudio = {};  // format of the audio the encoder holds
    std::unique_ptr<CAudioToG711A> m_alaw;
    bool m_alawReady = false;
    CSCFile m_file;
};

// Where a converter's packager output goes: a file-style callback when set,
// else the converter's file (seek, then write); for stream codes the stream
// callback. A failed or impossible write sets the state 7.
class CConvOutput {
public:
    // Opens the file at path (read and write, created, truncated).
    bool openFile(const char* path) { return m_file.open(path, 3); }
    void closeFile() { m_file.close(); }
    void setFileCallback(FileOutputCallback callback, void* user);
    void setStreamCallback(StreamOutputCallback callback, void* user);
    // stream: the output of a stream code.
    void deliver(const StreamPackage::SGOutputInfo& output, bool stream);
    int state() const { return m_state; }

private:
    CSCFile m_file;
    FileOutputCallback m_fileCallback = nullptr;
    void* m_fileUser = nullptr;
    StreamOutputCallback m_stream = nullptr;
    void* m_streamUser = nullptr;
    int m_state = 0;
};

// A converter whose packager writes a file (or a file-style callback) or,
// for a stream code, hands its bytes to the stream callback.
class CPackagedConv : public IStreamConv {
public:
    ~CPackagedConv() override;
    // The file at path for a file code (-1 when it cannot be opened; null
    // leaves the output to a callback), then the packager. 0 or -1.
    int open(const char* path);
    int getType() const override { return m_target; }
    // What the converter still holds, then the packager's tail, then the
    // file.
    void stop() override;
    int setFileCallback(FileOutputCallback callback, void* user) override;
    void setStreamCallback(StreamOutputCallback callback, void* user) override;

protected:
    CPackagedConv(int target, int packageType, bool streamOutput);
    // Hands on what is held before the tail (nothing by default).
    virtual void finishInput() {}
    int outputState() const { return m_output.state(); }

    int m_target;
    StreamPackage::StreamPackageHandle m_package = nullptr;

private:
    static void onOutput(StreamPackage::SGOutputInfo* output, void* user);
    bool m_streamOutput;
    CConvOutput m_output;
};

// The maker's framed container, KAV: target 11 (file) and 12 (stream). Every
// frame goes as it is, with its time, sequence and private fields.
class CKAVStreamConv : public CPackagedConv {
public:
    explicit CKAVStreamConv(int target);
    int inputFrame(const SPFrameInfo* frame) override;
    // The record's time: the frame's local date and time as seconds since
    // 1970 when it carries one (after 2000-00-00 00:xx:xx), else 0.
    static uint32_t frameTime(const SPFrameInfo& frame);
};

// WAV (target 20): G.711 and PCM audio as 16-bit mono PCM at 8000 Hz;
// video is ignored.
class CWAVStreamConv : public CPackagedConv {
public:
    CWAVStreamConv();
    ~CWAVStreamConv() override;
    int inputFrame(const SPFrameInfo* frame) override;

private:
    std::unique_ptr<AudioToPcm> m_pcm;
    int m_inputRate = 0;
    std::vector<uint8_t> m_work;
};

// RTP (target 2): frames as RTP packets to the stream callback, configured
// by the "package_rtp_*" parameters.
class CRtpStreamConv : public IStreamConv {
public:
    CRtpStreamConv();
    ~CRtpStreamConv() override;
    int inputFrame(const SPFrameInfo* frame) override;
    int getType() const override { return 2; }
    void stop() override {}
    void setStreamCallback(StreamOutputCallback callback, void* user) override;
    // A number parameter; false for a name it does not know.
    bool setParam(const char* name, int64_t value);
    bool getParam(const char* name, int64_t* value);
    // A byte parameter (extension, custom and audio custom data).
    bool setParamData(const char* name, const uint8_t* data, uint32_t length);

private:
    static void onOutput(StreamPackage::SGOutputInfo* output, void* user);
    StreamPackage::StreamPackageHandle m_package = nullptr;
    CConvOutput m_output;
};

// ASF: target 7 (file) and 8 (stream). Pictures go as they come; G.711 and
// PCM sound becomes 16-bit PCM, mono, at 16000 Hz; other sound fails with 2.
class CASFStreamConv : public CPackagedConv {
public:
    explicit CASFStreamConv(int target);
    ~CASFStreamConv() override;
    int inputFrame(const SPFrameInfo* frame) override;

private:
    std::unique_ptr<AudioToPcm> m_pcm;
    int m_inputRate = 0;
    std::vector<uint8_t> m_work;
};

// AVI: target 13 (file) and 14 (stream). Pictures and sound go as they
// come; a packet of several ADTS frames gives one chunk per frame.
class CAVIStreamConv : public CPackagedConv {
public:
    explicit CAVIStreamConv(int target);
    int inputFrame(const SPFrameInfo* frame) override;
    // A stream cannot take the tail's rewritten header: the stream code
    // leaves its packager open.
    void stop() override;
};

// FLV: target 6 (file) and 9 (stream). Video goes as it comes; G.711 and
// PCM sound becomes AAC, AAC passes, other sound fails with 2.
class CFLVStreamConv : public CPackagedConv {
public:
    explicit CFLVStreamConv(int target);
    int inputFrame(const SPFrameInfo* frame) override;
    // Packages a frame that the frame order hands on.
    int inputNow(const SPFrameInfo& frame, uint32_t delay);

private:
    void finishInput() override;
    CFrameOrder m_order;
    CAacTranscoder m_aac;
    SPFrameInfo m_lastAudio = {};  // format of the audio the encoder holds
};

// The converter of a target code; null for codes without one here.
IStreamConv* createConverter(int target);

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
