// The exception barrier of the C interface: no exception may cross into the
// application's C code (std::bad_alloc, std::length_error and the JSON
// library's accessors can throw even though the kit does not). Every exported
// C function runs its body through cBarrier.
#ifndef API_SRC_C_BARRIER_H
#define API_SRC_C_BARRIER_H

#include <exception>

// Logs the exception that reached the barrier of function; what may be null.
void logCBarrierException(const char* function, const char* what) noexcept;

// Runs body and returns its result; an exception gives failure instead.
template <class R, class Body>
R cBarrier(const char* function, R failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        logCBarrierException(function, e.what());
    } catch (...) {
        logCBarrierException(function, nullptr);
    }
    return failure;
}

// The same for a function without a result: an exception is logged only.
template <class Body>
void cBarrier(const char* function, Body&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        logCBarrierException(function, e.what());
    } catch (...) {
        logCBarrierException(function, nullptr);
    }
}

#endif
