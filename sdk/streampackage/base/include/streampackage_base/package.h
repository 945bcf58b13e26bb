// The base of every container writer. A packager is fed one frame at a time
// and hands each piece of output to the output function of its callbacks.
// Not thread-safe: its owner serialises every call, and the output function
// (which runs inside the call that produced the bytes, on the caller's
// thread) must not call back into the same packager.
#ifndef STREAMPACKAGE_BASE_PACKAGE_H
#define STREAMPACKAGE_BASE_PACKAGE_H

#include <cstdint>

#include "memory/packet.h"
#include "streampackage_base/package_records.h"

namespace Korvex {
namespace StreamPackage {

class CPackage {
public:
    // A null callbacks record, or a null field in it, keeps the default.
    CPackage(int packageType, const SGPackageCallbacks* callbacks);
    virtual ~CPackage();
    CPackage(const CPackage&) = delete;
    CPackage& operator=(const CPackage&) = delete;

    // Replaces the output function and its user data (null output: drop the
    // bytes). 0.
    virtual int setCallback(SGOutputFunction output, void* user);
    // Prepares the packager's objects; 0 on success.
    virtual int open() = 0;
    virtual int close() = 0;
    // Emits what the format puts before the first frame (nothing for formats
    // without a header); info may be null; packet, when given, receives the
    // bytes.
    virtual int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) = 0;
    // Packages one frame into the packet's buffer (bounded by its size) and
    // still reports the bytes through the output function. The base does
    // nothing: 0.
    virtual int inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet);
    // Packages one frame: 0, 3 for a missing record, payload or buffer, 5
    // when the frame is refused or packaging fails.
    virtual int inputFrame(const SGFrameInfo* frame, void* unused) = 0;
    // Emits what the format puts after the last frame.
    virtual int writeTail(void* first, void* second) = 0;
    // Base: 0 and nothing done.
    virtual int setParamData(const uint8_t* data, uint32_t length);
    virtual int getParamData(const uint8_t** data, uint32_t* length);
    // Fills data, length, seek type and position of out; the length (> 0)
    // when there is index data. Base: 0.
    virtual int getIndexData(SGIndexData* out);
    virtual int setEncryptKey(int kind, const uint8_t* key, uint32_t length);
    virtual bool isSupported(const SGFrameInfo* frame) = 0;
    // kind 0 video, 1 audio: a constant list and its count; 3 for another
    // kind or a null out pointer. Internal numbering.
    virtual int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) = 0;
    // The same lists in the public numbering.
    virtual int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) = 0;

    int packageType() const { return m_packageType; }
    // Bytes emitted so far at the running position.
    uint64_t outputTotal() const { return m_outputTotal; }

    // Answers a list query from a packager's two constant lists.
    static int pickEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count,
                               const SGEncodeTypeInfo* video, uint32_t videoCount,
                               const SGEncodeTypeInfo* audio, uint32_t audioCount);

protected:
    // Work buffers through the allocate and free functions; null when the
    // allocation fails.
    void* allocate(uint32_t size);
    void release(void* pointer, uint32_t size);

    // Emits bytes at the running position and advances it by the length the
    // output function leaves; returns that length.
    uint32_t outputBytes(const uint8_t* data, uint32_t length);
    // Emits bytes that belong at an earlier absolute position (a rewritten
    // header or index); the running position stays.
    uint32_t outputBytesAt(const uint8_t* data, uint32_t length, uint64_t position);
    // Emits bytes to be appended at the current end (position fields 0) and
    // advances the running position.
    uint32_t outputBytesAppend(const uint8_t* data, uint32_t length);

private:
    uint32_t emit(const uint8_t* data, uint32_t length, uint32_t kind, uint64_t position);

    int m_packageType;
    void* m_user;
    SGAllocFunction m_allocate;
    SGFreeFunction m_release;
    SGOutputFunction m_output;
    uint64_t m_outputTotal = 0;
};

// The RTP packager's whole-record parameter access, used by the handle
// interface.
class IRtpPackageParams {
public:
    // Copies every field in (data behind pointers included).
    virtual void setRtpParam(const RtpPackageParam& param) = 0;
    // Fills every field with the current values (0 for an unset maximum
    // packet length); pointers point into the packager's own copies. param
    // holds the caller's values on entry (the custom data is read back only
    // when the caller's custom data pointer is set).
    virtual void getRtpParam(RtpPackageParam& param) = 0;

protected:
    ~IRtpPackageParams() = default;
};

// The packager classes that the package type numbers select.
enum PackagerClass {
    PACKAGER_NONE = 0,
    PACKAGER_MP4,
    PACKAGER_ASF,
    PACKAGER_AVI,
    PACKAGER_KAV,
    PACKAGER_FLV,
    PACKAGER_RTP,
    PACKAGER_TS,
    PACKAGER_PS,  // standard, KXPS, RIZORI and RAZA flavours by package type
    PACKAGER_MKV,
    PACKAGER_WAV,
    PACKAGER_CLASS_COUNT
};

// Makes a packager for a package type number; null when it cannot. Must not
// throw.
typedef CPackage* (*PackageCreator)(int packageType, const SGPackageCallbacks* callbacks);

// The class a package type number selects; PACKAGER_NONE for 3GP (made only
// by the file facade) and numbers outside 0..20.
PackagerClass packagerClassOf(int packageType);

// Each packager library registers its creator once (the package components'
// init does it for all of them); a null creator removes it. False for
// PACKAGER_NONE or a class outside the table. Any thread.
bool setPackageCreator(PackagerClass packagerClass, PackageCreator creator);

// A new packager for the type number, built by the creator of its class;
// null for a type without a packager or a class without a creator.
CPackage* createPackage(int packageType, const SGPackageCallbacks* callbacks);
// The same for a class given directly (the file facade makes 3GP with the
// MP4 class).
CPackage* createPackageOfClass(PackagerClass packagerClass, int packageType, const SGPackageCallbacks* callbacks);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
