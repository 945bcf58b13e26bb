/*
 * Supplies two kinds of random values. rand15 and uniform draw from one Mersenne Twister shared by
 * all threads under a lock, whose output is predictable and unfit for keys. bytes asks OpenSSL
 * instead and reports failure, which callers must check. While a CRandomBytesFailure object
 * exists, bytes fails for every non-empty request in the process.
 */
#include "infra/random.h"

#include <string.h>
#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <random>

#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

namespace {

std::atomic<int> g_failures{0};

std::mt19937& generator()
{
    // Never destroyed: callers may draw during exit.
    static std::mt19937* engine = [] {
        uint32_t seed = 0;
        if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
            seed = static_cast<uint32_t>(std::random_device()());
        }
        return new std::mt19937(seed);
    }();
    return *engine;
}

std::mutex& generatorLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

namespace Random {

int rand15()
{
    std::lock_guard<std::mutex> guard(generatorLock());
    return static_cast<int>(generator()() & 0x7fff);
}

// Both ends are included, so uniform(0, 2) gives 0, 1 or 2. An empty or reversed range returns low
// without drawing.
uint32_t uniform(uint32_t low, uint32_t high)
{
    if (high <= low) {
        return low;
    }
    std::uniform_int_distribution<uint32_t> range(low, high);
    std::lock_guard<std::mutex> guard(generatorLock());
    return range(generator());
}

bool bytes(void* out, size_t length)
{
    if (length == 0) {
        return true;
    }
    if (out == nullptr) {
        return false;
    }
    unsigned char* at = static_cast<unsigned char*>(out);
    bool ok = g_failures.load() == 0;
    // RAND_bytes takes an int count.
    for (size_t done = 0; ok && done < length;) {
        const size_t chunk = length - done < static_cast<size_t>(INT_MAX) ? length - done : INT_MAX;
        ok = RAND_bytes(at + done, static_cast<int>(chunk)) == 1;
        done += chunk;
    }
    // Wipes the whole buffer, including chunks already filled, so that no partly random result is
    // left behind.
    if (!ok) {
        OPENSSL_cleanse(out, length);
        logError("random source failed for %lu bytes\n", static_cast<unsigned long>(length));
    }
    return ok;
}

}  // namespace Random

// Counted rather than flagged, so nested or overlapping objects keep bytes failing until the last
// one is gone.
CRandomBytesFailure::CRandomBytesFailure()
{
    ++g_failures;
}

CRandomBytesFailure::~CRandomBytesFailure()
{
    --g_failures;
}

}  // namespace Ravud
}  // namespace Korvex
