// MPEG-2 systems readers (ISO/IEC 13818-1): PES packet helpers, the program
// stream parser with its video frame cutter, the transport stream parser with
// one channel per elementary stream, and the demultiplexer of the "IMKH"
// program-stream flavour. All of them read only the bytes they are given and
// run on the caller's thread, one thread at a time per object.
#ifndef STREAMPARSER_MPEG2_STREAM_H
#define STREAMPARSER_MPEG2_STREAM_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/frame_info.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

// ---- PES packets ----

// Where a PES packet's payload lies, and the frame flags some devices put in
// the last byte of the PES header.
struct SPPesPayload {
    const uint8_t* payload;
    int32_t length;
    // 0 without flags; else 0x80 | (last header byte & 3): bit 1 clear starts
    // a frame, bit 0 set says more pieces of the frame follow.
    uint8_t frameFlags;
    uint8_t priority;  // PES_priority
    uint8_t reserved[2];
};

class CPESParser {
public:
    // The 33-bit PTS of the packet at p (available bytes from its start
    // code); false without one or when the header is short.
    static bool GetPTS(const uint8_t* p, int32_t available, uint64_t* pts);
    // Bytes the packet occupies (cut at the next start code when its length
    // field runs past the data), or 4 when it has no payload to give.
    static int32_t GetPayloadWithParse(const uint8_t* p, int32_t available, SPPesPayload* out);
};

// Ids are whole start-code values (0x1E0 is video stream 0xE0).
inline bool IsAudioStreamId(uint32_t id) { return id >= 0x1C0 && id < 0x1E0; }
inline bool IsVideoStreamId(uint32_t id) { return id >= 0x1E0 && id < 0x1F0; }
inline bool IsPESStreamId(uint32_t id) { return id >= 0x1BC && id < 0x200; }
inline bool IsPrivateStream1(uint32_t id) { return id == 0x1BD; }
// PES_packet_length + 6 when the whole packet is present, else 4.
int32_t SkipPESPacket(const uint8_t* p, int32_t available);
// First start code at or after from whose id passes IsPESStreamId, or
// available when there is none.
int32_t FindNextStartCode(const uint8_t* p, int32_t available, int32_t from);

// Start-code scan over an elementary stream: 0 MPEG-4 visual, 3 MPEG-2
// video, 1 H.264, 2 H.265, -1 none found (or fewer than 4 bytes).
int DetectVideoEncodeType(const uint8_t* data, int32_t length);

// ---- Video frame cutter ----

// One piece of an elementary stream: the payload of one PES packet.
struct CutPacket {
    const uint8_t* data;
    uint32_t length;
    uint8_t frameFlags;  // as SPPesPayload::frameFlags
    uint8_t unused1;
    uint8_t noAnalysis;  // non-zero: the ES parser does not analyse the frame
    uint8_t unused2;
};

// Turns elementary-stream pieces into whole pictures: recognises the coding
// from start codes when the owner does not give it, cuts at picture starts
// (also inside a piece), joins two field pictures, and delivers each picture
// (frame type 1, stream type 11) to the callback. Codings above 36 are cut by
// the pieces' frame flags only.
class CCutFrames {
public:
    CCutFrames();
    ~CCutFrames();
    CCutFrames(const CCutFrames&) = delete;
    CCutFrames& operator=(const CCutFrames&) = delete;

    void SetCallback(IFrameCallBack* callback) { m_callback = callback; }
    // Taken only while no ES parser exists.
    void SetEncodeType(int type);
    // 0, or 13 when a buffer cannot grow or no parser exists for the coding.
    int InputData(const CutPacket& piece);
    // The same for a PES payload record.
    int InputPayload(const SPPesPayload& payload);
    // End of a run: the buffered picture is delivered when it holds one; the
    // buffer empties in any case.
    void Flush();
    // Delivers whatever the buffer holds as one frame. 0.
    int DeliverNow();
    int GetEncodeType() const;
    // Recognition over one piece; true once the coding is known (the bytes
    // to keep are then in the frame buffer).
    bool DetectEncodeType(const uint8_t* data, int32_t length);

    // Presentation time of the picture being delivered, when its first piece
    // carried one (the owner sets it before each piece).
    void SetPiecePts(bool has, uint64_t pts);
    bool DeliveringPts(uint64_t* pts) const;

private:
    // startsNew: the piece begins with a unit that starts a picture.
    int InputOne(const CutPacket& piece, bool startsNew, uint64_t position);
    // The queued time stamp for a picture that starts at stream position.
    void TakePts(uint64_t position);
    int CutAndInput(const CutPacket& piece);
    void TakeCarry();
    int ScanStartCodes(const uint8_t* data, int32_t length, uint8_t bits[3]) const;
    bool CreateParser(int type);
    bool HasPicture(const uint8_t* data, int32_t length);
    void Analyse(SPFrameInfo* info, bool analyse);
    void Deliver(SPFrameInfo* info);
    void StartBuffer();
    // Where in data a new picture begins after picture data (0 when none);
    // sawPicture carries over from the pieces before.
    int32_t NextPictureStart(const uint8_t* data, int32_t length, bool* sawPicture) const;

    std::unique_ptr<CESParser> m_parser;
    int m_encodeType = 0;
    IFrameCallBack* m_callback = nullptr;
    CSPDynamicBuffer m_frame;
    CSPDynamicBuffer m_detect;
    uint32_t m_fields = 0;
    bool m_fieldCoding = false;  // H.264 may code fields (frame_mbs_only_flag 0)
    uint8_t m_savedBits[3] = {0, 0, 0};
    bool m_pictureStarted = false;
    int32_t m_checked = 0;  // frame buffer bytes already searched for a picture
    bool m_sawPicture = false;  // picture data since the last picture start
    // Bytes at a piece's end that may begin a start code, joined to the next.
    uint8_t m_carry[8] = {0};
    int32_t m_carryLength = 0;
    std::vector<uint8_t> m_join;
    static constexpr size_t kMaxQueuedPts = 64;
    uint64_t m_fed = 0;  // bytes of elementary stream given so far
    std::deque<std::pair<uint64_t, uint64_t>> m_ptsQueue;  // stream position, PTS
    bool m_bufferHasPts = false;
    uint64_t m_bufferPts = 0;
    bool m_deliverHasPts = false;
    uint64_t m_deliverPts = 0;
};

// ---- Program stream ----

class CPSStream : public CStreamParseBase, public IFrameCallBack {
public:
    CPSStream();
    ~CPSStream() override;

    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return m_streamType; }
    // "auto_detect_video_encode_type" and "drop_frames_before_i" (true);
    // "drop_frames_before_ps_map" is stored and answers false.
    bool SetParam(const char* name, int64_t value) override;
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t window) override { return window == 0x000001BA; }
    void CallBackFrame(SPFrameInfo* info) override;
    void OnParseBegin() override { m_copies.FreeAll(); }
    int OnFrame(SPFrameInfo* info) override;

    // Channels, bits per sample, sample rate and bit rate of a 40-byte
    // "IMKH" media header.
    void SetZEVMediaInfo(const uint8_t* header);

    // Pack bytes after the pack header; used by BuildFrame and tests.
    static int32_t TrySkipPSHeader(const uint8_t* data, int32_t available);
    static int32_t TrySkipPESOrSystemHeader(const uint8_t* p, int32_t available, bool trustLength);

private:
    struct KXAudio {
        int32_t encodeType;
        int32_t sampleRate;
        int32_t bitsPerSample;
        int32_t channels;
    };
    struct ZEVVideo {
        int32_t width;
        int32_t height;
        bool interlaced;
        uint32_t interval;
    };
    struct ZEVAudio {
        uint32_t sampleRate;
        uint32_t bitRate;
    };
    struct ZEVMedia {
        int32_t channels;
        int32_t bitsPerSample;
        uint32_t sampleRate;
        uint32_t bitRate;
    };

    // Length of the pack at data (its start code first), 0 when its end is
    // not in the data yet; the walk starts at from (0: after the pack
    // header), and *resume tells where an unfinished walk may go on.
    int32_t PackLength(const uint8_t* data, int32_t available, int32_t from, int32_t* resume) const;
    void ParsePack(const uint8_t* pack, int32_t length);
    int32_t ParsePSMapTable(const uint8_t* p, int32_t len);
    void ParseDescriptors(const uint8_t* data, int32_t len, uint32_t streamId);
    bool IsAudioStream(uint32_t id);
    bool IsVideoStream(uint32_t id);
    int32_t ParseVideoPES(const uint8_t* p, int32_t len);
    void OnVideoFrame(SPFrameInfo* info);
    // The frame of the PES packet at p: type, time and payload filled in;
    // false when there is none to deliver. *consumed: the bytes it takes.
    bool StartPesFrame(const uint8_t* p, int32_t len, uint32_t frameType, SPFrameInfo* info, int32_t* consumed);
    int32_t BuildAndCallBackAudioFrame(const uint8_t* p, int32_t len);
    int32_t BuildAndCallBackDataFrame(const uint8_t* p, int32_t len);
    void FillTime(SPFrameInfo* info) const;
    bool Dropping() const { return m_dropBeforeI && !m_iFrameSeen; }

    int m_streamType = SP_STREAM_PS;
    int32_t m_packResume = 0;
    bool m_autoDetect = false;
    bool m_dropBeforeMap = false;
    bool m_dropBeforeI = false;
    bool m_iFrameSeen = false;
    uint64_t m_previousPts = 0;
    uint64_t m_currentPts = 0;
    std::unique_ptr<KXAudio> m_kxAudio;
    std::unique_ptr<ZEVVideo> m_zevVideo;
    std::unique_ptr<ZEVAudio> m_zevAudio;
    std::unique_ptr<ZEVMedia> m_zevMedia;
    int32_t m_date[7] = {0, 0, 0, 0, 0, 0, 0};
    SPFrameInfo m_iTemplate;
    int32_t m_videoSeq = 1;
    int32_t m_audioSeq = 1;
    int32_t m_dataSeq = 1;
    int32_t m_ptsRate = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_videoEncodeType = 0;
    CCutFrames m_cutter;
    CSPBufferList m_copies;
    std::map<uint32_t, uint8_t> m_streamMap;
    int32_t m_privateSubtype = 1;
    IFrameCallBack* m_output = nullptr;
};

// The elementary-stream bytes of program-stream data: the payloads of the
// PES packets 0xBD, 0xBF, 0xC0 and 0xE0 appended to out in order; system
// headers, maps and padding are passed over by their lengths. -1 for null
// data or fewer than 7 bytes, else 0.
int ExtractPSPayload(const uint8_t* data, int32_t length, CSPDynamicBuffer* out);

// ---- Transport stream ----

// One elementary stream of a TS program: joins the payloads of each PES
// packet of its PID into a frame and delivers it when the next PES starts.
class CTsChnStream : public CFrameHelper {
public:
    CTsChnStream(int programNumber, uint16_t pid, int channel);
    ~CTsChnStream() override;
    CTsChnStream(const CTsChnStream&) = delete;
    CTsChnStream& operator=(const CTsChnStream&) = delete;

    void SetStreamInfo(int frameType, int encodeType, IFrameCallBack* callback);
    void Init(int frameType, int encodeType, IFrameCallBack* callback) { SetStreamInfo(frameType, encodeType, callback); }
    void Update(int frameType, int encodeType);
    // 0; 6 for a null packet, a length other than 188 or another PID; 13 when
    // the payload could not be kept.
    int InputPacket(uint16_t pid, const uint8_t* packet, int32_t length);
    // Delivers what the buffer holds as one more frame. 0.
    int Flush();

    int FrameType() const { return m_frameType; }
    int EncodeType() const { return m_encodeType; }
    bool ContinuityError() const { return m_continuityError; }
    int MeasuredRate() const { return m_rate; }
    int32_t PendingBytes() const { return m_buffer.Length(); }

private:
    struct PesInfo {
        uint32_t startCode = 0;
        int32_t totalLength = 0;
        int32_t payloadLength = 0;
        int32_t headerLength = 0;
        uint64_t pts = 0;  // 33 bits
    };
    void CreateParser();
    void BuildFrame(int rate, uint32_t timeStamp, bool flushing);
    void ClearBuffer();

    uint16_t m_pid;
    int m_program;
    int m_channel;
    int m_frameType = 0;
    int m_encodeType = 0;
    std::unique_ptr<CESParser> m_parser;
    IFrameCallBack* m_callback = nullptr;
    bool m_started = false;
    bool m_continuityError = false;
    int m_nextCounter = 0;
    int m_rate = 0;
    PesInfo m_current;
    PesInfo m_next;
    int32_t m_frameCount = 0;
    CSPDynamicBuffer m_buffer;
    bool m_hasPicture = false;  // the buffer holds a picture (video with a parser)
    int32_t m_checked = 0;      // buffer bytes already searched for one
};

class CTSStream : public CStreamParseBase, public IFrameCallBack {
public:
    CTSStream();
    ~CTSStream() override;

    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return SP_STREAM_TS; }
    // Completes the last packet and flushes every channel, in PID order.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData*, int32_t, SPFrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t window) override { return (window >> 24) == 0x47; }
    void CallBackFrame(SPFrameInfo* info) override;
    void OnParseBegin() override { m_copies.FreeAll(); }
    int OnFrame(SPFrameInfo* info) override;

    size_t ChannelCount() const { return m_channels.size(); }
    const CTsChnStream* Channel(uint16_t pid) const;
    // Frame type (1 video, 2 audio) and encode type of a PMT stream_type;
    // false (6) for types that carry no frames here.
    static bool GetEncodeType(int streamType, int* frameType, int* encodeType);

private:
    struct Program {
        uint16_t pmtPid = 0;
        uint16_t number = 0;
        int32_t videoCount = 0;
        int32_t audioCount = 0;
    };
    int DispatchPacket(const uint8_t* packet);
    int ParsePAT(const uint8_t* packet);
    int ParsePMT(uint16_t pid, const uint8_t* packet);
    int AddStream(int program, uint16_t pid, int frameType, int encodeType, int index);
    void ClearStreamMap();

    bool m_patSeen = false;
    std::map<uint16_t, uint16_t> m_pmtPids;
    std::map<uint16_t, Program> m_programs;
    std::map<uint16_t, std::unique_ptr<CTsChnStream>> m_channels;
    CSPBufferList m_copies;
    // Per PID: last continuity counter (-1 none), what its packets are, and
    // its channel.
    enum { kPidNone = 0, kPidPmt = 1, kPidChannel = 2 };
    int8_t m_continuity[8192];
    uint8_t m_pidKind[8192];
    CTsChnStream* m_channelByPid[8192] = {};
    uint16_t m_lastPid = 0;
    IFrameCallBack* m_output = nullptr;
};

// ---- "IMKH" program-stream demultiplexer ----

// Receives each demultiplexed frame; the record and its bytes are valid
// during the call only.
class IPSDemuxOwner {
public:
    virtual ~IPSDemuxOwner() = default;
    virtual int OnDemuxFrame(SPFrameInfo* info) = 0;
};

class CMPEG2PSDemux {
public:
    enum {
        kErrUnknownKind = static_cast<int>(0x80000001),
        kErrArgument = static_cast<int>(0x80000003),
        kErrNoSubFrame = static_cast<int>(0x80000004),
        kErrNoRoom = static_cast<int>(0x80000005),
    };
    static constexpr int32_t kInputSize = 0xA00000;
    static constexpr int32_t kFrameSize = 0x200000;

    CMPEG2PSDemux();
    virtual ~CMPEG2PSDemux();
    CMPEG2PSDemux(const CMPEG2PSDemux&) = delete;
    CMPEG2PSDemux& operator=(const CMPEG2PSDemux&) = delete;

    // 0, or kErrNoRoom when the buffers cannot be made (input is then
    // refused).
    int Init();
    int SetOwner(IPSDemuxOwner* owner);
    int SetStreamHeader(const uint8_t* header40);
    // Appends and demultiplexes; mode 1 means the input is one whole PS
    // frame. 0 or an error above.
    int InputData(int mode, const uint8_t* data, int32_t length);

    struct DateTime {
        int32_t year, month, day, hour, minute, second, millisecond;
    };
    // Advances a clock by a 45 kHz tick difference.
    static void AdvanceClock(DateTime* clock, uint32_t ticks45k);

private:
    struct PacketInfo;

public:
    // What a whole unit (mode 1) leaves for the next: the stream map's
    // knowledge, the clock, the sub-frame count. A unit demultiplexed again
    // after RestoreUnitState of the state saved before it gives the same
    // frames, bytes and cuts.
    struct UnitState;
    UnitState SaveUnitState() const;
    void RestoreUnitState(const UnitState& state);

private:
    struct PacketInfo {
        int32_t kind = -1;
        uint32_t scr = 0;
        uint32_t frameNumber = 0;
        uint32_t scrambling = 0;
        uint32_t timeStamp = 0;
        bool mapSeen = false;
        int32_t videoType = 0;
        int32_t audioType = 0;
        int32_t privateType = 0;
        uint32_t present = 0;
        DateTime clock = {0, 0, 0, 0, 0, 0, 0};
        int32_t width = 0;
        int32_t height = 0;
        int32_t interlace = 0;
        int32_t subFrames = 0;
        uint32_t interval = 0;
        uint32_t sampleRate = 0;
        uint32_t bitRate = 0;
    };

public:
    struct UnitState {
        PacketInfo current;
        int32_t subFrameCounter = 0;
        uint32_t lastTimeStamp = 0;
        int32_t videoEncodeType = 0;
    };

private:
    enum ParseResult { kNeedMore = -1, kNoStartCode = -2, kBad = -3 };
    int32_t ParsePacket(const uint8_t* p, int32_t available);
    int32_t ParseMap(const uint8_t* p, int32_t available);
    bool ParseDescriptorList(const uint8_t* p, int32_t length);
    int32_t ParsePES(const uint8_t* p, int32_t available);
    void Resync();
    void AdvanceFor(PacketInfo* info);
    int Emit(const PacketInfo& info);

    IPSDemuxOwner* m_owner = nullptr;
    std::unique_ptr<CESParser> m_parser;
    SPFrameInfo m_output;
    int32_t m_videoEncodeType = 0;
    std::unique_ptr<uint8_t[]> m_input;
    int32_t m_readPos = 0;
    int32_t m_fill = 0;
    std::unique_ptr<uint8_t[]> m_frame;
    int32_t m_frameFill = 0;
    PacketInfo m_current;
    PacketInfo m_pending;
    bool m_framePending = false;
    int32_t m_subFrameCounter = 0;
    uint32_t m_lastTimeStamp = 0;
    uint8_t m_header[40] = {0};
    int m_mode = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
