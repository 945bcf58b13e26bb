// The in-memory movie box tree of the MP4 packager: one object per box, each
// knowing its payload length, recomputing its size from its children and
// serialising itself into a caller's buffer. Tracks are configured once from
// a setup record and then grow by one sample record per frame; the tables
// stay in memory until the tail. All integers are big-endian.
#ifndef STREAMPACKAGE_MP4_SRC_MP4_BOXES_H
#define STREAMPACKAGE_MP4_SRC_MP4_BOXES_H

#include <cstdint>
#include <memory>
#include <vector>

namespace Korvex {
namespace StreamPackage {

// Writer variants.
enum { MP4_VARIANT_MP4 = 0, MP4_VARIANT_MOV = 1, MP4_VARIANT_MP464 = 2, MP4_VARIANT_MOV64 = 3, MP4_VARIANT_NOSEEK = 4, MP4_VARIANT_FRAG = 5 };
// Track kinds.
enum { MP4_TRACK_VIDEO = 1, MP4_TRACK_AUDIO = 2, MP4_TRACK_DATA = 3 };

inline bool mp4IsMov(int variant)
{
    return variant == MP4_VARIANT_MOV || variant == MP4_VARIANT_MOV64;
}
inline bool mp4Is64(int variant)
{
    return variant == MP4_VARIANT_MP464 || variant == MP4_VARIANT_MOV64;
}

struct Mp4VideoSetup {
    const uint8_t* data;  // the first key frame, start-code form
    uint32_t length;
    int32_t width;
    int32_t height;
    int32_t frameRate;  // never 0
    int32_t encodeType;
};

struct Mp4AudioSetup {
    int32_t encodeType;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t sampleRate;
};

// The audio track may move data on and shorten length (ADTS removal); the
// caller writes what the record holds afterwards.
struct Mp4Sample {
    const uint8_t* data;
    uint32_t length;
    int32_t subType;
    int32_t frameRate;  // video; 0 = unchanged
    uint64_t position;  // file position of the payload
    uint32_t timeStamp;  // video: presentation time in ms (0 with every other 0: none)
};

// Box type indexes.
enum {
    BOX_FREE = 0, BOX_FTYP = 1, BOX_MDAT = 2, BOX_MOOV = 3, BOX_FREE2 = 4, BOX_SKIP = 5, BOX_MVHD = 6, BOX_TRAK = 7,
    BOX_TKHD = 8, BOX_MDIA = 9, BOX_MDHD = 10, BOX_HDLR = 11, BOX_MINF = 12, BOX_VMHD = 13, BOX_SMHD = 14,
    BOX_DINF = 15, BOX_STBL = 16, BOX_STSD = 17, BOX_STTS = 18, BOX_STSZ = 19, BOX_STSC = 20, BOX_STSS = 21,
    BOX_STCO = 22, BOX_DREF = 23, BOX_URL = 24, BOX_URN = 25, BOX_AVC1 = 26, BOX_AVCC = 27, BOX_MP4V = 28,
    BOX_MP4A = 29, BOX_ESDS = 30, BOX_KXAV = 31, BOX_JPEG = 32, BOX_WAVE = 33, BOX_FRMA = 34, BOX_CO64 = 35,
    BOX_HEV1 = 36, BOX_HVCC = 37, BOX_EMPTY = 38, BOX_CTTS = 39
};

class CBox {
public:
    CBox(int typeIndex, int variant) : m_type(typeIndex), m_variant(variant) {}
    virtual ~CBox() = default;
    CBox(const CBox&) = delete;
    CBox& operator=(const CBox&) = delete;

    // kind 1 video, 2 audio, 3 data; record by kind. Default: recompute.
    virtual void Setup(int kind, const void* record);
    virtual void AddSample(int kind, Mp4Sample* record);
    // Payload from the fields and the children; size := payload + 8.
    virtual void Update();
    // Header then payload; the bytes written, 0 for a null buffer.
    uint32_t Write(uint8_t* buffer);
    virtual uint64_t GetSize() const { return m_size; }
    virtual uint32_t WriteHeader(uint8_t* buffer);
    virtual uint32_t WriteData(uint8_t* buffer);

    uint32_t payloadLength() const { return m_payload; }

protected:
    // The box's own fields, written before its children.
    virtual uint32_t fieldsLength() const { return 0; }
    virtual uint32_t writeFields(uint8_t*) const { return 0; }
    // The children that exist, in write order.
    virtual void children(std::vector<CBox*>&) const {}
    const char* className() const;

    uint32_t m_payload = 0;
    bool m_configured = false;
    uint32_t m_size = 8;
    int m_type;
    int m_variant;
};

class CBox_ftyp : public CBox {
public:
    explicit CBox_ftyp(int variant);

protected:
    uint32_t fieldsLength() const override;
    uint32_t writeFields(uint8_t* p) const override;
};

// The reserve: a payload of zero bytes whose length the packager sets.
class CBox_free : public CBox {
public:
    explicit CBox_free(int variant) : CBox(BOX_FREE, variant) { Update(); }
    void setPayloadLength(uint32_t length)
    {
        m_reserve = length;
        Update();
    }

protected:
    uint32_t fieldsLength() const override { return m_reserve; }
    uint32_t writeFields(uint8_t* p) const override;

private:
    uint32_t m_reserve = 0;
};

// The media data header; the packager writes the payloads.
class CBox_mdat : public CBox {
public:
    explicit CBox_mdat(int variant) : CBox(BOX_MDAT, variant) {}
    void addLength(uint32_t length);
    // The header's length (8, or 16 in the 64-bit variants).
    uint64_t GetSize() const override { return mp4Is64(m_variant) ? 16 : 8; }
    uint32_t WriteHeader(uint8_t* buffer) override;
    uint32_t WriteData(uint8_t*) override { return 0; }
    void Update() override {}
    uint64_t total() const { return m_total; }

private:
    uint64_t m_total = 0;  // payload bytes added
    uint32_t m_last = 0;   // the last payload (one box per frame)
};

class CBox_trak;
class CBox_mvhd;

class CBox_moov : public CBox {
public:
    explicit CBox_moov(int variant);
    ~CBox_moov() override;
    void Setup(int kind, const void* record) override;
    void AddSample(int kind, Mp4Sample* record) override;
    void Update() override;
    uint32_t WriteData(uint8_t* buffer) override;

    // The track of a kind; null when not set up.
    const CBox_trak* track(int kind) const;

protected:
    void children(std::vector<CBox*>& out) const override;

private:
    std::unique_ptr<CBox_mvhd> m_mvhd;
    std::unique_ptr<CBox_trak> m_tracks[3];
    uint32_t m_trackCount = 0;
    uint32_t m_movieDuration = 0;
};

// HEVC values of the configuration record read from the SPS.
struct HevcSpsInfo {
    uint8_t profileByte = 0;  // profile space, tier, profile
    uint32_t compatibility = 0;
    uint64_t constraints = 0;  // 48 bits
    uint8_t level = 0;
    uint32_t chromaFormat = 1;
    uint32_t lumaBitDepthMinus8 = 0;
    uint32_t chromaBitDepthMinus8 = 0;
};

// Reads the values above from an SPS unit (NAL header included, emulation
// prevention in place; at most its first 256 bytes are used). False, with
// info untouched, when the unit is no SPS, ends too early or holds a value
// no SPS may hold.
bool readHevcSps(const uint8_t* unit, uint32_t length, HevcSpsInfo* info);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
