/*
 * Plays one port: a worker thread turns pushed stream bytes or the units of a file into paced,
 * decoded pictures and hands them to render sinks and application callbacks. The control methods
 * change shared state under m_lock and wake the worker, which compares a run number and a reset
 * generation to see that it must end or drop what it holds. m_workerLock is held for a whole run,
 * as the worker uses source, file and decoder without m_lock. Where several are held, the order is
 * m_ctrlLock, m_workerLock, m_lock. Application callbacks run under the recursive m_cbLock with
 * m_lock released, so they can call back into the port.
 */
#include "port.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <utility>
#include <shared_mutex>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "audio.h"
#include "decoder.h"
#include "file_source.h"
#include "frame_source.h"
#include "picture.h"
#include "streamsvr_streamparser/kxframe.h"

namespace kxplay {

namespace {

// A jump in the running millisecond counter larger than this is a new start
// of the source, not a pause of the camera.
constexpr int kMaxFrameGapMs = 5000;
// Used where a unit tells no frame rate or no time: 40 ms is 25 pictures a second.
constexpr int kDefaultFrameMs = 40;
// Behind by more than this, the pace starts over instead of hurrying.
constexpr int64_t kMaxLagMs = 1000;
// On libjpeg's scale of 0 to 100.
constexpr int kJpegQuality = 90;
// Input silent this long ends a partly received unit of a recording.
constexpr int kPartialUnitWaitMs = 400;
// A stream whose clock goes back this far before a skip's first picture
// has started over: the skip is dropped.
constexpr int64_t kSkipJumpBackUs = 5000000;

// Held shared while sinks are called, so several ports can deliver at once, and exclusively while
// the set changes.
std::shared_mutex g_sinkLock;
// The set is not destroyed at process exit, so a thread still delivering then finds it intact.
std::set<KxRenderSink*>& sinks()
{
    static std::set<KxRenderSink*>* s = new std::set<KxRenderSink*>();
    return *s;
}

// Unpacks year since 2000, month, day, hour, minute and second from 6, 4, 5, 5, 6 and 6 bits,
// highest first: 0x60CA7209 is 2024-03-05 07:08:09. Zero means no time was sent and gives the
// present local time.
KxSystemTime unpackLocal(uint32_t packed, int millisecond)
{
    KxSystemTime t = KxSystemTime();
    struct tm tmv = tm();
    if (packed != 0) {
        tmv.tm_year = static_cast<int>(packed >> 26) + 100;
        tmv.tm_mon = static_cast<int>((packed >> 22) & 0x0F) - 1;
        tmv.tm_mday = static_cast<int>((packed >> 17) & 0x1F);
        tmv.tm_hour = static_cast<int>((packed >> 12) & 0x1F);
        tmv.tm_min = static_cast<int>((packed >> 6) & 0x3F);
        tmv.tm_sec = static_cast<int>(packed & 0x3F);
        // Normalises the fields and gives the weekday; no zone involved.
        time_t asUtc = timegm(&tmv);
        gmtime_r(&asUtc, &tmv);
    } else {
        const time_t now = time(nullptr);
        localtime_r(&now, &tmv);
    }
    t.year = static_cast<uint16_t>(tmv.tm_year + 1900);
    t.month = static_cast<uint16_t>(tmv.tm_mon + 1);
    t.dayOfWeek = static_cast<uint16_t>(tmv.tm_wday);
    t.day = static_cast<uint16_t>(tmv.tm_mday);
    t.hour = static_cast<uint16_t>(tmv.tm_hour);
    t.minute = static_cast<uint16_t>(tmv.tm_min);
    t.second = static_cast<uint16_t>(tmv.tm_sec);
    // A millisecond outside 0 to 999 becomes 0.
    t.milliseconds = static_cast<uint16_t>(millisecond >= 0 && millisecond < 1000 ? millisecond : 0);
    return t;
}

}  // namespace

// Keeps the bare pointer, so the sink has to live until unregisterSink returns. Null and a sink
// already registered give false.
bool registerSink(KxRenderSink* sink)
{
    if (sink == nullptr) {
        return false;
    }
    std::unique_lock<std::shared_mutex> lk(g_sinkLock);
    return sinks().insert(sink).second;
}

// Waits for deliveries under way; after it returns no call to this sink is running or will start.
// For the same reason a sink must not call this from its own callbacks.
bool unregisterSink(KxRenderSink* sink)
{
    std::unique_lock<std::shared_mutex> lk(g_sinkLock);
    return sinks().erase(sink) > 0;
}

Port::Port(int id) : m_id(id) {}

// A worker holds a shared_ptr to the port, so destruction starts only when no run needs it any
// more.
Port::~Port()
{
    stop();
    std::lock_guard<std::mutex> worker(m_workerLock);
    m_decoder.reset();
    m_source.reset();
    m_file.reset();
    av_frame_free(&m_lastPicture);
    if (m_record != nullptr) {
        fclose(m_record);
    }
}

// Accepted only while the port is closed.
bool Port::setMemMinimized()
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_open) {
        return false;
    }
    m_memMinimized = true;
    return true;
}

// Prepares the buffer but starts no thread; play does that. bufferBytes limits what input accepts,
// it is not allocated here.
bool Port::openStream(int bufferBytes)
{
    if (bufferBytes <= 0) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_open) {
        return false;
    }
    m_open = true;
    m_capacity = bufferBytes;
    m_endRequested = false;
    m_levelHigh = 0;
    m_levelLow = 0;
    m_levelArmed = false;
    m_skipAskedUs = -1;
    m_skipOffsetUs = -1;
    m_pending.clear();
    m_buffered = 0;
    // The source and decoder may still hold data of an earlier stream; the new generation makes
    // the next run clear them first.
    ++m_resetGen;
    return true;
}

bool Port::closeStream()
{
    // Before m_lock is taken: the worker needs that lock to finish, so joining it with the lock
    // held would hang.
    stop();
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open) {
        return false;
    }
    m_open = false;
    m_fileMode = false;
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_buffered = 0;
    m_levelHigh = 0;
    m_levelArmed = false;
    ++m_resetGen;
    m_regions.clear();
    m_window = nullptr;
    return true;
}

// Mode 1 matters to run, which then cuts a partly received unit once the input has fallen silent.
bool Port::setOpenMode(int mode)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_openMode = mode;
    return true;
}

bool Port::setLiveParameters(int a, int b, int c)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_liveParameters[0] = a;
    m_liveParameters[1] = b;
    m_liveParameters[2] = c;
    return true;
}

bool Port::setLargePictureAdjustment(int mode)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_largePicture = mode;
    return true;
}

// Shares m_cbLock with the calls themselves: from another thread this waits for a running
// callback, and afterwards the old one is not called again. The lock is recursive, so a callback
// may also replace itself. The other callback setters work alike.
bool Port::setDisplayCallback(KxDisplayCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_display = callback;
    m_displayUser = user;
    return true;
}

bool Port::setDemuxCallback(KxDemuxCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_demux = callback;
    m_demuxUser = user;
    return true;
}

bool Port::setFishEyeInfoCallback(KxFishEyeInfoCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_fishEye = callback;
    m_fishEyeUser = user;
    return true;
}

// Calls on the caller's thread; false when no callback is set.
bool Port::fireFishEyeInfo(unsigned short radius, unsigned short centerX, unsigned short centerY, int width,
                           int height, int valid)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    if (m_fishEye == nullptr) {
        return false;
    }
    m_fishEye(m_id, 0, radius, centerX, centerY, width, height, 0, 0, valid, m_fishEyeUser);
    return true;
}

bool Port::setDrawCallback(KxDrawCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_draw = callback;
    m_drawUser = user;
    return true;
}

// Starts the worker, or adjusts a running one: the same window returns to normal speed, another
// window takes over region 0. Needs a port owned by a shared_ptr, because shared_from_this is
// handed to the thread.
bool Port::play(void* window)
{
    std::lock_guard<std::mutex> ctrl(m_ctrlLock);
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open) {
        return false;
    }
    if (m_thread.joinable()) {
        if (window == m_window) {
            m_speed = 1.0f;
            m_paceValid = false;
            m_cv.notify_all();
        } else {
            m_window = window;
            m_regions[0] = window;
        }
        return true;
    }
    m_window = window;
    // A null window leaves the regions as they are, so playing without a window still decodes and
    // calls back.
    if (window != nullptr) {
        m_regions[0] = window;
    }
    m_paceValid = false;
    // Counted here and not in the thread, so testState reports playing as soon as play returns.
    ++m_activeWorkers;
    const uint64_t runId = ++m_runId;
    m_thread = std::thread(&Port::run, this, shared_from_this(), runId);
    return true;
}

// Ends the current run and waits for it; true also when none is running.
bool Port::stop()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> ctrl(m_ctrlLock);
        if (!m_thread.joinable()) {
            return true;
        }
        {
            std::lock_guard<std::mutex> lk(m_lock);
            // The worker was given the old number and ends when it sees the change.
            ++m_runId;
            m_cv.notify_all();
        }
        // Taken out under m_ctrlLock but joined after its release, so a callback the worker is in
        // can still call play or stop.
        worker = std::move(m_thread);
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own callbacks: it ends after that returns.
        worker.detach();
    } else {
        worker.join();
    }
    return true;
}

// The windows are collected under m_lock and called after its release, so onClear can use the
// port.
bool Port::cleanScreen(float red, float green, float blue, float alpha)
{
    std::vector<void*> windows;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_cleanColour[0] = red;
        m_cleanColour[1] = green;
        m_cleanColour[2] = blue;
        m_cleanColour[3] = alpha;
        ++m_cleanCount;
        for (const auto& r : m_regions) {
            windows.push_back(r.second);
        }
    }
    std::shared_lock<std::shared_mutex> sl(g_sinkLock);
    for (void* w : windows) {
        KxRenderSink* sink = static_cast<KxRenderSink*>(w);
        // A window is an opaque pointer until found in the set; one that is not registered is not
        // dereferenced.
        if (sinks().count(sink) != 0 && sink->onClear != nullptr) {
            sink->onClear(red, green, blue, alpha, sink->user);
        }
    }
    return true;
}

// Regions run from 0 to 15, and play uses 0. Disabling ignores the window argument.
bool Port::setDisplayRegion(int region, void* window, bool enable)
{
    if (region < 0 || region > 15) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (enable) {
        if (window == nullptr) {
            return false;
        }
        m_regions[region] = window;
    } else {
        m_regions.erase(region);
    }
    return true;
}

// Copies the block in whole or refuses it in whole, so after a false for lack of room the same
// block can be sent again. With a capacity of 100 and 80 buffered, 30 more are refused, while an
// empty buffer takes even 500.
bool Port::input(const void* data, int length)
{
    if (data == nullptr || length <= 0) {
        return false;
    }
    int64_t level;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_open || m_fileMode) {
            return false;
        }
        // An empty buffer takes any block, so one unit larger than the buffer
        // still plays.
        if (m_buffered > 0 && m_buffered + length > m_capacity) {
            // The source is told when there is room again.
            m_levelArmed = m_levelHigh > 0;
            return false;
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_pending.insert(m_pending.end(), p, p + length);
        // Counts bytes from here until the worker has finished with their unit, not just those
        // still in m_pending.
        m_buffered += length;
        // Data after an announced end calls for another drain.
        m_endDrained = false;
        level = levelCrossing();
        m_cv.notify_all();
    }
    // After m_lock is released, since the callback may well call input again.
    fireLevel(level);
    return true;
}

// Call with m_lock held. Reports each crossing once: at the high mark it returns the level and
// arms, at the low mark it returns the level and disarms, otherwise it gives -1. With marks 800
// and 200 and a capacity of 1000, filling to 800 reports once, then nothing until 200 or less
// remain.
int64_t Port::levelCrossing()
{
    if (m_levelHigh <= 0) {
        return -1;
    }
    if (!m_levelArmed) {
        if (m_buffered < m_levelHigh) {
            return -1;
        }
        m_levelArmed = true;
        return m_buffered;
    }
    // A low mark above half the capacity is lowered, so the report comes with real room: low 200
    // and capacity 300 wait for 150.
    const int64_t room = std::min<int64_t>(m_levelLow, m_capacity / 2);
    if (m_buffered > room) {
        return -1;
    }
    m_levelArmed = false;
    return m_buffered;
}

// Call without m_lock. A negative level means nothing to report, so the result of levelCrossing
// can be passed straight on.
void Port::fireLevel(int64_t level)
{
    if (level < 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> cb(m_cbLock);
    if (m_level != nullptr) {
        m_level(m_id, static_cast<int>(std::min<int64_t>(level, INT32_MAX)), m_levelUser);
    }
}

// Needs an open stream and 0 <= low < high; a null callback switches the reports off. Marks and
// callback sit under different locks, which are taken one after the other and not nested.
bool Port::setBufferLevelCallback(int highBytes, int lowBytes, KxBufferLevelCallback callback, void* user)
{
    if (callback != nullptr && (lowBytes < 0 || highBytes <= lowBytes)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_open || m_fileMode) {
            return false;
        }
        m_levelHigh = callback != nullptr ? highBytes : 0;
        m_levelLow = callback != nullptr ? lowBytes : 0;
        m_levelArmed = false;
    }
    std::lock_guard<std::recursive_mutex> cb(m_cbLock);
    m_level = callback;
    m_levelUser = user;
    return true;
}

// Drops steps not yet used and restarts the pace, so the time spent paused is not caught up
// afterwards.
bool Port::pause(bool on)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open) {
        return false;
    }
    m_paused = on;
    m_steps = 0;
    m_paceValid = false;
    m_cv.notify_all();
    return true;
}

bool Port::setSpeed(float speed)
{
    // The negated test refuses NaN as well.
    if (!(speed > 0.0f) || speed > 64.0f) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open) {
        return false;
    }
    m_speed = speed;
    // Due times are computed from one base with one speed, so a new speed needs a new base.
    m_paceValid = false;
    m_cv.notify_all();
    return true;
}

// Throws away the buffered stream data but keeps the port open and playing. The new generation
// makes the worker clear source and decoder, and keeps it from subtracting old units from the
// zeroed count.
bool Port::reset()
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open) {
        return false;
    }
    if (m_fileMode) {
        // A file has no buffer of pushed bytes to drop.
        return true;
    }
    m_pending.clear();
    m_buffered = 0;
    ++m_resetGen;
    m_paceValid = false;
    m_endRequested = false;
    // Whoever resets knows the room it made: no level call from here, where
    // the caller may hold locks a level callback needs.
    m_levelArmed = false;
    m_cv.notify_all();
    return true;
}

// Shows the last picture again on the caller's thread, with the present scale and shift; false
// before the first picture.
bool Port::refresh()
{
    AVFrame* copy = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_pictureLock);
        if (m_lastPicture == nullptr) {
            return false;
        }
        // A second reference to the same pixels, so m_pictureLock is free while the sinks run and
        // the worker can replace its picture.
        copy = av_frame_clone(m_lastPicture);
    }
    if (copy == nullptr) {
        return false;
    }
    deliverToSinks(copy, copy->pts);
    av_frame_free(&copy);
    return true;
}

// Steps add up: three calls while paused let three pictures through.
bool Port::stepOne()
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open || !m_paused) {
        return false;
    }
    ++m_steps;
    m_cv.notify_all();
    return true;
}

bool Port::setSound(bool on)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_soundOn = on;
    return true;
}

// The pixels are copied under the lock and encoded after it, so writing the file does not hold up
// the worker.
bool Port::capture(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    Picture picture;
    {
        std::lock_guard<std::mutex> lk(m_pictureLock);
        if (m_lastPicture == nullptr || !copyPicture(m_lastPicture, picture)) {
            return false;
        }
    }
    return writeJpeg(picture, path, kJpegQuality);
}

bool Port::startRecord(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // The new file is opened first: if that fails, a recording under way goes on.
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_recordLock);
    if (m_record != nullptr) {
        fclose(m_record);
    }
    m_record = f;
    return true;
}

// A length of 0 succeeds while recording. A short write gives false and leaves the recording open.
bool Port::writeData(const void* data, int length)
{
    if (data == nullptr || length < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_recordLock);
    if (m_record == nullptr) {
        return false;
    }
    return fwrite(data, 1, static_cast<size_t>(length), m_record) == static_cast<size_t>(length);
}

bool Port::stopRecord()
{
    std::lock_guard<std::mutex> lk(m_recordLock);
    if (m_record == nullptr) {
        return false;
    }
    // Closing writes out what stdio still buffers, so a full disk may show up here.
    const bool ok = fclose(m_record) == 0;
    m_record = nullptr;
    return ok;
}

float Port::scale() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_scale;
}

// Factors multiply: two calls with 2 give a scale of 4. translate adds its shifts in the same
// cumulative way.
bool Port::setScale(float factor)
{
    if (!(factor > 0.0f)) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    m_scale *= factor;
    return true;
}

float Port::translateX() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_translate[0];
}

float Port::translateY() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_translate[1];
}

bool Port::translate(float dx, float dy)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_translate[0] += dx;
    m_translate[1] += dy;
    return true;
}

bool Port::setIdentity()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_scale = 1.0f;
    m_translate[0] = m_translate[1] = 0.0f;
    return true;
}

bool Port::setFishEye(bool open)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_fishEyeOpen = open;
    return true;
}

bool Port::isFishEyeOpen() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_fishEyeOpen;
}

// Copies length raw bytes; no terminator is needed.
bool Port::setDecryptKey(const char* key, int length)
{
    if (key == nullptr || length <= 0) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    m_decryptKey.assign(key, key + length);
    return true;
}

bool Port::setKeyCheckCallback(KxKeyCheckCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_keyCheck = callback;
    m_keyCheckUser = user;
    return true;
}

// Works with a copy of the key, so setDecryptKey need not wait for the decryption. The clear bytes
// are in m_clearBody until the next unit is decrypted.
bool Port::decryptUnit(const StreamUnit& unit)
{
    std::vector<uint8_t> key;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        key = m_decryptKey;
    }
    return decryptBody(unit, key, m_clearBody);
}

// Opens the file before taking any lock that a worker or other callers need, hence the second test
// of m_open further down. Indexing is left to the first run.
bool Port::openFile(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_open) {
            return false;
        }
    }
    std::unique_ptr<FileSource> file = openFileSource(path);
    if (file == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> ctrl(m_ctrlLock);
    // Once this is held no worker is using m_file.
    std::lock_guard<std::mutex> worker(m_workerLock);
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_open) {
        return false;
    }
    m_file = std::move(file);
    m_fileIndexed = false;
    m_fileBad = false;
    m_fileEnded = false;
    m_haveUnit = false;
    m_showFromUs = -1;
    m_fileDurationUs = 0;
    m_positionUs = 0;
    m_fileSeconds = 0;
    m_open = true;
    m_fileMode = true;
    m_seekFraction = -1.0f;
    m_pending.clear();
    m_buffered = 0;
    ++m_resetGen;
    return true;
}

// Stops the worker before taking the locks it needs to finish, then tests m_fileMode again because
// another thread may have closed the file meanwhile.
bool Port::closeFile()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_open || !m_fileMode) {
            return false;
        }
    }
    stop();
    std::lock_guard<std::mutex> worker(m_workerLock);
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_fileMode) {
        return false;
    }
    m_file.reset();
    m_open = false;
    m_fileMode = false;
    m_regions.clear();
    m_window = nullptr;
    ++m_resetGen;
    return true;
}

// Streams only. The request waits for the next video unit with a presentation time and counts from
// there; a later call before that replaces it.
bool Port::showFromOffset(int ms)
{
    if (ms < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open || m_fileMode) {
        return false;
    }
    m_skipAskedUs = static_cast<int64_t>(ms) * 1000;
    return true;
}

// Leaves a request for the worker, which does the seeking. Of several requests made before it
// wakes the last one counts, and NaN is refused by the negated test.
bool Port::setPlayPosition(float fraction)
{
    if (!(fraction >= 0.0f && fraction <= 1.0f)) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open || !m_fileMode) {
        return false;
    }
    m_seekFraction = fraction;
    ++m_resetGen;
    m_paceValid = false;
    m_cv.notify_all();
    return true;
}

float Port::playPosition() const
{
    // Read once, so the test for zero and the division use the same value. Before indexing it is 0
    // and the position reads 0.
    const int64_t total = m_fileDurationUs;
    if (total <= 0) {
        return 0.0f;
    }
    const double f = static_cast<double>(m_positionUs) / static_cast<double>(total);
    return static_cast<float>(std::min(std::max(f, 0.0), 1.0));
}

bool Port::setFileEndCallback(KxFileEndCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_fileEnd = callback;
    m_fileEndUser = user;
    return true;
}

bool Port::setFileTimeCallback(KxFileTimeCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_fileTime = callback;
    m_fileTimeUser = user;
    return true;
}

bool Port::setFileIndexCallback(KxFileIndexCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lk(m_cbLock);
    m_fileIndex = callback;
    m_fileIndexUser = user;
    return true;
}

// Off lets pictures through as fast as they decode; pausing still holds them.
bool Port::setPacing(bool on)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_pacing = on;
    m_paceValid = false;
    m_cv.notify_all();
    return true;
}

// Read by a run that has to create the decoder; a decoder that already exists keeps its settings.
bool Port::setDecodeThreads(int count, bool frameThreads)
{
    if (count < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    m_threads = count;
    m_frameThreads = frameThreads;
    return true;
}

// Asks the worker to bring out the last pictures once it has taken all pending bytes. More input
// or a reset may follow.
bool Port::inputEnd()
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_open || m_fileMode) {
        return false;
    }
    m_endRequested = true;
    m_endDrained = false;
    m_cv.notify_all();
    return true;
}

// The parts are read one after another under different locks, so together they need not describe a
// single moment.
void Port::testState(KxPortTestState& s) const
{
    s = KxPortTestState();
    {
        std::lock_guard<std::mutex> lk(m_lock);
        s.open = m_open;
        s.playing = m_activeWorkers > 0;
        s.paused = m_paused;
        s.speed = m_speed;
        s.bufferBytes = m_capacity;
        s.bufferedBytes = static_cast<int>(m_buffered);
        s.memMinimized = m_memMinimized;
        s.openMode = m_openMode;
        memcpy(s.liveParameters, m_liveParameters, sizeof(s.liveParameters));
        s.largePictureAdjustment = m_largePicture;
        memcpy(s.cleanColour, m_cleanColour, sizeof(s.cleanColour));
        s.cleanCount = m_cleanCount;
        s.regionWindows = static_cast<int>(m_regions.size());
        s.soundOn = m_soundOn;
    }
    {
        std::lock_guard<std::mutex> lk(const_cast<std::mutex&>(m_recordLock));
        s.recording = m_record != nullptr;
    }
    s.framesDemuxed = m_framesDemuxed;
    s.framesDecoded = m_framesDecoded;
    s.framesShown = m_framesShown;
    s.width = m_width;
    s.height = m_height;
}

// The worker thread for a stream: waits for data, a reset or an end, feeds the source and
// processes the units it gives. self keeps the port alive even when the thread has been detached.
void Port::run(std::shared_ptr<Port> self, uint64_t runId)
{
    // A new run waits here until a detached earlier one has really ended.
    std::lock_guard<std::mutex> worker(m_workerLock);
    // Kept from run to run, so units not yet played survive a stop followed by play.
    if (m_source == nullptr) {
        m_source = makeStreamFrameSource();
    }
    int threads;
    bool frameThreads;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        threads = m_threads;
        frameThreads = m_frameThreads;
    }
    // Decoder settings apply from the next key frame of a new decoder.
    if (m_decoder == nullptr) {
        m_decoder.reset(new VideoDecoder());
        m_decoder->setThreads(threads, frameThreads);
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_fileRun = m_fileMode;
    }
    if (m_fileRun) {
        runFile(runId);
        std::lock_guard<std::mutex> lk(m_lock);
        --m_activeWorkers;
        return;
    }
    std::vector<uint8_t> chunk;
    // A run starts with the units an earlier run left in the source.
    bool leftover = true;
    for (;;) {
        bool drain = false;
        bool stale = false;
        bool cutPartial = false;
        {
            std::unique_lock<std::mutex> lk(m_lock);
            const auto ready = [&] {
                return leftover || !running(runId) || m_resetGen != m_workerGen || !m_pending.empty() ||
                       (m_endRequested && !m_endDrained);
            };
            // A recording's last frame of a stream whose frames end only where
            // the next begins is cut once the input has stopped for a while,
            // unless the source pauses on level events and says its end.
            if (m_openMode == 1 && m_levelHigh == 0 && m_source->holdsPartial()) {
                // wait_for returns the state of ready, so this is true only when the whole wait
                // passed with nothing to do.
                cutPartial = !m_cv.wait_for(lk, std::chrono::milliseconds(kPartialUnitWaitMs), ready);
            } else {
                m_cv.wait(lk, ready);
            }
            leftover = false;
            if (!running(runId)) {
                break;
            }
            // Noted under the lock, acted on after it; every unit of this pass is then checked
            // against this generation.
            if (m_resetGen != m_workerGen) {
                m_workerGen = m_resetGen;
                stale = true;
                // Nothing of the new position shown yet: the skip waits for
                // the first picture of the data after this reset.
                if (m_streamShowFromUs >= 0 && m_skipAskedUs < 0) {
                    m_skipAskedUs = m_skipOffsetUs;
                }
                m_streamShowFromUs = -1;
            }
            // Swapping takes all pending bytes without copying, and gives m_pending the emptied
            // storage for reuse.
            chunk.clear();
            chunk.swap(m_pending);
            // The end is taken up only in a pass without new bytes, so complete units come first.
            if (m_endRequested && !m_endDrained && chunk.empty()) {
                m_endDrained = true;
                drain = true;
            }
        }
        // Has to come before the push below, or the first bytes after a reset would be dropped
        // too.
        if (stale) {
            m_source->clear();
            m_decoder->flush();
            m_pace = PaceClock();
            m_unitDemuxed = false;
        }
        if (!chunk.empty()) {
            m_source->push(chunk.data(), chunk.size());
        }
        StreamUnit unit;
        size_t skipped = 0;
        while (m_source->next(unit, skipped)) {
            // False means stop or reset during the wait. The unit is not consumed, so a later run
            // gets it again, unless a reset clears the source.
            if (!processUnit(unit, runId, m_workerGen)) {
                break;
            }
            m_source->consume();
        }
        const bool ending = cutPartial || drain;
        if (ending && m_source->flush(unit)) {
            // The stream has stopped: this unit's pictures and those the
            // decoder holds back for reordering are the last ones. They show
            // after its bytes left the buffer, and only the very last reports
            // the buffer empty, so an end of play is seen after all of them.
            std::vector<AVFrame*> last;
            // While this is set, takePicture gathers pictures instead of showing them.
            m_collect = &last;
            // A demultiplexer may give out more than one frame at the end.
            bool whole = processUnit(unit, runId, m_workerGen);
            while (whole) {
                m_source->consume();
                if (!m_source->flush(unit)) {
                    break;
                }
                whole = processUnit(unit, runId, m_workerGen);
            }
            if (whole) {
                m_framesDecoded += m_decoder->drain([this](const AVFrame* f) { takePicture(f); });
                // The decoder has just been drained, so the drain at the end of the pass is not
                // needed.
                drain = false;
            }
            m_collect = nullptr;
            for (size_t i = 0; i < last.size(); ++i) {
                // Added to the reported buffer level: with three pictures they report at least 2,
                // 1 and 0.
                m_heldBack = static_cast<int>(last.size() - 1 - i);
                showPicture(last[i]);
                av_frame_free(&last[i]);
            }
            m_heldBack = 0;
        }
        if (ending) {
            skipped += m_source->leftover();
        }
        // Bytes that belonged to no unit were counted by input as well; without this the buffer
        // would never read empty. After a reset the count has started anew and must be left alone.
        if (skipped > 0) {
            int64_t level = -1;
            {
                std::lock_guard<std::mutex> lk(m_lock);
                if (m_resetGen == m_workerGen) {
                    m_buffered -= static_cast<int64_t>(skipped);
                    level = levelCrossing();
                }
            }
            fireLevel(level);
        }
        // Reached with no partial unit flushed: the pictures held back for reordering are shown
        // directly.
        if (drain) {
            m_framesDecoded += m_decoder->drain([this](const AVFrame* f) { showPicture(f); });
        }
    }
    std::lock_guard<std::mutex> lk(m_lock);
    --m_activeWorkers;
}

// Runs on the worker at the first run of a file and reports its times, then whether it is usable.
// An unusable file reports 0 and 0 as times and 0 as index result.
void Port::indexFile()
{
    m_fileIndexed = true;
    FileFacts facts;
    m_fileBad = m_file == nullptr || !m_file->index(facts);
    int begin = 0;
    int end = 0;
    if (!m_fileBad) {
        m_fileDurationUs = facts.durationUs;
        // Rounded to the nearest second, but at least 1: 2,400,000 us gives 2 and 200,000 us gives
        // 1.
        m_fileSeconds = static_cast<int>(std::max<int64_t>((facts.durationUs + 500000) / 1000000, 1));
        // With a known start the callback gets begin and end as UTC seconds, otherwise 0 and the
        // length.
        if (facts.beginUtc > 0) {
            begin = static_cast<int>(facts.beginUtc);
            end = static_cast<int>(facts.endUtc);
        } else {
            end = m_fileSeconds;
        }
    }
    std::lock_guard<std::recursive_mutex> cb(m_cbLock);
    if (m_fileTime != nullptr) {
        m_fileTime(m_id, begin, end, m_fileTimeUser);
    }
    if (m_fileIndex != nullptr) {
        m_fileIndex(m_id, m_fileBad ? 0 : 1, m_fileIndexUser);
    }
}

// The worker loop for a file. It stays alive after the end, so a later seek goes on without
// another play, and the unit kept in m_haveUnit lets play resume where stop cut in.
void Port::runFile(uint64_t runId)
{
    if (!m_fileIndexed) {
        indexFile();
    }
    for (;;) {
        float seekTo = -1.0f;
        bool stale = false;
        uint64_t gen;
        {
            std::unique_lock<std::mutex> lk(m_lock);
            // A bad or finished file leaves nothing to read, so the wait then lasts until a stop
            // or a new generation.
            m_cv.wait(lk, [&] {
                return !running(runId) || m_resetGen != m_workerGen || !(m_fileBad || m_fileEnded);
            });
            if (!running(runId)) {
                break;
            }
            if (m_resetGen != m_workerGen) {
                m_workerGen = m_resetGen;
                stale = true;
                // Negative when the generation changed for another reason than a seek, such as
                // opening the file.
                seekTo = m_seekFraction;
                m_seekFraction = -1.0f;
            }
            gen = m_workerGen;
        }
        if (stale) {
            m_decoder->flush();
            m_pace = PaceClock();
            m_unitDemuxed = false;
            if (seekTo >= 0.0f && !m_fileBad) {
                // A fraction of 0.25 in a file of 60,000,000 us gives 15,000,000.
                const int64_t target = static_cast<int64_t>(static_cast<double>(seekTo) * m_fileDurationUs);
                m_haveUnit = false;
                m_fileEnded = false;
                // Pictures that end at or before the target are decoded, as later ones may depend
                // on them, but not shown.
                m_showFromUs = target;
                m_positionUs = target;
                if (!m_file->seek(target)) {
                    m_fileEnded = true;
                }
            }
        }
        if (m_fileBad || m_fileEnded) {
            continue;
        }
        if (!m_haveUnit) {
            m_haveUnit = m_file->next(m_fileUnit);
            if (!m_haveUnit) {
                // The decoder's last pictures come out before the end is reported.
                m_framesDecoded += m_decoder->drain([this](const AVFrame* f) { showPicture(f); });
                // Set before the callback: a seek made from within it raises the generation, and
                // the loop picks that up.
                m_fileEnded = true;
                m_showFromUs = -1;
                m_positionUs = m_fileDurationUs.load();
                std::lock_guard<std::recursive_mutex> cb(m_cbLock);
                if (m_fileEnd != nullptr) {
                    m_fileEnd(m_id, m_fileEndUser);
                }
                continue;
            }
        }
        // After false the unit stays for the next attempt; a seek discards it.
        if (processUnit(m_fileUnit, runId, gen)) {
            m_haveUnit = false;
        }
    }
}

// Blocks until the picture at paceTs may be shown; false when a stop or reset came first. Takes
// m_lock itself and looks at everything anew after each wake-up, so pause, speed and steps act at
// once.
bool Port::waitForPresentation(int64_t paceTs, uint64_t runId, uint64_t resetGen)
{
    std::unique_lock<std::mutex> lk(m_lock);
    for (;;) {
        if (!running(runId) || m_resetGen != resetGen) {
            return false;
        }
        if (m_paused) {
            if (m_steps > 0) {
                --m_steps;
                // The clock starts over after a step, so resuming does not hurry to make up for
                // the pause.
                m_paceValid = false;
                return true;
            }
            m_cv.wait(lk);
            continue;
        }
        if (!m_pacing) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // The first picture after a restart is shown at once and becomes the base for those that
        // follow.
        if (!m_paceValid) {
            m_paceValid = true;
            m_paceBase = now;
            m_paceBaseTs = paceTs;
            return true;
        }
        // With a base of 1000, a picture at 1080 and speed 2, it is due 40 ms after the base time.
        const double ms = static_cast<double>(paceTs - m_paceBaseTs) / m_speed;
        const auto due = m_paceBase + std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0));
        if (now >= due) {
            // Far behind, or stamped before the base: this picture goes out now and the next one
            // sets a new base.
            if (now - due > std::chrono::milliseconds(kMaxLagMs) || paceTs < m_paceBaseTs) {
                m_paceValid = false;
            }
            return true;
        }
        // May wake early when a control method notifies; the loop then decides again.
        m_cv.wait_until(lk, due);
    }
}

// Takes one unit through demux callback, pacing, buffer count and decoding. False means it was cut
// short before decoding and has to be offered again; m_unitDemuxed and pace.pending keep the steps
// already done from being repeated.
bool Port::processUnit(const StreamUnit& unit, uint64_t runId, uint64_t resetGen)
{
    if (!m_unitDemuxed) {
        m_unitDemuxed = true;
        ++m_framesDemuxed;
        std::lock_guard<std::recursive_mutex> cb(m_cbLock);
        if (m_demux != nullptr) {
            m_demux(m_id, unit.data, unit.length, m_demuxUser);
        }
    }
    PaceClock& pace = m_pace;
    if (unit.kind == FRAME_VIDEO) {
        // The pace advances once per unit, also when its wait was cut short.
        if (!pace.pending) {
            if (!pace.valid) {
                pace.valid = true;
            } else {
                // The stamp runs over at 16 bits: from 65530 to 14 the gap is 20. A stamp going
                // back by 20 reads as 65516 and is replaced by one frame time, such as 40 ms at 25
                // a second.
                int gap = static_cast<uint16_t>(unit.msStamp - pace.last);
                if (gap > kMaxFrameGapMs) {
                    gap = unit.frameRate > 0 ? 1000 / unit.frameRate : kDefaultFrameMs;
                }
                pace.ts += gap;
            }
            pace.last = unit.msStamp;
            pace.pending = true;
        }
        if (!m_fileRun && unit.presentUs >= 0) {
            int64_t asked;
            int64_t offset;
            {
                std::lock_guard<std::mutex> lk(m_lock);
                asked = m_skipAskedUs;
                // Taken once. The offset is remembered separately, so that a reset before anything
                // was shown can ask for the same skip again.
                m_skipAskedUs = -1;
                if (asked >= 0) {
                    m_skipOffsetUs = asked;
                }
                offset = m_skipOffsetUs;
            }
            if (asked >= 0) {
                // Asked for 1,500,000 and a first unit at 10,000,000, showing starts at
                // 11,500,000; a unit below 5,000,000 then cancels the skip.
                m_streamShowFromUs = unit.presentUs + asked;
            } else if (m_streamShowFromUs >= 0 &&
                       unit.presentUs < m_streamShowFromUs - offset - kSkipJumpBackUs) {
                // The stream's clock went back: the skip no longer means anything.
                m_streamShowFromUs = -1;
            }
        }
        // Pictures before a seek's target are decoded at once, not shown.
        const bool hidden =
            (m_showFromUs >= 0 && unit.mediaUs >= 0 && unit.mediaUs + unit.durationUs <= m_showFromUs) ||
            (m_streamShowFromUs >= 0 && unit.presentUs >= 0 && unit.presentUs + unit.frameUs <= m_streamShowFromUs);
        // A hidden unit does not wait, not even while paused. A picture that reaches past the
        // target counts as shown: with a target of 1,000,000, one from 980,000 lasting 40,000 is
        // not hidden.
        if (!hidden && !waitForPresentation(pace.ts, runId, resetGen)) {
            return false;
        }
        pace.pending = false;
    }
    {
        int64_t level = -1;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            // A reset has already zeroed the count, so this unit must neither be subtracted nor
            // decoded.
            if (m_resetGen != resetGen) {
                return false;
            }
            if (!m_fileRun) {
                // Done before decoding, so the level reported with a picture no longer includes
                // its own unit.
                m_buffered -= unit.inputBytes >= 0 ? unit.inputBytes : unit.length;
                level = levelCrossing();
            }
        }
        fireLevel(level);
    }
    // From here the unit counts as done: every return below is true, also when nothing could be
    // decoded.
    m_unitDemuxed = false;
    if (unit.kind == FRAME_AUDIO) {
        bool sound;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            sound = m_soundOn;
        }
        if (sound && kxplay::decodeAudio(unit.encodeCode, unit.body, unit.bodyLength, m_sound)) {
            kxplay::deliverSound(m_id, m_sound.data(), static_cast<int>(m_sound.size()),
                                 kxplay::audioRateOfCode(unit.sampleRateCode));
        }
        return true;
    }
    if (unit.kind != FRAME_VIDEO) {
        return true;
    }
    // Pictures can leave the decoder later and in another order than their units went in. The unit
    // number travels as pts and finds the times again: unit 70 uses slot 6. This holds while the
    // decoder lags by fewer than 64 units.
    UnitTime& t = m_unitTimes[m_unitCount % 64];
    t.localTime = unpackLocal(unit.dateTime, unit.millisecond);
    // The sender's clock comes first, then the position in the media, then a count of 40 ms per
    // unit, so unit 10 would get 400.
    if (unit.dateTime != 0) {
        const int ms = unit.millisecond >= 0 && unit.millisecond < 1000 ? unit.millisecond : 0;
        t.timeStamp = static_cast<int64_t>(Korvex::StreamSvr::kxframe_unpack_time(unit.dateTime)) * 1000 + ms;
    } else if (unit.mediaUs >= 0) {
        t.timeStamp = unit.mediaUs / 1000;
    } else {
        t.timeStamp = static_cast<int64_t>(m_unitCount) * kDefaultFrameMs;
    }
    t.mediaUs = unit.mediaUs;
    t.durationUs = unit.durationUs;
    t.presentUs = unit.presentUs;
    t.frameUs = unit.frameUs;
    const uint8_t* body = unit.body;
    if (unit.encryptKind >= 0) {
        if (!decryptUnit(unit)) {
            // Not shown: the application hears that the key does not fit.
            std::lock_guard<std::recursive_mutex> cb(m_cbLock);
            if (m_keyCheck != nullptr) {
                m_keyCheck(m_id, 0, m_keyCheckUser);
            }
            return true;
        }
        body = m_clearBody.data();
    }
    const int n = m_decoder->decode(unit.encodeCode, body, unit.bodyLength, static_cast<int64_t>(m_unitCount),
                                 [this](const AVFrame* f) { takePicture(f); });
    // Raised after decode, because pictures handed out during the call look up their times by this
    // number.
    ++m_unitCount;
    if (n > 0) {
        m_framesDecoded += n;
    }
    return true;
}

// Clones when gathering, so the picture outlives this callback; run frees the clones after showing
// them.
void Port::takePicture(const AVFrame* frame)
{
    if (m_collect != nullptr) {
        AVFrame* copy = av_frame_clone(frame);
        if (copy != nullptr) {
            m_collect->push_back(copy);
        }
        return;
    }
    showPicture(frame);
}

// Drops pictures before a seek or skip target, keeps the rest as the last picture and gives them
// to the sinks, then to the callbacks. Runs on the worker.
void Port::showPicture(const AVFrame* frame)
{
    const UnitTime& t = m_unitTimes[static_cast<uint64_t>(frame->pts) % 64];
    if (m_fileRun) {
        // Decoded just before a seek: not a picture of the new position.
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_resetGen != m_workerGen) {
            return;
        }
    }
    if (t.mediaUs >= 0) {
        if (m_showFromUs >= 0) {
            if (t.mediaUs + t.durationUs <= m_showFromUs) {
                return;
            }
            // The first picture to reach the target ends the seek, so later ones are no longer
            // compared.
            m_showFromUs = -1;
        }
        m_positionUs = t.mediaUs;
    }
    if (m_streamShowFromUs >= 0 && t.presentUs >= 0) {
        if (t.presentUs + t.frameUs <= m_streamShowFromUs) {
            return;
        }
        m_streamShowFromUs = -1;
    }
    {
        std::lock_guard<std::mutex> lk(m_pictureLock);
        // The frame is allocated once and reused; its old reference has to be released before it
        // takes a new one.
        if (m_lastPicture == nullptr) {
            m_lastPicture = av_frame_alloc();
        } else {
            av_frame_unref(m_lastPicture);
        }
        if (m_lastPicture != nullptr) {
            av_frame_ref(m_lastPicture, frame);
        }
    }
    m_width = frame->width;
    m_height = frame->height;
    ++m_framesShown;
    KxDisplayInfo info = KxDisplayInfo();
    info.kind = KX_FRAME_KIND_VIDEO;
    info.timeStamp = t.timeStamp;
    info.width = frame->width;
    info.height = frame->height;
    info.localTime = t.localTime;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        info.bufferedBytes = static_cast<int>(m_buffered) + m_heldBack;
    }
    // Before the callbacks, so an application told of the picture finds it already at the sinks.
    deliverToSinks(frame, t.timeStamp);
    std::lock_guard<std::recursive_mutex> cb(m_cbLock);
    if (m_display != nullptr) {
        m_display(m_id, &info, m_displayUser);
    }
    if (m_draw != nullptr) {
        m_draw(m_id, nullptr, m_drawUser);
    }
}

// Called by the worker and, through refresh, by application threads, so it works on local copies
// of the regions and the view transform.
void Port::deliverToSinks(const AVFrame* frame, int64_t timeStamp)
{
    std::vector<void*> windows;
    float scale;
    float tx;
    float ty;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        scale = m_scale;
        tx = m_translate[0];
        ty = m_translate[1];
        for (const auto& r : m_regions) {
            // A window set for several regions gets the picture once.
            if (std::find(windows.begin(), windows.end(), r.second) == windows.end()) {
                windows.push_back(r.second);
            }
        }
    }
    if (windows.empty()) {
        return;
    }
    // Held through the calls, so a sink cannot go away in the middle of one.
    std::shared_lock<std::shared_mutex> sl(g_sinkLock);
    Picture converted;
    KxRenderFrame out = KxRenderFrame();
    out.port = m_id;
    out.width = frame->width;
    out.height = frame->height;
    out.timeStamp = timeStamp;
    bool ready = false;
    for (void* w : windows) {
        KxRenderSink* sink = static_cast<KxRenderSink*>(w);
        if (sinks().count(sink) == 0 || sink->onFrame == nullptr) {
            continue;
        }
        // The planes are prepared at the first sink that wants them and shared by the others; with
        // no such sink nothing is converted.
        if (!ready) {
            // The planes are passed on in place, without a copy.
            if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
                for (int p = 0; p < 3; ++p) {
                    out.planes[p] = frame->data[p];
                    out.strides[p] = frame->linesize[p];
                }
            } else if (copyPicture(frame, converted)) {
                for (int p = 0; p < 3; ++p) {
                    out.planes[p] = converted.planes[p].data();
                    out.strides[p] = converted.strides[p];
                }
            } else {
                return;
            }
            // The window shows the zoomed part of the picture.
            Picture zoomed;
            // Needs its own target, since the source planes may lie in converted. When it returns
            // false the whole picture is shown.
            if (zoomPicture(out.planes, out.strides, out.width, out.height, scale, tx, ty, zoomed)) {
                converted = std::move(zoomed);
                for (int p = 0; p < 3; ++p) {
                    out.planes[p] = converted.planes[p].data();
                    out.strides[p] = converted.strides[p];
                }
            }
            ready = true;
        }
        // The planes belong to the frame or to a local picture, so a sink has to copy what it
        // wants to keep after returning.
        sink->onFrame(&out, sink->user);
    }
}

}  // namespace kxplay
