/*
 * Supplies what the packagers have in common and the factory that makes them. A package type is
 * mapped to a packager class, whose registered creator builds the object, so setPackageCreator has
 * to run before the first creation of that class. Finished bytes pass through one of the
 * outputBytes functions to emit and on to the caller's output function, while m_outputTotal keeps
 * the running position. The creator table is shared by all threads and guarded by a mutex.
 */
#include "streampackage_base/package.h"

#include <mutex>
#include <new>

namespace Korvex {
namespace StreamPackage {

namespace {

// Returns null when memory is short instead of throwing, so callers have to test the result. Pairs
// with defaultRelease, which uses the matching array delete.
void* defaultAllocate(uint32_t size)
{
    return new (std::nothrow) uint8_t[size];
}

void defaultRelease(void* pointer, uint32_t)
{
    delete[] static_cast<uint8_t*>(pointer);
}

std::mutex g_creatorLock;
// A null entry means that no creator is registered for the class.
PackageCreator g_creators[PACKAGER_CLASS_COUNT] = {};

}  // namespace

// Each memory function falls back to its default separately, so callbacks should bring both or
// neither: memory must go back to the allocator it came from.
CPackage::CPackage(int packageType, const SGPackageCallbacks* callbacks)
    : m_packageType(packageType),
      m_user(callbacks != nullptr ? callbacks->user : nullptr),
      m_allocate(callbacks != nullptr && callbacks->allocate != nullptr ? callbacks->allocate : defaultAllocate),
      m_release(callbacks != nullptr && callbacks->release != nullptr ? callbacks->release : defaultRelease),
      m_output(callbacks != nullptr ? callbacks->output : nullptr)
{
}

CPackage::~CPackage() = default;

int CPackage::setCallback(SGOutputFunction output, void* user)
{
    m_output = output;
    m_user = user;
    return SG_OK;
}

int CPackage::inputFrameTo(const SGFrameInfo*, Memory::CPacket*)
{
    return SG_OK;
}

int CPackage::setParamData(const uint8_t*, uint32_t)
{
    return SG_OK;
}

// SG_OK does not mean that data was delivered: neither argument is touched, so callers should
// initialise both.
int CPackage::getParamData(const uint8_t**, uint32_t*)
{
    return SG_OK;
}

int CPackage::getIndexData(SGIndexData*)
{
    return SG_OK;
}

int CPackage::setEncryptKey(int, const uint8_t*, uint32_t)
{
    return SG_OK;
}

// Kind 0 picks video and 1 audio. The list is handed out as a pointer, not a copy, so the arrays
// passed in must outlive its use.
int CPackage::pickEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count,
                              const SGEncodeTypeInfo* video, uint32_t videoCount, const SGEncodeTypeInfo* audio,
                              uint32_t audioCount)
{
    if (list == nullptr || count == nullptr || (kind != 0 && kind != 1)) {
        return SG_BAD_ARGUMENT;
    }
    *list = kind == 0 ? video : audio;
    *count = kind == 0 ? videoCount : audioCount;
    return SG_OK;
}

void* CPackage::allocate(uint32_t size)
{
    return m_allocate(size);
}

// The size is passed on for release functions that want it; the default one ignores it.
void CPackage::release(void* pointer, uint32_t size)
{
    if (pointer != nullptr) {
        m_release(pointer, size);
    }
}

// Returns the bytes taken. The output function gets a writable record and reports a short write by
// lowering its length; without an output function everything counts as taken.
uint32_t CPackage::emit(const uint8_t* data, uint32_t length, uint32_t kind, uint64_t position)
{
    SGOutputInfo info = {};
    info.size = sizeof(SGOutputInfo);
    info.data = data;
    info.length = length;
    info.positionKind = kind;
    info.positionLow = static_cast<uint32_t>(position);
    info.position = position;
    if (m_output != nullptr) {
        m_output(&info, m_user);
    }
    // The output function may take fewer bytes than offered, never more.
    return info.length < length ? info.length : length;
}

// Writes at the running position and moves it by what was taken: at 100, with 50 bytes offered and
// 30 taken, the next write goes to 130.
uint32_t CPackage::outputBytes(const uint8_t* data, uint32_t length)
{
    uint32_t taken = emit(data, length, SG_OUTPUT_AT_POSITION, m_outputTotal);
    m_outputTotal += taken;
    return taken;
}

// Leaves the running total alone, so going back to fill in earlier bytes does not shift later
// output.
uint32_t CPackage::outputBytesAt(const uint8_t* data, uint32_t length, uint64_t position)
{
    return emit(data, length, SG_OUTPUT_AT_POSITION, position);
}

// The position is passed as 0 because the kind asks for appending, yet the bytes still count
// towards the total.
uint32_t CPackage::outputBytesAppend(const uint8_t* data, uint32_t length)
{
    uint32_t taken = emit(data, length, SG_OUTPUT_APPEND, 0);
    m_outputTotal += taken;
    return taken;
}

PackagerClass packagerClassOf(int packageType)
{
    // Indexed by package type, so entries must stay in the order of the type numbers. Several
    // types share a class, and the creator is given the type as well to tell them apart.
    static const PackagerClass table[PACKAGE_TYPE_COUNT] = {
        PACKAGER_MP4,   // 0 MP4
        PACKAGER_ASF,   // 1 ASF for files
        PACKAGER_AVI,   // 2 AVI
        PACKAGER_KAV,   // 3 KAV
        PACKAGER_FLV,   // 4 FLV for files
        PACKAGER_ASF,   // 5 ASF as a stream
        PACKAGER_MP4,   // 6 MOV
        PACKAGER_NONE,  // 7 3GP: the file facade makes it itself
        PACKAGER_FLV,   // 8 FLV as a stream
        PACKAGER_RTP,   // 9 RTP
        PACKAGER_TS,    // 10 TS
        PACKAGER_PS,    // 11 PS
        PACKAGER_MP4,   // 12 MP4NOSEEK
        PACKAGER_MKV,   // 13 MKV
        PACKAGER_MP4,   // 14 MP464
        PACKAGER_MP4,   // 15 MOV64
        PACKAGER_WAV,   // 16 WAV
        PACKAGER_PS,    // 17 KXPS
        PACKAGER_PS,    // 18 RIZORI
        PACKAGER_KAV,   // 19 KAV
        PACKAGER_PS,    // 20 RAZA
        PACKAGER_MP4,   // 21 MP4FRAG
    };
    if (packageType < 0 || packageType >= PACKAGE_TYPE_COUNT) {
        return PACKAGER_NONE;
    }
    return table[packageType];
}

// A second registration replaces the first, and a null creator removes it.
bool setPackageCreator(PackagerClass packagerClass, PackageCreator creator)
{
    if (packagerClass <= PACKAGER_NONE || packagerClass >= PACKAGER_CLASS_COUNT) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_creatorLock);
    g_creators[packagerClass] = creator;
    return true;
}

CPackage* createPackageOfClass(PackagerClass packagerClass, int packageType, const SGPackageCallbacks* callbacks)
{
    if (packagerClass <= PACKAGER_NONE || packagerClass >= PACKAGER_CLASS_COUNT) {
        return nullptr;
    }
    PackageCreator creator;
    {
        // The creator is copied under the lock and called after it is released, so a slow creator
        // does not block others and one that makes a further package does not deadlock.
        std::lock_guard<std::mutex> lock(g_creatorLock);
        creator = g_creators[packagerClass];
    }
    return creator != nullptr ? creator(packageType, callbacks) : nullptr;
}

CPackage* createPackage(int packageType, const SGPackageCallbacks* callbacks)
{
    return createPackageOfClass(packagerClassOf(packageType), packageType, callbacks);
}

}  // namespace StreamPackage
}  // namespace Korvex
