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
    CPacket() : m_internal(nullptr) {}
    // A new body of size bytes (capacity at least size) with an extra area
    // of extSize bytes (at most 255). Empty when the storage refuses.
    CPacket(size_t size, size_t extSize);
    // Takes over the one reference a body was made with: for bodies of
    // another kind than create's, such as a view of part of another packet.
    // Null gives an empty packet.
    explicit CPacket(PacketInternal* body) : m_internal(body) {}
    CPacket(const CPacket& other) : m_internal(other.m_internal)
    {
        if (m_internal != nullptr) {
            m_internal->addRef();
        }
    }
    CPacket(CPacket&& other) noexcept : m_internal(other.m_internal) { other.m_internal = nullptr; }
    CPacket& operator=(const CPacket& other)
    {
        if (m_internal != other.m_internal) {
            if (other.m_internal != nullptr) {
                other.m_internal->addRef();
            }
            if (m_internal != nullptr) {
                m_internal->release();
            }
            m_internal = other.m_internal;
        }
        return *this;
    }
    CPacket& operator=(CPacket&& other) noexcept
    {
        if (this != &other) {
            PacketInternal* old = m_internal;
            m_internal = other.m_internal;
            other.m_internal = nullptr;
            if (old != nullptr) {
                old->release();
            }
        }
        return *this;
    }
    virtual ~CPacket()
    {
        if (m_internal != nullptr) {
            m_internal->release();
        }
    }

    // The handle's calls are defined here: media paths make and drop a
    // handle per packet, and a call into the library for each would cost
    // more than the work it forwards.
    // An empty packet answers 0, null, null, 0, false, 0 and 0.
    size_t size() const { return m_internal != nullptr ? m_internal->size() : 0; }
    uint8_t* getBuffer() const { return m_internal != nullptr ? m_internal->getBuffer() : nullptr; }
    uint8_t* getExtBuffer() const { return m_internal != nullptr ? m_internal->getExtBuffer() : nullptr; }
    uint8_t getExtSize() const { return m_internal != nullptr ? m_internal->getExtSize() : 0; }
    bool resize(size_t size) { return m_internal != nullptr && m_internal->resize(size); }
    size_t putBuffer(const void* data, size_t len)
    {
        return m_internal != nullptr ? m_internal->putBuffer(data, len) : 0;
    }
    size_t capacity() const { return m_internal != nullptr ? m_internal->capacity() : 0; }

    bool valid() const { return m_internal != nullptr; }
    // The body this handle holds (null when empty), for a maker of bodies of
    // its own kind to recognise one of them; counting stays the handle's.
    PacketInternal* body() const { return m_internal; }
    // Whether this handle is the body's only holder, so writing its bytes
    // (data and extra area) changes no other handle's packet. false when
    // empty.
    bool isWritable() const { return m_internal != nullptr && m_internal->unique(); }
    // Makes the packet writable: when the body is shared, copies its data
    // (same size and capacity) and extra area into a new body for this
    // handle alone; the other holders keep the old one. false (the packet
    // unchanged) when empty or when the storage refuses the copy.
    bool makeWritable();
    // Drops this handle's share and becomes empty.
    void reset()
    {
        if (m_internal != nullptr) {
            m_internal->release();
            m_internal = nullptr;
        }
    }

private:
    PacketInternal* m_internal;
};

}  // namespace Memory
}  // namespace Korvex

#endif
