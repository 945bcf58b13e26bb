/*
 * Times media frames on their way out, watches their sequence numbers for gaps, and prints delay
 * tables. framestate_config changes process-wide settings, which each CFrameState reads as frames
 * come. framestate_get_frame_info fills the record that onSendFrame takes; onSendFrame tells the
 * observer about sent and lost frames and, while statistics are on, passes the record to measure.
 * There the delays gather until kTableEvery frames are in, then printTable logs them and dumpTable
 * may add them to a file. A CFrameState changes its counters without a lock, so calls on one
 * object must not overlap.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "infra/clock.h"
#include "infra/file.h"
#include "infra/thread_id.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/frame_state.h"
#include "streamsvr_transport/naa_media_frame.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// The console thread writes the settings while senders read them: atomics
// for the flags and thresholds, a lock for the directory text.
struct Settings {
    std::atomic<bool> fstat{false};
    std::atomic<bool> file{false};
    std::atomic<bool> warn{false};
    std::atomic<float> thresholds[8];
    std::mutex lock;
    std::string directory;  // guarded by lock

    Settings()
    {
        for (auto& t : thresholds) {
            t.store(0.0f);
        }
    }
};

// Made on first use and never deleted, so a thread that still sends while static objects are being
// destroyed finds the settings alive.
Settings& settings()
{
    static Settings* s = new Settings;
    return *s;
}

// The order of the fields in the threshold text, of Settings::thresholds and of the measures array
// in measure(); they must change together.
const char* const kThresholdNames[8] = {"prethreshold",   "encthreshold", "libthreshold",   "appthreshold",
                                        "capthreshold",   "netthreshold", "totalthreshold", "frameintervalthreshold"};

bool measuredType(int type)
{
    return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2;
}

// A table line: INFO with no source position, the object and the thread.
#define FSTAT_LINE(obj, ...)                                                                                 \
    svr_log_print_obj(CSvrLog::instance(), (obj), Ravud::getCurrentThreadId(), "", 0, "", SVR_LOG_INFO, \
                      __VA_ARGS__)

const char kDashes82[] = "----------------------------------------------------------------------------------";
const char kDashes76[] = "----------------------------------------------------------------------------";

// A table row's value of one measure: 0 minimum, 1 maximum, 2 average, else
// the deviation.
double statOfRow(const Utils::CNumberStat& stat, int row)
{
    switch (row) {
    case 0:
        return static_cast<double>(stat.getMin());
    case 1:
        return static_cast<double>(stat.getMax());
    case 2:
        return static_cast<double>(stat.getAvg());
    default:
        return static_cast<double>(stat.getDev());
    }
}

// The deviation as a percentage of the average; 0 for an average of 0.
double deviationPercent(const Utils::CNumberStat& stat)
{
    const double avg = stat.getAvg();
    return avg == 0 ? 0.0 : stat.getDev() * 100.0 / avg;
}

}  // namespace

// Kind 0 switches statistics on with any text and off with null, kind 1 sets the dump directory,
// and kind 2 sets the thresholds. Unknown kinds change nothing.
void framestate_config(int kind, const char* text)
{
    Settings& s = settings();
    if (kind == 0) {
        s.fstat.store(text != nullptr);
        std::string dir;
        {
            std::lock_guard<std::mutex> g(s.lock);
            dir = s.directory;
        }
        SVR_INFO("fstatFlag:%d, fileFlag:%d(%s), warnFlag:%d\n", s.fstat.load() ? 1 : 0, s.file.load() ? 1 : 0,
                 dir.c_str(), s.warn.load() ? 1 : 0);
        return;
    }
    if (text == nullptr) {
        return;
    }
    if (kind == 1) {
        std::string dir;
        {
            std::lock_guard<std::mutex> g(s.lock);
            // The text "//" turns the dump off but keeps the last directory; other text becomes
            // the directory and turns the dump on.
            if (strcmp(text, "//") == 0) {
                s.file.store(false);
            } else {
                s.directory = text;
                // Set after the directory and under the lock: framestate_settings reads the flag
                // first and locks afterwards, so a true flag comes with a directory at least as
                // new.
                s.file.store(true);
            }
            dir = s.directory;
        }
        SVR_INFO("fileFlag:%d, fstat directory: %s,  \n", s.file.load() ? 1 : 0, dir.c_str());
    } else if (kind == 2) {
        // Only this exact text turns warnings off. Text such as "0|0" leaves them on, though a
        // threshold of 0 never counts a warning.
        s.warn.store(strcmp(text, "0|0|0|0|0|0|0|0") != 0);
        SVR_INFO("fstatWarning: %s \n", text);
        float v[8];
        // Start from the current values, as sscanf leaves the fields it does not reach alone:
        // "5|10" sets the first two thresholds and keeps the other six.
        for (int i = 0; i < 8; ++i) {
            v[i] = s.thresholds[i].load();
        }
        sscanf(text, "%f|%f|%f|%f|%f|%f|%f|%f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
        for (int i = 0; i < 8; ++i) {
            s.thresholds[i].store(v[i]);
            SVR_INFO("%s:%6.2f\n", kThresholdNames[i], static_cast<double>(v[i]));
        }
    }
}

bool framestate_is_on()
{
    return settings().fstat.load(std::memory_order_relaxed);
}

// Gives measure one copy, so the log table and the file work from the same settings. The values
// are loaded one by one, so a change made meanwhile can show up in part.
FrameStatSettings framestate_settings()
{
    Settings& s = settings();
    FrameStatSettings out;
    out.fstat = s.fstat.load();
    out.file = s.file.load();
    out.warn = s.warn.load();
    for (int i = 0; i < 8; ++i) {
        out.thresholds[i] = s.thresholds[i].load();
    }
    std::lock_guard<std::mutex> g(s.lock);
    out.directory = s.directory;
    return out;
}

// Returns 0 with the record filled, or -1 with it untouched. The frame pointer is untyped, so
// frameKind must tell what it was: 0 for a NetAutoAdaptor::IMediaFrame, 1 for a CMediaFrame; other
// kinds fail.
int framestate_get_frame_info(FrameInfoRecord* record, int channelId, int frameKind, void* frame, uint64_t queueTime)
{
    const CMediaFrame* media = nullptr;
    if (record != nullptr && frame != nullptr) {
        if (frameKind == 0) {
            // The void pointer must have been made from an IMediaFrame pointer, as the address of
            // the derived object may differ. The dynamic_cast yields null for other
            // implementations.
            auto* wrapper = dynamic_cast<CNAAMediaFrameImpl*>(static_cast<NetAutoAdaptor::IMediaFrame*>(frame));
            media = wrapper != nullptr ? wrapper->getMediaFrame() : nullptr;
        } else if (frameKind == 1) {
            media = static_cast<const CMediaFrame*>(frame);
        }
    }
    if (media == nullptr) {
        SVR_ERR("null point, frameinfo=%p, naaMediaFrame=%p, frametype=%d  \n", static_cast<void*>(record), frame,
                frameKind);
        return -1;
    }
    // Only even channels are accepted, as onSendFrame halves the number: channel 4 is track 2. An
    // odd or negative one is logged for kind 1 and refused silently for kind 0.
    if (channelId < 0 || channelId % 2 != 0) {
        if (frameKind == 1) {
            SVR_ERR("invaild channelid:%d \n", channelId);
        }
        return -1;
    }
    record->channelId = channelId;
    record->sequence = media->getSequence();
    record->type = media->getType();
    record->queueTime = queueTime;
    for (int i = 0; i < 6; ++i) {
        record->stamps[i] = media->getTimeStamp(i);
    }
    return 0;
}

CFrameState::CFrameState(IMediaEventObserver* observer) : m_observer(observer)
{
    memset(m_lastSequence, 0, sizeof(m_lastSequence));
    memset(m_warnings, 0, sizeof(m_warnings));
}

CFrameState::~CFrameState() {}

// Forgets the last sequence numbers, so the first frame on each track afterwards is not taken for
// a gap. The statistics under way go on.
void CFrameState::reset(int eventMode)
{
    memset(m_lastSequence, 0, sizeof(m_lastSequence));
    // Bit value 1 asks for lost-frame events and 2 for sent-frame events, so 3 gives both.
    m_eventMode = eventMode;
}

bool CFrameState::isEnabled() const
{
    return m_eventMode != 0 || framestate_is_on();
}

void CFrameState::onSendFrame(const FrameInfoRecord* info)
{
    if (info == nullptr) {
        SVR_ERR("frameInfo error, packet:%p \n", static_cast<const void*>(info));
        return;
    }
    const int track = info->channelId / 2;
    if (track < 0 || track >= kTracks) {
        SVR_ERR("trackid invalid = %d \n", track);
        return;
    }
    // Later tracks are measured and their numbers stored, but they raise no events and no gap
    // message.
    const bool reported = track <= 2;
    if (reported && m_observer != nullptr && (m_eventMode & 2) != 0) {
        MediaEventRecord e = {0, 0, nullptr, info};
        m_observer->onMediaEvent(mediaEventFrameSent, &e);
    }
    // 0 stands for no frame seen yet. After 7, only 8 passes: 9 is a gap, and a repeated 7 is
    // reported as well.
    const int32_t last = m_lastSequence[track];
    if (last != 0 && info->sequence != last + 1 && reported) {
        const uint64_t now = Ravud::Clock::monotonicMillis();
        SVR_DEBUG("The Event:Lost Packet Happened! Statis: last[%d] -> new[%d], trackid=%d, frametype=%c.delay=%llu(ms) \n",
                  last, info->sequence, track, info->type, static_cast<unsigned long long>(now - info->queueTime));
        if (m_observer != nullptr && (m_eventMode & 1) != 0) {
            static const char kLost[] = "lost frame";
            MediaEventRecord e = {track, 10, kLost, nullptr};
            m_observer->onMediaEvent(mediaEventLostFrame, &e);
        }
    }
    m_lastSequence[track] = info->sequence;
    if (framestate_is_on()) {
        measure(info);
    }
}

void CFrameState::onSendIncomplete(const FrameInfoRecord* info, int bytesSent, int length)
{
    if (!framestate_is_on()) {
        return;
    }
    if (info == nullptr) {
        SVR_ERR("frameInfo null point \n");
        return;
    }
    const int track = info->channelId / 2;
    if (track < 0 || track >= kTracks) {
        SVR_ERR("trackid invalid = %d \n", track);
        return;
    }
    SVR_WARN("The Event:Send Frame not complete Happened! Seq=%d, trackid=%d, frametype=%c, sendbyte=%d, length=%d \n",
             info->sequence, track, info->type, bytesSent, length);
    // A frame counts once when the same sequence number is reported several times in a row, though
    // each call is logged.
    if (measuredType(info->type) && info->sequence != m_lastIncomplete) {
        m_lastIncomplete = info->sequence;
        ++m_repeatCount;
    }
}

void CFrameState::measure(const FrameInfoRecord* info)
{
    if (!measuredType(info->type)) {
        return;
    }
    // The old window is cleared here, when the next begins, not when it closes, because dumpTable
    // still reads m_stats after the count is back at 0.
    if (m_frameCount == 0) {
        for (auto& s : m_stats) {
            s.reset();
        }
        memset(m_warnings, 0, sizeof(m_warnings));
        // With 0 here the first frame of a window has no interval, so a window of n frames holds
        // at most n - 1 intervals.
        m_lastSendTime = 0;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    const uint64_t* ts = info->stamps;
    // Subtracts unsigned, then reads the result as signed, so stamps out of order give a negative
    // delay: 5 and 8 give -3.
    auto diff = [](uint64_t a, uint64_t b) { return static_cast<float>(static_cast<int64_t>(a - b)); };
    float v[statCount];
    v[statPre] = diff(ts[1], ts[0]);
    v[statEnc] = diff(ts[2], ts[1]);
    v[statLib] = diff(ts[3], ts[2]);
    v[statApp] = diff(ts[4], ts[3]);
    v[statCap] = diff(ts[5], ts[4]);
    // Net below is the sum of rtp and send: with ts[5] at 100, queueTime at 103 and now at 110,
    // rtp is 3, send 7 and net 10.
    v[statRtp] = diff(info->queueTime, ts[5]);
    v[statSend] = diff(now, info->queueTime);
    v[statNet] = diff(now, ts[5]);
    v[statTotal] = diff(now, ts[0]);
    for (int i = statPre; i <= statTotal; ++i) {
        m_stats[i].put(v[i]);
    }
    const bool haveInterval = m_lastSendTime != 0;
    if (haveInterval) {
        v[statInterval] = diff(now, m_lastSendTime);
        m_stats[statInterval].put(v[statInterval]);
    }
    m_lastSendTime = now;

    const FrameStatSettings s = framestate_settings();
    if (s.warn) {
        const int measures[8] = {statPre, statEnc, statLib, statApp, statCap, statNet, statTotal, statInterval};
        for (int i = 0; i < 8; ++i) {
            // v[statInterval] was not set for this frame, so it must not be read.
            if (measures[i] == statInterval && !haveInterval) {
                continue;
            }
            // A threshold of 0 is off, and the limit itself still passes: with 40, a delay of 40
            // is not counted and 41 is.
            if (s.thresholds[i] > 0 && v[measures[i]] > s.thresholds[i]) {
                ++m_warnings[i];
            }
        }
    }
    if (++m_frameCount < kTableEvery) {
        return;
    }
    // Must run before the count is cleared, as the table prints m_frameCount and divides by it.
    printTable(s);
    m_frameCount = 0;
    m_repeatCount = 0;
    if (s.file && !s.directory.empty()) {
        dumpTable(s);
    }
}

void CFrameState::printTable(const FrameStatSettings& s)
{
    const Utils::CNumberStat* st = m_stats;
    auto d = [](float f) { return static_cast<double>(f); };
    FSTAT_LINE(this, "Delay      pre      enc       lib        app        cap     net(rtp/send)          total      FrameInterval\n");
    FSTAT_LINE(this, "Thld.   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f                 %6.2f           %6.2f\n",
               d(s.thresholds[0]), d(s.thresholds[1]), d(s.thresholds[2]), d(s.thresholds[3]), d(s.thresholds[4]),
               d(s.thresholds[5]), d(s.thresholds[6]), d(s.thresholds[7]));
    FSTAT_LINE(this, "%s\n", kDashes82);
    const char* names[4] = {"Min.", "Max.", "Avg.", "Dev."};
    for (int row = 0; row < 4; ++row) {
        auto get = [&](int i) { return statOfRow(st[i], row); };
        FSTAT_LINE(this, "%s   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f(%6.2f/%6.2f)     %6.2f         %6.2f\n",
                   names[row], get(statPre), get(statEnc), get(statLib), get(statApp), get(statCap), get(statNet),
                   get(statRtp), get(statSend), get(statTotal), get(statInterval));
    }
    auto pct = [&](int i) { return deviationPercent(st[i]); };
    FSTAT_LINE(this, "%%      %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%  %6.2f%%(%6.2f%%/%6.2f%%)  %6.2f%%  %6.2f%%\n",
               pct(statPre), pct(statEnc), pct(statLib), pct(statApp), pct(statCap), pct(statNet), pct(statRtp),
               pct(statSend), pct(statTotal), pct(statInterval));
    FSTAT_LINE(this, "Send repeatedly:%d, all framecout: %d \n, ", m_repeatCount, m_frameCount);
    FSTAT_LINE(this, "%s\n", kDashes82);
    FSTAT_LINE(this, "\n");
    if (!s.warn) {
        return;
    }
    FSTAT_LINE(this, "%-10s %6s %6s %6s %6s %6s %6s %6s %6s\n", "Warn", "pre", "enc", "lib", "app", "cap", "net", "total",
               "FrameInterval");
    FSTAT_LINE(this, "%s\n", kDashes82);
    FSTAT_LINE(this, "%-10s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f \n", "Thld.", d(s.thresholds[0]),
               d(s.thresholds[1]), d(s.thresholds[2]), d(s.thresholds[3]), d(s.thresholds[4]), d(s.thresholds[5]),
               d(s.thresholds[6]), d(s.thresholds[7]));
    const int n = m_frameCount;
    const int* w = m_warnings;
    FSTAT_LINE(this, "warn/total %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d \n", w[0], n, w[1], n, w[2], n, w[3], n,
               w[4], n, w[5], n, w[6], n, w[7], n);
    // 3 warnings in 200 frames give 1.5. The interval column too is divided by the full frame
    // count, though the first frame has no interval.
    auto wp = [&](int i) { return n == 0 ? 0.0 : w[i] * 100.0 / n; };
    FSTAT_LINE(this, "%-10s %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% \n", "%", wp(0), wp(1), wp(2),
               wp(3), wp(4), wp(5), wp(6), wp(7));
    FSTAT_LINE(this, "%s\n", kDashes82);
    FSTAT_LINE(this, "\n");
}

// Adds the table to a text file named after the observer's address, so objects with different
// observers write to different files and a shared observer means a shared file.
void CFrameState::dumpTable(const FrameStatSettings& s)
{
    char name[1024];
    int n = snprintf(name, sizeof(name), "%s/netStatDump_%p.txt", s.directory.c_str(), static_cast<void*>(m_observer));
    Ravud::CFile file;
    // A result of 1024 or more means the path was cut off; opening it would create a file under
    // the wrong name.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(name) ||
        !file.open(name, Ravud::fileAccessReadWrite | Ravud::fileCreate | Ravud::fileKeep)) {
        SVR_ERR("%s:%d, open file fail!\n", "framestate.cpp", __LINE__);
        return;
    }
    file.seek(0, SEEK_END);
    char line[512];
    // snprintf returns the length the text would have needed, so a longer line is cut to the 511
    // characters that were stored; a negative result writes nothing.
    auto put = [&](int len) {
        if (len > 0) {
            (void)file.write(line, static_cast<size_t>(len) < sizeof(line) ? static_cast<size_t>(len) : sizeof(line) - 1);
        }
    };
    const Utils::CNumberStat* st = m_stats;
    put(snprintf(line, sizeof(line),
                 "Delay    pre     enc       lib      app         cap         net(rtp/send)       total        FrameInterval\n"));
    put(snprintf(line, sizeof(line), "%s\r\n", kDashes76));
    const char* names[4] = {"Min.", "Max.", "Avg.", "Dev."};
    for (int row = 0; row < 4; ++row) {
        auto get = [&](int i) { return statOfRow(st[i], row); };
        put(snprintf(line, sizeof(line),
                     "%s      %6.2f     %6.2f     %6.2f     %6.2f     %6.2f     %6.2f(%6.2f/%6.2f)     %6.2f     %6.2f \r\n",
                     names[row], get(statPre), get(statEnc), get(statLib), get(statApp), get(statCap), get(statNet),
                     get(statRtp), get(statSend), get(statTotal), get(statInterval)));
    }
    auto pct = [&](int i) { return deviationPercent(st[i]); };
    put(snprintf(line, sizeof(line),
                 "%%.        %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%(%6.2f%%/%6.2f%%)  %6.2f%%   %6.2f%% \r\n",
                 pct(statPre), pct(statEnc), pct(statLib), pct(statApp), pct(statCap), pct(statNet), pct(statRtp),
                 pct(statSend), pct(statTotal), pct(statInterval)));
    file.flush();
    file.close();
}

}  // namespace StreamSvr
}  // namespace Korvex
