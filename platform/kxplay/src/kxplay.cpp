// The exported calls: a table of ports and the record of calls received.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_demux.h"
#include "kxplay/kxplay_test.h"
#include "audio.h"
#include "frame_source.h"
#include "port.h"

namespace kxplay {
namespace {

// Port numbers run from 0 to 511; a number is an index into the table of ports.
constexpr int kMaxPorts = 512;
// Limits the list of call lines, not the counts: after 5000 calls the oldest 904 lines are gone,
// while the counts still add up to 5000.
constexpr size_t kMaxCallLines = 4096;

// Two locks split the state: lock guards the table, soundPort and nextPort, callLock guards the
// record of calls. PLAY_GetFreePort records while it holds lock, so the order is lock first, then
// callLock; taking lock while holding callLock could deadlock. Port methods are called with
// neither held.
struct Library {
    std::mutex lock;
    // An empty pointer marks a free number. Calls work on their own copy of the pointer, so a port
    // released meanwhile lives on until the last such call returns.
    std::shared_ptr<Port> ports[kMaxPorts];
    // The number of the port that has the sound, -1 for none. PLAY_ReleasePort clears it too, so
    // it does not pass to a later port with the same number.
    int soundPort = -1;
    // Where the next search for a free number starts; always within the table.
    int nextPort = 0;

    std::mutex callLock;
    // Calls by function name, then by port number. Calls that concern no port are counted under
    // -1, and numbers that match no port get an entry as well.
    std::map<std::string, std::map<int, int>> counts;
    std::deque<std::string> lines;
};

// Never destroyed: callbacks and sinks may still run at process exit.
Library& lib()
{
    // Initialising a local static is thread-safe, so the first calls may arrive on several threads
    // at once and still share one object.
    static Library* l = new Library();
    return *l;
}

// Declared apart from the definition because GCC takes the attribute only on a declaration. It
// lets the compiler check the arguments against the format: parameter 3 is the format, the values
// start at 4.
void record(const char* name, int port, const char* format = nullptr, ...) __attribute__((format(printf, 3, 4)));
void record(const char* name, int port, const char* format, ...)
{
    // Stays empty without a format, which later leaves out the comma. Longer text is cut to 255
    // characters by vsnprintf, so a record never fails for its length.
    char args[256] = "";
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(args, sizeof(args), format, ap);
        va_end(ap);
    }
    // The formatting is done by now, so callLock covers just the shared containers.
    Library& l = lib();
    std::lock_guard<std::mutex> lk(l.callLock);
    ++l.counts[name][port];
    // Builds lines such as "pausePlay(3,1)" for port 3 with argument 1, or "PLAY_Stop(3)" for a
    // call without recorded arguments.
    std::string line = name;
    line += "(";
    line += std::to_string(port);
    if (args[0] != '\0') {
        line += ",";
        line += args;
    }
    line += ")";
    l.lines.push_back(line);
    // One line goes in per call, so dropping one is enough to get back to the limit.
    if (l.lines.size() > kMaxCallLines) {
        l.lines.pop_front();
    }
}

std::shared_ptr<Port> find(int port)
{
    // Must come before the table access: port numbers come straight from the caller and may be
    // negative or too large.
    if (port < 0 || port >= kMaxPorts) {
        return nullptr;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> lk(l.lock);
    // The copy is made before the guard lets go, so a release on another thread cannot destroy the
    // port between lookup and use.
    return l.ports[port];
}

// Looks the port up and runs op on it; 0 for an unknown port.
template <class Op>
int withPort(int port, Op op)
{
    std::shared_ptr<Port> p = find(port);
    // The condition groups as (p != nullptr && op(*p)), so op is not run without a port, and a
    // false from op also gives 0. Whatever op returns shrinks to 0 or 1. The table's lock is
    // already free here, so a slow op does not hold up calls on other ports.
    return p != nullptr && op(*p) ? 1 : 0;
}

}  // namespace
}  // namespace kxplay

using kxplay::Port;
using kxplay::record;
using kxplay::withPort;

KXPLAY_API int KxRenderSink_Register(KxRenderSink* sink) { return kxplay::registerSink(sink) ? 1 : 0; }

KXPLAY_API int KxRenderSink_Unregister(KxRenderSink* sink) { return kxplay::unregisterSink(sink) ? 1 : 0; }

KXPLAY_API int PLAY_GetFreePort(int* port)
{
    if (port == nullptr) {
        return 0;
    }
    kxplay::Library& l = kxplay::lib();
    // Held from the search to the store; otherwise two threads could pick the same empty slot.
    std::lock_guard<std::mutex> lk(l.lock);
    // Round robin, so a released number is not handed out again at once and a
    // late call with an old number finds no port.
    for (int i = 0; i < kxplay::kMaxPorts; ++i) {
        // Visits each slot once, starting at nextPort and wrapping: from 510 the order is 510,
        // 511, 0, 1 and so on up to 509.
        const int id = (l.nextPort + i) % kxplay::kMaxPorts;
        if (l.ports[id] == nullptr) {
            l.ports[id] = std::make_shared<Port>(id);
            // Wraps as well: after handing out 511 the next search starts at 0.
            l.nextPort = (id + 1) % kxplay::kMaxPorts;
            *port = id;
            record("PLAY_GetFreePort", id);
            return 1;
        }
    }
    *port = -1;
    // The table is full. The caller gets -1 as its number, and the failed call is counted under
    // -1.
    record("PLAY_GetFreePort", -1);
    return 0;
}

KXPLAY_API int PLAY_ReleasePort(int port)
{
    // Recorded before the check, so releasing an unknown or already released port shows up in the
    // counts too.
    record("PLAY_ReleasePort", port);
    std::shared_ptr<Port> p;
    {
        kxplay::Library& l = kxplay::lib();
        std::lock_guard<std::mutex> lk(l.lock);
        if (port < 0 || port >= kxplay::kMaxPorts || l.ports[port] == nullptr) {
            return 0;
        }
        // Empties the slot under the lock: from here on lookups miss the port, and of two threads
        // releasing the same number just one gets it.
        p.swap(l.ports[port]);
        if (l.soundPort == port) {
            l.soundPort = -1;
        }
    }
    // Runs after the lock is dropped, so other ports stay usable while the stream closes. The
    // object itself goes when the last call still holding it returns.
    p->closeStream();
    return 1;
}

KXPLAY_API int PLAY_SetMemMinimized(int port)
{
    record("PLAY_SetMemMinimized", port);
    return withPort(port, [](Port& p) { return p.setMemMinimized(); });
}

KXPLAY_API int PLAY_OpenStream(int port, const void* head, int headLength, int bufferBytes)
{
    record("PLAY_OpenStream", port, "%d", bufferBytes);
    return withPort(port, [&](Port& p) {
        // The stream has to be open before the head can go in as its first input. If opening
        // fails, the head is not touched.
        if (!p.openStream(bufferBytes)) {
            return false;
        }
        // A null or empty head is fine and counts as success; otherwise the result is that of the
        // input.
        return head == nullptr || headLength <= 0 || p.input(head, headLength);
    });
}

KXPLAY_API int PLAY_CloseStream(int port)
{
    record("PLAY_CloseStream", port);
    return withPort(port, [](Port& p) { return p.closeStream(); });
}

KXPLAY_API int setStreamOpenMode(int port, int mode)
{
    record("setStreamOpenMode", port, "%d", mode);
    return withPort(port, [&](Port& p) { return p.setOpenMode(mode); });
}

KXPLAY_API int setLivePlayParameters(int port, int a, void* ptr, int b, int c)
{
    record("setLivePlayParameters", port, "%d,%p,%d,%d", a, ptr, b, c);
    return withPort(port, [&](Port& p) { return p.setLiveParameters(a, b, c); });
}

KXPLAY_API int setDisplayCallback(int port, KxDisplayCallback callback, void* user)
{
    // Notes just whether a callback was given, so the line reads the same whatever the function's
    // address is. The other callback setters that write "set" or "null" work alike.
    record("setDisplayCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setDisplayCallback(callback, user); });
}

KXPLAY_API int setDemuxCallback(int port, KxDemuxCallback callback, void* user)
{
    record("setDemuxCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setDemuxCallback(callback, user); });
}

KXPLAY_API int setFishEyeInfoCallback(int port, KxFishEyeInfoCallback callback, void* user)
{
    record("setFishEyeInfoCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setFishEyeInfoCallback(callback, user); });
}

KXPLAY_API int setDrawCallback(int port, KxDrawCallback callback, void* user)
{
    record("setDrawCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setDrawCallback(callback, user); });
}

KXPLAY_API int PLAY_Play(int port, void* window)
{
    record("PLAY_Play", port, "%p", window);
    return withPort(port, [&](Port& p) { return p.play(window); });
}

KXPLAY_API int PLAY_Stop(int port)
{
    record("PLAY_Stop", port);
    return withPort(port, [](Port& p) { return p.stop(); });
}

KXPLAY_API int setLargePictureAdjustment(int port, int mode)
{
    record("setLargePictureAdjustment", port, "%d", mode);
    return withPort(port, [&](Port& p) { return p.setLargePictureAdjustment(mode); });
}

KXPLAY_API int PLAY_CleanScreen(int port, float red, float green, float blue, float alpha, int region)
{
    record("PLAY_CleanScreen", port, "%.4f,%.4f,%.4f,%.4f,%d", red, green, blue, alpha, region);
    return withPort(port, [&](Port& p) { return p.cleanScreen(red, green, blue, alpha); });
}

KXPLAY_API int setDisplayRegion(int port, int region, void* rect, void* window, int enable)
{
    record("setDisplayRegion", port, "%d,%p,%p,%d", region, rect, window, enable);
    return withPort(port, [&](Port& p) { return p.setDisplayRegion(region, window, enable != 0); });
}

KXPLAY_API int inputStreamData(int port, const void* data, int length)
{
    record("inputStreamData", port, "%d", length);
    return withPort(port, [&](Port& p) { return p.input(data, length); });
}

KXPLAY_API int pausePlay(int port, int pause)
{
    record("pausePlay", port, "%d", pause);
    return withPort(port, [&](Port& p) { return p.pause(pause != 0); });
}

KXPLAY_API int setPlaySpeed(int port, float speed)
{
    record("setPlaySpeed", port, "%.3f", speed);
    return withPort(port, [&](Port& p) { return p.setSpeed(speed); });
}

KXPLAY_API int resetBuffer(int port, int which)
{
    record("resetBuffer", port, "%d", which);
    // Values 1 to 4 all lead to the same reset; any other, such as 0 or 5, returns 0 without
    // looking up the port, though the call is already recorded.
    if (which < 1 || which > 4) {
        return 0;
    }
    return withPort(port, [](Port& p) { return p.reset(); });
}

KXPLAY_API int refreshPlay(int port)
{
    record("refreshPlay", port);
    return withPort(port, [](Port& p) { return p.refresh(); });
}

KXPLAY_API int PLAY_OneByOne(int port)
{
    record("PLAY_OneByOne", port);
    return withPort(port, [](Port& p) { return p.stepOne(); });
}

KXPLAY_API int setDisplayMargins(int port, int region, int left, int top, int right, int bottom)
{
    record("setDisplayMargins", port, "%d,%d,%d,%d,%d", region, left, top, right, bottom);
    // Margins go no further than the record; the call succeeds for every existing port.
    return withPort(port, [](Port&) { return true; });
}

KXPLAY_API int PLAY_PlaySound(int port)
{
    record("PLAY_PlaySound", port);
    std::shared_ptr<Port> p = kxplay::find(port);
    // An unknown port is turned away before soundPort changes, so the port now sounding keeps its
    // sound.
    if (p == nullptr) {
        return 0;
    }
    // One port sounds at a time.
    std::shared_ptr<Port> previous;
    {
        kxplay::Library& l = kxplay::lib();
        std::lock_guard<std::mutex> lk(l.lock);
        // With port 2 sounding and a call for 5, previous becomes port 2 and soundPort 5; then 2
        // is silenced before 5 is switched on. A repeated call for 5 leaves previous empty, so the
        // port does not silence itself.
        if (l.soundPort >= 0 && l.soundPort != port) {
            previous = l.ports[l.soundPort];
        }
        l.soundPort = port;
    }
    if (previous != nullptr) {
        // Both setSound calls come after the locked block, on pointers that keep the ports alive,
        // so the table is not blocked meanwhile.
        previous->setSound(false);
    }
    return p->setSound(true) ? 1 : 0;
}

KXPLAY_API int PLAY_StopSound(void)
{
    record("PLAY_StopSound", -1);
    std::shared_ptr<Port> p;
    {
        kxplay::Library& l = kxplay::lib();
        std::lock_guard<std::mutex> lk(l.lock);
        if (l.soundPort >= 0) {
            p = l.ports[l.soundPort];
        }
        l.soundPort = -1;
    }
    if (p != nullptr) {
        p->setSound(false);
    }
    // Succeeds even when no port had the sound.
    return 1;
}

KXPLAY_API int captureToFile(int port, const char* path, int format)
{
    record("captureToFile", port, "%d", format);
    // Format 1 is the one accepted; others fail before the port is looked up.
    if (format != 1) {
        return 0;
    }
    return withPort(port, [&](Port& p) { return p.capture(path); });
}

KXPLAY_API int startDataRecord(int port, const char* path, int type)
{
    record("startDataRecord", port, "%d", type);
    return withPort(port, [&](Port& p) { return p.startRecord(path); });
}

KXPLAY_API int PLAY_WriteData(int port, const void* data, int length)
{
    record("PLAY_WriteData", port, "%d", length);
    return withPort(port, [&](Port& p) { return p.writeData(data, length); });
}

KXPLAY_API int stopDataRecord(int port)
{
    record("stopDataRecord", port);
    return withPort(port, [](Port& p) { return p.stopRecord(); });
}

KXPLAY_API float getPlayPosition(int port)
{
    record("getPlayPosition", port);
    // Streams have no position.
    std::shared_ptr<Port> p = kxplay::find(port);
    // Returns the port's own float, so it bypasses withPort, which would reduce it to 0 or 1.
    return p != nullptr ? p->playPosition() : 0.0f;
}

KXPLAY_API float PLAY_GetScale(int port, int region)
{
    // This getter and the two translate getters leave no record, so frequent polling does not push
    // other calls out of the limited list. An unknown port gives 0.
    std::shared_ptr<Port> p = kxplay::find(port);
    return p != nullptr ? p->scale() : 0.0f;
}

KXPLAY_API int PLAY_Scale(int port, float factor, int region)
{
    record("PLAY_Scale", port, "%.3f,%d", factor, region);
    return withPort(port, [&](Port& p) { return p.setScale(factor); });
}

KXPLAY_API float PLAY_GetTranslateX(int port, int region)
{
    std::shared_ptr<Port> p = kxplay::find(port);
    return p != nullptr ? p->translateX() : 0.0f;
}

KXPLAY_API float PLAY_GetTranslateY(int port, int region)
{
    std::shared_ptr<Port> p = kxplay::find(port);
    return p != nullptr ? p->translateY() : 0.0f;
}

KXPLAY_API int PLAY_Translate(int port, float dx, float dy, int region)
{
    record("PLAY_Translate", port, "%.3f,%.3f,%d", dx, dy, region);
    return withPort(port, [&](Port& p) { return p.translate(dx, dy); });
}

KXPLAY_API int PLAY_SetIdentity(int port, int region)
{
    record("PLAY_SetIdentity", port, "%d", region);
    return withPort(port, [](Port& p) { return p.setIdentity(); });
}

KXPLAY_API int openFishEye(int port)
{
    record("openFishEye", port);
    return withPort(port, [](Port& p) { return p.setFishEye(true); });
}

KXPLAY_API int setFishEyeParameters(int port, int region, const KxFishEyeParameters* parameters)
{
    // The fields can be read only through a non-null pointer, hence a separate line for null.
    if (parameters != nullptr) {
        record("setFishEyeParameters", port, "%d,%d,%d,%d,%d,%d,%d,%d", region, parameters->width,
               parameters->height, parameters->centerX, parameters->centerY, parameters->radius,
               parameters->infoArrived, parameters->mode);
    } else {
        record("setFishEyeParameters", port, "%d,null", region);
    }
    // The values stay in the record and are not passed to the port. The call succeeds when
    // parameters were given and the port's fish eye is open, so openFishEye has to come first.
    return withPort(port, [&](Port& p) { return parameters != nullptr && p.isFishEyeOpen(); });
}

KXPLAY_API int closeFishEye(int port)
{
    record("closeFishEye", port);
    return withPort(port, [](Port& p) { return p.setFishEye(false); });
}

KXPLAY_API int PLAY_FisheyeEptzUpdate(int port, const KxFishEyeEptz* eptz, int region)
{
    if (eptz != nullptr) {
        // The second number is the region inside the structure, the last one the region argument;
        // they may differ.
        record("PLAY_FisheyeEptzUpdate", port, "%d,%d,%d,%d", eptz->operation, eptz->region, eptz->value, region);
    } else {
        record("PLAY_FisheyeEptzUpdate", port, "null,%d", region);
    }
    return withPort(port, [&](Port& p) { return eptz != nullptr && p.isFishEyeOpen(); });
}

KXPLAY_API int PLAY_OpenFile(int port, const char* path)
{
    record("PLAY_OpenFile", port);
    return withPort(port, [&](Port& p) { return p.openFile(path); });
}

KXPLAY_API int closeFile(int port)
{
    record("closeFile", port);
    return withPort(port, [](Port& p) { return p.closeFile(); });
}

KXPLAY_API int setPlayPosition(int port, float fraction)
{
    record("setPlayPosition", port, "%.4f", fraction);
    return withPort(port, [&](Port& p) { return p.setPlayPosition(fraction); });
}

KXPLAY_API int KXPLAY_ShowFromOffset(int port, int ms)
{
    record("KXPLAY_ShowFromOffset", port, "%d", ms);
    return withPort(port, [&](Port& p) { return p.showFromOffset(ms); });
}

KXPLAY_API int KXPLAY_SetBufferLevelCallback(int port, int highBytes, int lowBytes, KxBufferLevelCallback callback,
                                             void* user)
{
    // The %p conversion expects a void pointer, hence the cast of the function pointer.
    record("KXPLAY_SetBufferLevelCallback", port, "%d,%d,%p", highBytes, lowBytes, reinterpret_cast<void*>(callback));
    return withPort(port, [&](Port& p) { return p.setBufferLevelCallback(highBytes, lowBytes, callback, user); });
}

KXPLAY_API int getFileTime(int port)
{
    record("getFileTime", port);
    std::shared_ptr<Port> p = kxplay::find(port);
    // Not through withPort, which would turn a length of 90 seconds into 1. An unknown port gives
    // 0.
    return p != nullptr ? p->fileSeconds() : 0;
}

KXPLAY_API int setFileEndCallback(int port, KxFileEndCallback callback, void* user)
{
    record("setFileEndCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setFileEndCallback(callback, user); });
}

KXPLAY_API int setFileTimeCallback(int port, KxFileTimeCallback callback, void* user)
{
    record("setFileTimeCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setFileTimeCallback(callback, user); });
}

KXPLAY_API int setFileIndexCallback(int port, KxFileIndexCallback callback, void* user)
{
    record("setFileIndexCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setFileIndexCallback(callback, user); });
}

KXPLAY_API int setDecryptKey(int port, const char* key, int length)
{
    // The key itself is never recorded.
    record("setDecryptKey", port, "%d", length);
    return withPort(port, [&](Port& p) { return p.setDecryptKey(key, length); });
}

KXPLAY_API int setKeyCheckCallback(int port, KxKeyCheckCallback callback, void* user)
{
    record("setKeyCheckCallback", port, "%s", callback != nullptr ? "set" : "null");
    return withPort(port, [&](Port& p) { return p.setKeyCheckCallback(callback, user); });
}

KXPLAY_API int PLAY_OpenAudioRecord(KxAudioRecordCallback callback, int bits, int sampleRate, int blockBytes,
                                    int reserved, void* user)
{
    // Audio capture belongs to no port, so it is recorded under -1.
    record("PLAY_OpenAudioRecord", -1, "%d,%d,%d", bits, sampleRate, blockBytes);
    (void)reserved;
    return kxplay::openCapture(callback, bits, sampleRate, blockBytes, user);
}

KXPLAY_API int closeAudioRecord(void)
{
    record("closeAudioRecord", -1);
    return kxplay::closeCapture();
}

KXPLAY_API void KXPLAY_TestReset(void)
{
    // Clears the record of calls alone; open ports and the sounding port stay as they are.
    kxplay::Library& l = kxplay::lib();
    std::lock_guard<std::mutex> lk(l.callLock);
    l.counts.clear();
    l.lines.clear();
}

KXPLAY_API int KXPLAY_TestCallCount(const char* name, int port)
{
    // Needed before the lookup, since building a std::string from a null pointer is undefined.
    if (name == nullptr) {
        return 0;
    }
    kxplay::Library& l = kxplay::lib();
    std::lock_guard<std::mutex> lk(l.callLock);
    // Uses find rather than the index operator, so asking for a name does not add an empty entry.
    auto it = l.counts.find(name);
    if (it == l.counts.end()) {
        return 0;
    }
    // Here -1 means the total over all ports, including calls recorded under -1 itself. With
    // counts of 1 under -1, 2 under port 0 and 1 under port 3, asking for -1 gives 4, for 3 gives
    // 1 and for 7 gives 0.
    if (port != -1) {
        auto p = it->second.find(port);
        return p != it->second.end() ? p->second : 0;
    }
    int total = 0;
    for (const auto& p : it->second) {
        total += p.second;
    }
    return total;
}

KXPLAY_API int KXPLAY_TestCalls(char* out, int size)
{
    kxplay::Library& l = kxplay::lib();
    std::string text;
    {
        std::lock_guard<std::mutex> lk(l.callLock);
        for (const std::string& line : l.lines) {
            text += line;
            text += '\n';
        }
    }
    if (out != nullptr && size > 0) {
        // The check for size > 0 keeps size - 1 from going negative and turning into a huge
        // size_t. With size 10 and 25 characters of text, 9 are copied and out[9] gets the
        // terminator.
        const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    // The full length without the terminator, even if the copy was cut. A caller can pass null
    // first to learn the length, then provide one byte more; calls made in between can lengthen
    // the text.
    return static_cast<int>(text.size());
}

KXPLAY_API int KXPLAY_TestPortState(int port, KxPortTestState* state)
{
    if (state == nullptr) {
        return 0;
    }
    return withPort(port, [&](Port& p) {
        p.testState(*state);
        return true;
    });
}

KXPLAY_API int KXPLAY_TestFishEyeInfo(int port, unsigned short radius, unsigned short centerX,
                                      unsigned short centerY, int width, int height, int valid)
{
    return withPort(port, [&](Port& p) { return p.fireFishEyeInfo(radius, centerX, centerY, width, height, valid); });
}

KXPLAY_API int KXPLAY_TestPortCount(void)
{
    kxplay::Library& l = kxplay::lib();
    std::lock_guard<std::mutex> lk(l.lock);
    int n = 0;
    for (const auto& p : l.ports) {
        // Counts occupied slots; a port already released but still in use by a running call is not
        // included.
        n += p != nullptr ? 1 : 0;
    }
    return n;
}

KXPLAY_API int KXPLAY_SetPacing(int port, int on)
{
    return withPort(port, [&](Port& p) { return p.setPacing(on != 0); });
}

KXPLAY_API int KXPLAY_SetDecodeThreads(int port, int count, int frameThreads)
{
    return withPort(port, [&](Port& p) { return p.setDecodeThreads(count, frameThreads != 0); });
}

KXPLAY_API int KXPLAY_InputEnd(int port)
{
    return withPort(port, [](Port& p) { return p.inputEnd(); });
}

KXPLAY_API void KXPLAY_SetStreamDemuxerMaker(KxStreamDemuxerMaker maker)
{
    // The maker is set for the library as a whole, not for one port, hence the -1.
    record("KXPLAY_SetStreamDemuxerMaker", -1, "%s", maker != nullptr ? "set" : "null");
    kxplay::setStreamDemuxerMaker(maker);
}
