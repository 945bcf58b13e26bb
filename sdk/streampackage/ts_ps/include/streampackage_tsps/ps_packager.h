// The MPEG-2 program stream packagers (package types 11 PS, 17 KXPS, 18
// RIZORI, 20 RAZA): pack headers, a system header and a stream map before
// video key frames, and PES packets of one video and one audio stream. One
// packager class with a flavour writer per package type.
#ifndef STREAMPACKAGE_TSPS_PS_PACKAGER_H
#define STREAMPACKAGE_TSPS_PS_PACKAGER_H

#include <cstdint>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

// The writer state shared by the flavours; packs one frame at a time into a
// caller's area. Not thread-safe.
class CPSPackaging {
public:
    virtual ~CPSPackaging() = default;

    // Packs the frame into out (capacity bytes): the bytes, or 0 when the
    // frame yields none (refused, before the first key frame, no room).
    uint64_t packFrame(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity);

    // A frame whose encoding has a stream type in this flavour.
    virtual bool isSupported(const SGFrameInfo& frame) const;
    virtual const SGEncodeTypeInfo* encodeTypes(int kind, uint32_t* count) const = 0;
    virtual const SGEncodeTypeInfo* supportedEncodeTypes(int kind, uint32_t* count) const = 0;

    uint32_t scr() const { return m_scr; }
    uint32_t videoPts() const { return m_videoPts; }
    uint32_t videoDts() const { return m_videoDts; }
    uint32_t audioPts() const { return m_audioPts; }

protected:
    // A running write position inside the caller's area.
    struct Cursor {
        uint8_t* p;
        uint8_t* end;
        bool put(const void* data, uint64_t n);
        uint64_t room() const { return static_cast<uint64_t>(end - p); }
    };

    // Stream types of an encode type for this flavour; 0 for none.
    virtual uint8_t videoType(int32_t encodeType) const = 0;
    virtual uint8_t audioType(int32_t encodeType) const = 0;
    // Flavour hooks around the frame (KXPS keeps its descriptor values).
    virtual void noteVideo(const SGFrameInfo&) {}
    virtual void noteAudio(const SGFrameInfo&) {}

    virtual bool videoPath(const SGFrameInfo& frame, Cursor& out);
    virtual bool audioPath(const SGFrameInfo& frame, Cursor& out);

    virtual bool writePackHeader(Cursor& out, uint32_t scr) const;
    bool writeSystemHeader(Cursor& out) const;
    // The stream map; nothing when neither stream type is set.
    virtual bool writeStreamMap(Cursor& out);
    // Descriptors of a map entry (KXPS); none in the base.
    virtual uint32_t entryDescriptor(bool video, const uint8_t** data) const;
    // The map version byte after the length, and the count it wraps at.
    virtual uint8_t versionByte() const;
    virtual uint32_t versionModulo() const { return 32; }
    // Steps the version when the stream types changed since the last map.
    void stepMapVersion(uint32_t modulo);

    // Video PES packets of a frame (cut at start codes for H.264 and H.265).
    virtual bool writeVideoPes(const SGFrameInfo& frame, Cursor& out);
    virtual bool writeAudioPes(const SGFrameInfo& frame, Cursor& out);
    // A video frame at m_scr: pack header, with system header and map before
    // a key frame, then its PES packets; false for an unknown frame type.
    bool writeVideoPack(const SGFrameInfo& frame, Cursor& out);

    static bool isKeySubtype(int32_t subtype);
    static bool isNalCoded(int32_t encodeType);

    uint32_t m_scr = 0;
    uint32_t m_videoPts = 0;
    uint32_t m_videoDts = 0;
    uint32_t m_videoShowDelay = 0;  // PTS minus DTS of the current picture (std flavour)
    uint32_t m_audioPts = 0;
    uint32_t m_lastVideoTs = 0;
    uint32_t m_lastAudioTs = 0;
    int32_t m_frameRate = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint8_t m_videoType = 0;
    uint8_t m_audioType = 0;
    uint8_t m_mapVideoType = 0;
    uint8_t m_mapAudioType = 0;
    uint32_t m_mapVersion = 0;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    uint32_t m_audioDuration = 0;  // 90 kHz
    bool m_keySeen = false;
    uint64_t m_lastTime = 0;  // ms
    uint64_t m_lastSeq = 0;
    int m_realign = 0;  // 0 idle, 1 requested, 2 armed
};

// Type 11: the standard flavour.
class CStdsPsPacket : public CPSPackaging {
public:
    const SGEncodeTypeInfo* encodeTypes(int kind, uint32_t* count) const override;
    const SGEncodeTypeInfo* supportedEncodeTypes(int kind, uint32_t* count) const override;

protected:
    uint8_t videoType(int32_t encodeType) const override;
    uint8_t audioType(int32_t encodeType) const override;
    uint8_t versionByte() const override;
    uint32_t versionModulo() const override { return 4; }
};

// Type 17: every map entry carries a 20-byte "KXES" descriptor.
class CKxPsPacket : public CStdsPsPacket {
public:
    CKxPsPacket();
    const SGEncodeTypeInfo* encodeTypes(int kind, uint32_t* count) const override;
    const SGEncodeTypeInfo* supportedEncodeTypes(int kind, uint32_t* count) const override;

protected:
    uint8_t videoType(int32_t encodeType) const override;
    void noteVideo(const SGFrameInfo& frame) override;
    void noteAudio(const SGFrameInfo& frame) override;
    uint32_t entryDescriptor(bool video, const uint8_t** data) const override;

private:
    int64_t m_start;      // seconds since 1970 at construction
    int64_t m_videoClock; // the clock of the last video frame
    uint8_t m_videoDescriptor[20] = {};
    uint8_t m_audioDescriptor[20] = {};
};

// Type 18: GB-style audio types, audio at 8000 Hz only.
class CRizoRiPacket : public CPSPackaging {
public:
    bool isSupported(const SGFrameInfo& frame) const override;
    const SGEncodeTypeInfo* encodeTypes(int kind, uint32_t* count) const override;
    const SGEncodeTypeInfo* supportedEncodeTypes(int kind, uint32_t* count) const override;

protected:
    uint8_t videoType(int32_t encodeType) const override;
    uint8_t audioType(int32_t encodeType) const override;
};

// Type 20: clocks in fixed steps, 16-byte pack headers, PES packets padded
// to multiples of 4 bytes and a fixed 36-byte stream map.
class CGDPsPacket : public CPSPackaging {
public:
    const SGEncodeTypeInfo* encodeTypes(int kind, uint32_t* count) const override;
    const SGEncodeTypeInfo* supportedEncodeTypes(int kind, uint32_t* count) const override;

protected:
    uint8_t videoType(int32_t encodeType) const override;
    uint8_t audioType(int32_t encodeType) const override;
    bool videoPath(const SGFrameInfo& frame, Cursor& out) override;
    bool audioPath(const SGFrameInfo& frame, Cursor& out) override;
    bool writePackHeader(Cursor& out, uint32_t scr) const override;
    bool writeStreamMap(Cursor& out) override;
    bool writeVideoPes(const SGFrameInfo& frame, Cursor& out) override;
    bool writeAudioPes(const SGFrameInfo& frame, Cursor& out) override;
};

class CPsPacket : public CPackage {
public:
    enum { WORK_BUFFER_SIZE = 0x300000 };

    // The flavour comes from the package type; another type makes none and
    // every frame is refused.
    CPsPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CPsPacket() override;

    int open() override;
    int close() override;
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    int inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    const CPSPackaging* writer() const { return m_writer; }

private:
    int pack(const SGFrameInfo* frame, uint8_t* out, uint64_t capacity);

    CPSPackaging* m_writer = nullptr;
    uint8_t* m_buffer = nullptr;
};

// Registers the TS and PS packagers' creators with the package registry.
// Idempotent; any thread.
void registerTsPsPackagers();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
