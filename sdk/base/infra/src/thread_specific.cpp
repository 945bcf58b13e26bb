/*
 * Wraps one pthread thread-specific slot in an object. The key is kept in a heap long where -1
 * means it could not be created; setValue() and getValue() then return false without calling
 * pthread.
 */
#include "infra/thread_specific.h"

#include <pthread.h>

namespace Korvex {
namespace Ravud {

CThreadSpecific::CThreadSpecific() : m_internal(new long(-1))
{
    pthread_key_t key;
    // No destructor goes with the key, so a value still set when its thread ends is not freed by
    // pthread.
    if (pthread_key_create(&key, nullptr) == 0) {
        *m_internal = static_cast<long>(key);
    }
}

CThreadSpecific::~CThreadSpecific()
{
    if (*m_internal != -1) {
        pthread_key_delete(static_cast<pthread_key_t>(*m_internal));
    }
    delete m_internal;
    m_internal = nullptr;
}

bool CThreadSpecific::valid() const
{
    return *m_internal != -1;
}

bool CThreadSpecific::setValue(void* value)
{
    if (*m_internal == -1) {
        return false;
    }
    return pthread_setspecific(static_cast<pthread_key_t>(*m_internal), value) == 0;
}

bool CThreadSpecific::getValue(void*& value) const
{
    if (*m_internal == -1) {
        return false;
    }
    value = pthread_getspecific(static_cast<pthread_key_t>(*m_internal));
    return true;
}

}  // namespace Ravud
}  // namespace Korvex
