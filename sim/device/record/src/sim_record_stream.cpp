/*
 * Writes simulated recordings as a run of framed packets and plays them back from memory at their
 * recorded pace. open() reads a whole file and indexes its frames; from then on the bytes and the
 * index stay fixed and only the playback state changes, under m_lock. run(), on a thread of its
 * own, waits until the frame at m_pos is due and passes it to the procedure given to start(),
 * while the control calls move the position or the pace. SimRecordLibrary registers a factory that
 * opens such streams by path or by channel request.
 */
#include "devicesim_record/sim_record_stream.h"

#include <stdio.h>
#include <string.h>

#include <map>

#include "component/errors.h"
#include "infra/error.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"

namespace qzsim {

using Korvex::Ravud::CTime;
namespace KS = Korvex::StreamSvr;

namespace {

uint32_t le32(const uint8_t* p)
{
    // Lowest byte first: 18 01 00 00 gives 0x118, or 280. The top byte is made unsigned before its
    // shift, since 0x80 or more moved up 24 bits does not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t msOf(const CTime& t)
{
    return t.makeTime() * 1000;
}

// "yyyy-MM-dd HH:mm:ss"; false for anything else.
bool parseTime(const std::string& text, CTime& out)
{
    int y, mo, d, h, mi, s;
    char tail;
    // The extra %c catches whatever follows the seconds: "2026-01-02 03:04:05" fills six fields,
    // while a trailing Z makes seven and is refused.
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
        return false;
    }
    out = CTime(y, mo, d, h, mi, s);
    return true;
}

}  // namespace

bool writeRecording(const std::string& path, const std::vector<RecordFrame>& frames)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    uint32_t sequence = 0;
    bool ok = true;
    for (const RecordFrame& r : frames) {
        KS::KxFrameBuilder b;
        KS::kxframe_build_header(&b);
        KS::kxframe_type_from_frame(&b, r.letter);
        KS::kxframe_set_sequence(&b, sequence++);
        KS::kxframe_set_encode(&b, r.code);
        if (r.letter == 'A') {
            KS::kxframe_set_audio(&b, r.channels, r.rateCode);
        } else {
            KS::kxframe_set_frame_rate(&b, r.fps);
            KS::kxframe_set_size(&b, r.width, r.height);
        }
        KS::kxframe_set_time(&b, r.timeMs / 1000);
        // Only the low 16 bits of the milliseconds are kept here; open() joins them with the
        // seconds set above to get the full time back.
        KS::kxframe_set_ms_stamp(&b, static_cast<uint16_t>(r.timeMs & 0xFFFF));
        int headerLength = 0;
        const uint32_t total = KS::expand_len(&b, static_cast<int>(r.body.size()), &headerLength);
        std::vector<uint8_t> bytes(total);
        memcpy(bytes.data() + headerLength, r.body.data(), r.body.size());
        KS::kxframe_write_header(&b, bytes.data(), total);
        ok = ok && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    // fclose() stands first so that it runs after a failed write too, and its own result counts
    // because buffered bytes may fail only there.
    return fclose(f) == 0 && ok;
}

// Returns nullptr when the file cannot be opened or does not begin with a whole frame. A stream
// from here thus has at least one index entry, which seekByPos() and getCurrentTime() rely on when
// they use m_index.size() - 1.
SimRecordStream* SimRecordStream::open(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    SimRecordStream* s = new SimRecordStream();
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        s->m_bytes.insert(s->m_bytes.end(), buf, buf + n);
    }
    fclose(f);
    // The index: every whole frame from the start; a broken one ends it.
    size_t at = 0;
    while (at + 24 <= s->m_bytes.size()) {
        const uint8_t* p = s->m_bytes.data() + at;
        const uint32_t size = le32(p + 12);
        // size includes the header, and a size of 0 would keep the loop on the same spot. It is
        // compared with the bytes left, so that no sum can overflow.
        if (memcmp(p, "KXAV", 4) != 0 || size < 24 || size > s->m_bytes.size() - at) {
            break;
        }
        const uint64_t seconds = KS::kxframe_unpack_time(le32(p + 16));
        const uint16_t stamp = static_cast<uint16_t>(p[20] | p[21] << 8);
        // The stamp holds the low bits of the time in milliseconds.
        uint64_t ms = (seconds * 1000 & ~0xFFFFULL) | stamp;
        // The low 16 bits can wrap within the second, which leaves the joined value one block of
        // 65536 off. For 131100 ms the seconds give 131000, whose block starts at 65536, and the
        // stamp is 28: 65564 is more than a block below 132000, so 65536 is added and 131100 comes
        // out.
        if (ms > seconds * 1000 + 1000) {
            ms -= 0x10000;
        } else if (ms + 0x10000 < seconds * 1000 + 1000) {
            ms += 0x10000;
        }
        const int letter = KS::kxframe_frame_letter(p[4], p[5]);
        s->m_index.push_back(Entry{at, size, ms, letter == 'I' || letter == 1 || letter == 'J'});
        at += size;
    }
    if (s->m_index.empty()) {
        delete s;
        return nullptr;
    }
    return s;
}

SimRecordStream::~SimRecordStream()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SimRecordStream::destroy()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
            // Released from its own callback: the loop deletes it once the
            // callback has returned.
            m_running = false;
            m_destroyOnExit = true;
            // A detached thread is no longer joinable, so the destructor, which run() then calls
            // on this same thread, does not try to join itself.
            m_thread.detach();
            return;
        }
    }
    delete this;
}

Korvex::Ravud::CVersion SimRecordStream::getVersion() const
{
    return Korvex::Ravud::CVersion("Local.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Dec 17 2026");
}

// Index just past the last frame that limit() allows. Frame times are cut to whole seconds first,
// so the end second plays in full: with a limit of 10000 a frame at 10900 stays and one at 11000
// is dropped.
size_t SimRecordStream::endIndex() const
{
    size_t end = m_index.size();
    while (end > 0 && m_index[end - 1].timeMs / 1000 * 1000 > m_limitEndMs) {
        --end;
    }
    return end;
}

// Makes the frame at m_pos due now and the later ones relative to it. Call it with m_lock held
// after a change of position, speed or pause; otherwise time already passed would count at the new
// setting.
void SimRecordStream::restartPacing()
{
    m_paceBase = std::chrono::steady_clock::now();
    m_paceMs = m_pos < m_index.size() ? m_index[m_pos].timeMs : 0;
}

bool SimRecordStream::start(const Proc& proc)
{
    std::unique_lock<std::mutex> g(m_lock);
    if (m_running) {
        m_proc = proc;
        return true;
    }
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Started again from its own callback: the loop goes on.
            m_running = true;
            m_proc = proc;
            restartPacing();
            return true;
        }
        // The old loop needs m_lock to finish, so joining it with the lock held would block both
        // threads.
        g.unlock();
        m_thread.join();
        g.lock();
    }
    m_running = true;
    m_proc = proc;
    restartPacing();
    m_thread = std::thread(&SimRecordStream::run, this);
    return true;
}

bool SimRecordStream::stop(const Proc&)
{
    std::unique_lock<std::mutex> g(m_lock);
    m_running = false;
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        // Moving the thread out before unlocking leaves m_thread empty, so another stop() in the
        // meantime does not join it a second time.
        std::thread t = std::move(m_thread);
        g.unlock();
        t.join();
    }
    return true;
}

bool SimRecordStream::pause()
{
    std::lock_guard<std::mutex> g(m_lock);
    // No wake is needed: a loop sleeping towards a due time checks m_paused again before it hands
    // anything out.
    m_paused = true;
    return true;
}

bool SimRecordStream::play()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_paused = false;
    restartPacing();
    m_wake.notify_all();
    return true;
}

bool SimRecordStream::setSpeed(float speed)
{
    // Written this way round, the test refuses NaN as well as zero, by which run() would divide.
    if (!(speed > 0.0f)) {
        return false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_speed = speed;
    restartPacing();
    m_wake.notify_all();
    return true;
}

// whence 0 picks the first frame starting at or after the position, else the last frame; whence 2
// counts back from the end and picks the last frame starting at or before that byte. With frames
// at 0, 100 and 250 in 400 bytes, 120 from the start gives the one at 250 and 200 from the end the
// one at 100.
bool SimRecordStream::seekByPos(int64_t position, int whence)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (position < 0 || (whence != 0 && whence != 2)) {
        return false;
    }
    if (whence == 2) {
        size_t i = m_index.size() - 1;
        const uint64_t target = m_bytes.size() - static_cast<uint64_t>(position);
        while (i > 0 && m_index[i].offset > target) {
            --i;
        }
        m_pos = i;
    } else {
        size_t i = 0;
        while (i + 1 < m_index.size() && m_index[i].offset < static_cast<uint64_t>(position)) {
            ++i;
        }
        m_pos = i;
    }
    m_endSent = false;
    m_lastOut = false;
    restartPacing();
    m_wake.notify_all();
    return true;
}

// With rising frame times this lands on the last key frame at or before the time, or on the first
// key frame if all are later: keys at 0, 2000 and 4000 ms and a target of 3000 give 2000. Without
// a key frame it returns false and the position stays.
bool SimRecordStream::seekByTime(const CTime& time)
{
    std::lock_guard<std::mutex> g(m_lock);
    const uint64_t target = msOf(time);
    size_t found = m_index.size();
    for (size_t i = 0; i < m_index.size(); ++i) {
        if (m_index[i].key && (m_index[i].timeMs <= target || found == m_index.size())) {
            found = i;
        }
        if (m_index[i].timeMs > target && found != m_index.size()) {
            break;
        }
    }
    if (found == m_index.size()) {
        return false;
    }
    m_pos = found;
    m_endSent = false;
    m_lastOut = false;
    restartPacing();
    m_wake.notify_all();
    return true;
}

bool SimRecordStream::getCurrentTime(CTime& time)
{
    std::lock_guard<std::mutex> g(m_lock);
    const size_t i = m_pos < m_index.size() ? m_pos : m_index.size() - 1;
    time = CTime(m_index[i].timeMs / 1000);
    return true;
}

bool SimRecordStream::getSpeed(float& speed)
{
    std::lock_guard<std::mutex> g(m_lock);
    speed = m_speed;
    return true;
}

bool SimRecordStream::limit(const CTime& start, const CTime& end)
{
    if (end < start) {
        return false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_limitEndMs = msOf(end);
    return true;
}

// run() sets the flag before the callback and drops the lock around it, so the callback can ask
// about the very frame it was given.
bool SimRecordStream::getPacketType(int& type)
{
    std::lock_guard<std::mutex> g(m_lock);
    type = m_lastOut ? 1 : 0;
    return true;
}

bool SimRecordStream::getEncodeFormat(Json::Value& format)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_describe) {
        Korvex::Ravud::setLastError(Korvex::Component::errNotSupported);
        return false;
    }
    format = m_description;
    return true;
}

void SimRecordStream::setDescription(const Json::Value& format)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_describe = true;
    m_description = format;
}

void SimRecordStream::countInto(const std::shared_ptr<std::atomic<int>>& counter)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_counter = counter;
}

int SimRecordStream::handedOut()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_handedOut;
}

// Each round decides anew under m_lock, since other calls may change the state during a wait or a
// callback. Past the last allowed frame the procedure gets one frame with nothing put into it, as
// the end mark, and the loop then sleeps until woken.
void SimRecordStream::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    while (m_running) {
        const size_t end = endIndex();
        if (m_paused || (m_pos >= end && m_endSent)) {
            m_wake.wait(g);
            continue;
        }
        Proc proc = m_proc;
        KS::CMediaFrame frame;
        if (m_pos >= end) {
            m_endSent = true;
        } else {
            const Entry& e = m_index[m_pos];
            // Milliseconds past the pace base become microseconds divided by the speed: 400 ms
            // ahead at speed 2 is due after 200000 microseconds. A frame older than the base is
            // due at once.
            const uint64_t ahead = e.timeMs > m_paceMs ? e.timeMs - m_paceMs : 0;
            const auto due =
                m_paceBase + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(ahead) * 1000.0 / m_speed));
            if (std::chrono::steady_clock::now() < due) {
                m_wake.wait_until(g, due);
                continue;
            }
            frame = KS::CMediaFrame(static_cast<int>(e.size), KS::MEDIA_MEMORY_PACKET);
            frame.putBuffer(m_bytes.data() + e.offset, static_cast<int>(e.size));
            // The position moves on before the callback, so a seek made inside it is not
            // overwritten.
            ++m_pos;
            m_lastOut = m_pos >= end;
            ++m_handedOut;
            if (m_counter) {
                ++*m_counter;
            }
        }
        g.unlock();
        proc(0, frame);
        g.lock();
    }
    if (m_destroyOnExit) {
        // The destructor takes this lock and then destroys it, so it must be free by now.
        g.unlock();
        delete this;
    }
}

struct SimRecordLibrary::Impl : public Korvex::Stream::IStreamSource::IFactory {
    const char* getClassId() const override { return "Local.MediaFileStream"; }

    Korvex::Stream::IStreamSource* create(const char* path, const char*) override
    {
        SimRecordStream* s = SimRecordStream::open(path != nullptr ? path : "");
        std::lock_guard<std::mutex> g(lock);
        paths.push_back(path != nullptr ? path : "");
        if (s != nullptr && describe) {
            s->setDescription(description);
        }
        if (s != nullptr) {
            s->countInto(handed);
        }
        return s;
    }

    Korvex::Stream::IStreamSource* create(const Json::Value& request, const char*) override
    {
        std::string path;
        const Json::Value& first = request.isArray() && !request.empty() ? request[0] : request;
        {
            std::lock_guard<std::mutex> g(lock);
            // Kept before any check, so requests() also shows the ones that were refused.
            requests.push_back(request);
            if (!first.isObject() || !first["Channel"].isInt()) {
                return nullptr;
            }
            auto found = recordings.find(first["Channel"].asInt());
            if (found == recordings.end()) {
                return nullptr;
            }
            path = found->second;
        }
        SimRecordStream* s = SimRecordStream::open(path);
        if (s == nullptr) {
            return nullptr;
        }
        CTime start, end;
        if (first["StartTime"].isString() && first["EndTime"].isString() &&
            parseTime(first["StartTime"].asString(), start) && parseTime(first["EndTime"].asString(), end)) {
            s->limit(start, end);
        }
        std::lock_guard<std::mutex> g(lock);
        if (describe) {
            s->setDescription(description);
        }
        s->countInto(handed);
        return s;
    }
    using Korvex::Stream::IStreamSource::IFactory::create;

    std::mutex lock;
    std::map<int, std::string> recordings;
    std::vector<Json::Value> requests;
    std::vector<std::string> paths;
    bool describe = false;
    Json::Value description;
    // Shared with the streams through countInto(), so a stream that outlives the library still
    // counts into valid memory.
    std::shared_ptr<std::atomic<int>> handed = std::make_shared<std::atomic<int>>(0);
};

SimRecordLibrary::SimRecordLibrary() : m_impl(new Impl)
{
    m_impl->registerFactory(Korvex::Stream::IStreamSource::iid);
}

SimRecordLibrary::~SimRecordLibrary()
{
    m_impl->unregisterFactory(Korvex::Stream::IStreamSource::iid);
    delete m_impl;
}

void SimRecordLibrary::setChannelRecording(int channel, const std::string& path)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->recordings[channel] = path;
}

void SimRecordLibrary::setDescription(const Json::Value& format)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->describe = true;
    m_impl->description = format;
}

std::vector<Json::Value> SimRecordLibrary::requests()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->requests;
}

int SimRecordLibrary::handedOut()
{
    return m_impl->handed->load();
}

std::vector<std::string> SimRecordLibrary::paths()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->paths;
}

}  // namespace qzsim
