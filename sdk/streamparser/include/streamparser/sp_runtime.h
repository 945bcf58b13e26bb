// The parser library's own small runtime: a recursive mutex and its scoped
// lock, an owned byte array for key copies, the engines' last-result holder,
// a thread wrapper and a smart pointer whose counts live in one process-wide
// table.
#ifndef STREAMPARSER_SP_RUNTIME_H
#define STREAMPARSER_SP_RUNTIME_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace Korvex {
namespace StreamParser {

// Re-entrant: a thread that holds it may lock it again. Any thread.
class CSPMutex {
public:
    CSPMutex() = default;
    CSPMutex(const CSPMutex&) = delete;
    CSPMutex& operator=(const CSPMutex&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a CSPMutex for its scope; a null mutex is not locked.
class CSPAutoMutexLock {
public:
    explicit CSPAutoMutexLock(CSPMutex* mutex) : m_mutex(mutex), m_held(mutex != nullptr)
    {
        if (m_held) {
            m_mutex->Lock();
        }
    }
    ~CSPAutoMutexLock()
    {
        if (m_held) {
            m_mutex->Unlock();
        }
    }
    CSPAutoMutexLock(const CSPAutoMutexLock&) = delete;
    CSPAutoMutexLock& operator=(const CSPAutoMutexLock&) = delete;

private:
    CSPMutex* m_mutex;
    bool m_held;
};

// An owned byte array, used for copies of keys; the bytes are wiped when
// they are replaced or freed. One thread at a time.
class CSPByteArray {
public:
    CSPByteArray() = default;
    ~CSPByteArray() { Free(); }
    CSPByteArray(const CSPByteArray&) = delete;
    CSPByteArray& operator=(const CSPByteArray&) = delete;

    // Replaces the array by n uncleared bytes: 0; 6 for a negative n; 13 when
    // the allocation fails (the array is then empty).
    int Alloc(int32_t n);
    // Copies n bytes into the array, allocating it first when there is none.
    // 6 when the array is shorter than n (nothing copied) or source is null
    // with n > 0; 13 when the allocation fails; else 0 with length n.
    int Assign(const uint8_t* source, int32_t n);
    void Free();

    const uint8_t* Data() const { return m_data.get(); }
    int32_t Length() const { return m_length; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    int32_t m_length = 0;
};

// The latest internal result code of an engine.
class CError {
public:
    int32_t GetError() const { return m_code; }
    void SetError(int32_t code) { m_code = code; }

private:
    int32_t m_code = 0;
};

// How engines report their last result.
class IGetError {
public:
    virtual ~IGetError() = default;
    virtual int32_t GetLastError() = 0;
};

// A thread that runs Run() of the derived object. A derived class whose Run
// uses its own members must call Join() in its own destructor: the base
// destructor's Join comes after those members are gone.
class CSPThread {
public:
    CSPThread() = default;
    virtual ~CSPThread();
    CSPThread(const CSPThread&) = delete;
    CSPThread& operator=(const CSPThread&) = delete;

    // Starts the thread; false when it could not be created or is already
    // started.
    bool Start();
    // Clears the running flag and waits for the thread to end. 0 when it was
    // never started, is already joined or has ended; 6 when called from the
    // thread itself (nothing is waited for).
    int Join();

    bool IsStarted() const { return m_started.load(); }
    // Run() loops should end once this turns false.
    bool IsRunning() const { return m_running.load(); }

protected:
    virtual void Run() = 0;

private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_running{false};
    std::atomic<std::thread::id> m_threadId{};
    std::thread m_thread;
    std::mutex m_joinMutex;
};

namespace Detail {
// The process-wide table of counts behind CSPSmartPtr. AddRef inserts with
// count 1 or adds 1; Release subtracts 1 and returns true when the count
// reached 0 (the entry is then gone); an unknown address is ignored.
void smartPtrAddRef(const void* object);
bool smartPtrRelease(const void* object);
int smartPtrCount(const void* object);
}  // namespace Detail

// A counted pointer whose count is kept in one process-wide table keyed by
// the object's address, so two smart pointers made separately from the same
// raw pointer share one count. The object is deleted through its virtual
// destructor when the last pointer goes. Counts may change on any thread.
template <class T>
class CSPSmartPtr {
public:
    CSPSmartPtr() = default;
    // Takes ownership of a raw pointer.
    CSPSmartPtr(T* object) : m_object(object) { AddRef(m_object); }
    CSPSmartPtr(const CSPSmartPtr& other) : m_object(other.m_object) { AddRef(m_object); }
    CSPSmartPtr& operator=(const CSPSmartPtr& other)
    {
        if (this != &other && m_object != other.m_object) {
            T* old = m_object;
            m_object = other.m_object;
            AddRef(m_object);
            Release(old);
        }
        return *this;
    }
    ~CSPSmartPtr() { Release(m_object); }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    static void AddRef(T* object)
    {
        if (object != nullptr) {
            Detail::smartPtrAddRef(object);
        }
    }
    static void Release(T* object)
    {
        // The object is deleted after the table's lock was left, so its
        // destructor may release other smart pointers.
        if (object != nullptr && Detail::smartPtrRelease(object)) {
            delete object;
        }
    }
    static int UseCount(const T* object) { return Detail::smartPtrCount(object); }

private:
    T* m_object = nullptr;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
