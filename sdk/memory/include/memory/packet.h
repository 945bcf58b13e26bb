#ifndef MEMORY_PACKET_H
#define MEMORY_PACKET_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Memory {

// The shared body of packets. Data area, extra area and this record come
// from one block of the packet storage, so a body costs one allocation.
class PacketInternal {
public:
    // Largest extra area a body can carry.
    enum { kMaxExtSize = 255 };

    // A new body with a reference count of 1 and size() == size, its content
    // not initialised; null when the storage refuses (logged). Any thread.
    static PacketInternal* create(size_t size, size_t extSize);

    // Ends the body and returns its storage. Called by the last release.
    virtual void destroy() = 0;
    // Atomic; any thread.
    virtual void addRef() = 0;
    // Atomic; the last one destroys the body on the calling thread.
    virtual void release() = 0;
    // Whether exactly one reference holds the body (acquires the releases of
    // the others, so their reads are done).
    virtual bool unique() = 0;
    // Appends min(len, capacity - size) bytes; returns how many.
    virtual size_t putBuffer(const void* data, size_t len) = 0;
    virtual uint8_t* getBuffer() = 0;
    virtual size_t size() = 0;
    // false (and no change) when n exceeds the capacity.
    virtual bool resize(size_t n) = 0;
    virtual size_t capacity() = 0;
    // Null when the body has no extra area.
    virtual uint8_t* getExtBuffer() = 0;
    virtual uint8_t getExtSize() = 0;

protected:
    PacketInternal() = default;
    // Bodies live in storage they do not own as objects: only destroy() ends them.
    virtual ~PacketInternal() = default;
    PacketInternal(const PacketInternal&) = delete;
    PacketInternal& operator=(const PacketInternal&) = delete;
};

// A handle on a reference-counted byte packet. Copies share the body; the
// body goes with its last handle, on whichever thread drops it. Handles may
// be copied and dropped on any thread; the bytes are not guarded, so fill a
// packet before sharing it, and before changing the bytes of a packet that
// may be shared call makeWritable(): it gives this handle a body of its own
// when another handle holds the same one.
class CPacket {
public:
    // Empty packet.
    CPacket();
    // A new body of size bytes (capacity at least size) with an extra area
    // of extSize bytes (at most 255). Empty when the storage refuses.
    CPacket(size_t size, size_t extSize);
    // Takes over the one reference a body was made with: for bodies of
    // another kind than create's, such as a view of part of another packet.
    // Null gives an empty packet.
    explicit CPacket(PacketInternal* body);
    CPacket(const CPacket& other);
    CPacket(CPacket&& other) noexcept;
    CPacket& operator=(const CPacket& other);
    CPacket& operator=(CPacket&& other) noexcept;
    virtual ~CPacket();

    // An empty packet answers 0, null, null, 0, false, 0 and 0.
    size_t size() const;
    uint8_t* getBuffer() const;
    uint8_t* getExtBuffer() const;
    uint8_t getExtSize() const;
    bool resize(size_t size);
    size_t putBuffer(const void* data, size_t len);
    size_t capacity() const;

    bool valid() const { return m_internal != nullptr; }
    // Whether this handle is the body's only holder, so writing its bytes
    // (data and extra area) changes no other handle's packet. false when
    // empty.
    bool isWritable() const;
    // Makes the packet writable: when the body is shared, copies its data
    // (same size and capacity) and extra area into a new body for this
    // handle alone; the other holders keep the old one. false (the packet
    // unchanged) when empty or when the storage refuses the copy.
    bool makeWritable();
    // Drops this handle's share and becomes empty.
    void reset();

private:
    PacketInternal* m_internal;
};

}  // namespace Memory
}  // namespace Korvex

#endif
