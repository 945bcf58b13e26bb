// Packager creators registered and replaced while other threads create
// packagers through the handle interface.
#include "streampackage_base/package.h"
#include "streampackage_base/stream_package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Korvex::StreamPackage;

namespace {

// Does no work and reports success from open and close, so the test spends its time on creating
// and destroying. The two type queries refuse and leave their output arguments untouched.
class CEmptyPackage : public CPackage {
public:
    using CPackage::CPackage;
    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    int writeHeader(const SGStreamInfo*, Korvex::Memory::CPacket*) override { return SG_OK; }
    int inputFrame(const SGFrameInfo*, void*) override { return SG_OK; }
    int writeTail(void*, void*) override { return SG_OK; }
    bool isSupported(const SGFrameInfo*) override { return true; }
    int getEncodeTypes(int, const SGEncodeTypeInfo**, uint32_t*) override { return SG_BAD_ARGUMENT; }
    int getSupportedEncodeTypes(int, const SGEncodeTypeInfo**, uint32_t*) override { return SG_BAD_ARGUMENT; }
};

// Hands over a new object; the test frees it through stream_package_destroy alone.
CPackage* makeEmpty(int type, const SGPackageCallbacks* callbacks)
{
    return new CEmptyPackage(type, callbacks);
}

}  // namespace

TEST(PackageCreators, RegisteringWhileCreating)
{
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> creators;
    for (int t = 0; t < 3; ++t) {
        // t is copied because the loop variable changes while the thread runs. stop and made are
        // shared by reference, so the threads must be joined before these go out of scope.
        creators.emplace_back([&, t] {
            while (!stop.load()) {
                StreamPackageHandle handle = stream_package_create(t == 0 ? PACKAGE_TS : PACKAGE_PS, nullptr);
                // No handle is an accepted outcome, since a creator may be unset at that moment.
                if (handle != nullptr) {
                    EXPECT_EQ(SG_OK, stream_package_open(handle, nullptr));
                    EXPECT_EQ(SG_OK, stream_package_destroy(handle));
                    ++made;
                }
            }
        });
    }
    // Runs at least 2000 rounds and then on until one packager was made, in case the threads start
    // late.
    for (int i = 0; i < 2000 || made.load() == 0; ++i) {
        setPackageCreator(PACKAGER_TS, i % 2 ? makeEmpty : nullptr);
        setPackageCreator(PACKAGER_PS, i % 3 ? makeEmpty : nullptr);
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : creators) {
        t.join();
    }
    // Clears both entries so that later tests in the same process do not get makeEmpty.
    setPackageCreator(PACKAGER_TS, nullptr);
    setPackageCreator(PACKAGER_PS, nullptr);
    EXPECT_GT(made.load(), 0);
}
