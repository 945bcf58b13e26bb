#ifndef MEMORY_SHARED_PTR_H
#define MEMORY_SHARED_PTR_H

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Korvex {
namespace Memory {

namespace Detail {

// Control block of TSharedPtr: a use count and two operations, one ending
// the object, one freeing the block. There is no weak count.
class SharedCountBase {
public:
    void addRef() { m_use.fetch_add(1, std::memory_order_relaxed); }
    // The last release disposes of the object and frees the block.
    void release()
    {
        if (m_use.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            dispose();
            destroy();
        }
    }
    long useCount() const { return m_use.load(std::memory_order_acquire); }

protected:
    SharedCountBase() = default;
    virtual ~SharedCountBase() = default;
    virtual void dispose() = 0;
    virtual void destroy() { delete this; }

private:
    std::atomic<long> m_use{1};
};

template <class T, class D>
class SharedCountDeleter final : public SharedCountBase {
public:
    SharedCountDeleter(T* object, D deleter) : m_object(object), m_deleter(std::move(deleter)) {}

private:
    void dispose() override { m_deleter(m_object); }
    T* m_object;
    D m_deleter;
};

// Object and count in one allocation (makeShared).
template <class T>
class SharedCountInplace final : public SharedCountBase {
public:
    template <class... A>
    explicit SharedCountInplace(A&&... args)
    {
        ::new (static_cast<void*>(&m_storage)) T(std::forward<A>(args)...);
    }
    T* object() { return std::launder(reinterpret_cast<T*>(&m_storage)); }

private:
    void dispose() override { object()->~T(); }
    typename std::aligned_storage<sizeof(T), alignof(T)>::type m_storage;
};

struct DefaultDelete {
    template <class T>
    void operator()(T* object) const
    {
        delete object;
    }
};

}  // namespace Detail

// A counted shared pointer of two words: the object and its control block.
// Copies count atomically, so handles may be copied and dropped on any
// thread; the object itself is not guarded. There is no weak pointer.
template <class T>
class TSharedPtr {
public:
    typedef T element_type;

    TSharedPtr() noexcept = default;
    TSharedPtr(std::nullptr_t) noexcept {}

    // Takes ownership of object (deleted with delete). A null object gives
    // the empty pointer; when no control block can be had, the object is
    // deleted and the pointer stays empty.
    template <class U>
    explicit TSharedPtr(U* object) : TSharedPtr(object, Detail::DefaultDelete())
    {
    }

    // Takes ownership of object, ended by deleter(object).
    template <class U, class D>
    TSharedPtr(U* object, D deleter)
    {
        if (object == nullptr) {
            return;
        }
        m_count = new (std::nothrow) Detail::SharedCountDeleter<U, D>(object, deleter);
        if (m_count == nullptr) {
            deleter(object);
            return;
        }
        m_ptr = object;
    }

    TSharedPtr(const TSharedPtr& other) noexcept : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->addRef();
        }
    }
    template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
    TSharedPtr(const TSharedPtr<U>& other) noexcept : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->addRef();
        }
    }
    TSharedPtr(TSharedPtr&& other) noexcept : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        other.m_ptr = nullptr;
        other.m_count = nullptr;
    }
    // Shares other's control block but points at object (casts).
    template <class U>
    TSharedPtr(const TSharedPtr<U>& other, T* object) noexcept : m_ptr(object), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->addRef();
        }
    }

    ~TSharedPtr()
    {
        if (m_count != nullptr) {
            m_count->release();
        }
    }

    TSharedPtr& operator=(const TSharedPtr& other) noexcept
    {
        TSharedPtr(other).swap(*this);
        return *this;
    }
    TSharedPtr& operator=(TSharedPtr&& other) noexcept
    {
        TSharedPtr(std::move(other)).swap(*this);
        return *this;
    }

    void reset() noexcept { TSharedPtr().swap(*this); }
    template <class U>
    void reset(U* object)
    {
        TSharedPtr(object).swap(*this);
    }
    void swap(TSharedPtr& other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_count, other.m_count);
    }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    // Holders of the object; 0 for the empty pointer.
    long use_count() const noexcept { return m_count != nullptr ? m_count->useCount() : 0; }
    bool unique() const noexcept { return use_count() == 1; }

private:
    template <class U>
    friend class TSharedPtr;
    template <class U, class... A>
    friend TSharedPtr<U> makeShared(A&&... args);

    T* m_ptr = nullptr;
    Detail::SharedCountBase* m_count = nullptr;
};

template <class T, class U>
bool operator==(const TSharedPtr<T>& a, const TSharedPtr<U>& b) noexcept
{
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const TSharedPtr<T>& a, const TSharedPtr<U>& b) noexcept
{
    return a.get() != b.get();
}
template <class T>
bool operator==(const TSharedPtr<T>& a, std::nullptr_t) noexcept
{
    return !a;
}
template <class T>
bool operator!=(const TSharedPtr<T>& a, std::nullptr_t) noexcept
{
    return static_cast<bool>(a);
}

// Object and control block in one allocation; empty when it cannot be had.
template <class T, class... A>
TSharedPtr<T> makeShared(A&&... args)
{
    TSharedPtr<T> result;
    auto* count = new (std::nothrow) Detail::SharedCountInplace<T>(std::forward<A>(args)...);
    if (count != nullptr) {
        result.m_count = count;
        result.m_ptr = count->object();
    }
    return result;
}

template <class T, class U>
TSharedPtr<T> staticPointerCast(const TSharedPtr<U>& other) noexcept
{
    return TSharedPtr<T>(other, static_cast<T*>(other.get()));
}

template <class T, class U>
TSharedPtr<T> dynamicPointerCast(const TSharedPtr<U>& other) noexcept
{
    T* object = dynamic_cast<T*>(other.get());
    return object != nullptr ? TSharedPtr<T>(other, object) : TSharedPtr<T>();
}

}  // namespace Memory
}  // namespace Korvex

#endif
