#ifndef INFRA_THREAD_SPECIFIC_H
#define INFRA_THREAD_SPECIFIC_H

namespace Korvex {
namespace Ravud {

// A process-wide slot holding one pointer per thread. Any thread.
class CThreadSpecific {
public:
    CThreadSpecific();
    ~CThreadSpecific();
    CThreadSpecific(const CThreadSpecific&) = delete;
    CThreadSpecific& operator=(const CThreadSpecific&) = delete;

    // false when no slot could be had.
    bool valid() const;
    // Stores the value for the calling thread; false when the slot is unusable
    // or the system refuses.
    bool setValue(void* value);
    // The calling thread's value (null when it never set one); false when the
    // slot is unusable.
    bool getValue(void*& value) const;

private:
    long* m_internal;  // the slot index, -1 when none could be had
};

}  // namespace Ravud
}  // namespace Korvex

#endif
