#ifndef COMPONENT_COM_PTR_H
#define COMPONENT_COM_PTR_H

#include "component/unknown.h"

namespace Korvex {
namespace Component {

class IClient;

// Reference helpers for the client half of a TComPtr (null-safe).
void addRefClient(IClient* client);
void releaseClient(IClient* client);
// Records the client's id as the calling thread's current client; null
// leaves the record unchanged.
void setCurrentClient(IClient* client);

// A component pointer: the interface and the client through which it was
// reached (null for local objects). Holds one reference to each. Copies may
// be made and dropped on any thread; one TComPtr object is not guarded.
template <class I>
class TComPtr {
public:
    TComPtr() = default;
    // Takes over one reference of each.
    TComPtr(I* ptr, IClient* client) : m_ptr(ptr), m_client(client) {}
    TComPtr(const TComPtr& other) : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        addRefComponent(m_ptr);
        addRefClient(m_client);
    }
    TComPtr(TComPtr&& other) noexcept : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        other.m_ptr = nullptr;
        other.m_client = nullptr;
    }
    ~TComPtr() { drop(); }

    TComPtr& operator=(const TComPtr& other)
    {
        // References to the new pair first: other may be the only holder.
        addRefComponent(other.m_ptr);
        addRefClient(other.m_client);
        drop();
        m_ptr = other.m_ptr;
        m_client = other.m_client;
        return *this;
    }
    TComPtr& operator=(TComPtr&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_ptr = other.m_ptr;
            m_client = other.m_client;
            other.m_ptr = nullptr;
            other.m_client = nullptr;
        }
        return *this;
    }

    // Makes the client current for the calling thread, then gives the
    // interface. Test for emptiness first.
    I* operator->() const
    {
        setCurrentClient(m_client);
        return m_ptr;
    }
    I* get() const { return m_ptr; }
    IClient* getClient() const { return m_client; }
    bool empty() const { return m_ptr == nullptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    void reset()
    {
        drop();
        m_ptr = nullptr;
        m_client = nullptr;
    }

private:
    void drop()
    {
        releaseComponent(m_ptr);
        releaseClient(m_client);
    }

    I* m_ptr = nullptr;
    IClient* m_client = nullptr;
};

}  // namespace Component
}  // namespace Korvex

#endif
