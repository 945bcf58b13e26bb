/*
 * Sends the frames of one live stream to a list of UDP destinations. start subscribes onFrameProc;
 * frames, joined from pieces where needed, pass through onLocalStream to the attached senders of
 * the same media. Adding or modifying an address fills m_conns, and prevSendLocked gives each
 * connection its SDP, socket and destination. The SDP text comes from the "Encode" configuration,
 * read at construction and after each change. m_listLock guards the list; it is taken after
 * m_streamLock and before m_avLock. The factory keeps one instance for each set of four key
 * numbers.
 */
#include "rtspsvr_quickmulticast/quick_multicast.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdarg>

#include "devicecomponents/device_components.h"
#include "infra/error.h"
#include "rtspsvr_source/stream_source.h"
#include "streamframe/mediaframe.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_quickmulticast/udpstreamsender.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {

namespace {

std::atomic<bool> g_quickVerbose{false};
// The range is inclusive and shared by all instances in the process; each bind scans it from the
// first port.
std::atomic<int> g_firstLocalPort{20000};
std::atomic<int> g_lastLocalPort{39999};

// Verbose lines go to the console and to the log at debug level.
void quickVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns before formatting when the switch is off. Longer text is cut at 1023 characters.
void quickVerbose(const char* format, ...)
{
    if (!g_quickVerbose.load()) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The kit writes nothing on the program's own output: verbose lines go to
    // the server's log.
    SVR_INFO("%s", text);
}

bool unsupported()
{
    Ravud::setLastError(0x10030010);
    return false;
}

// Names of the audio encodings in the stream's configuration; first match
// wins, an unknown name reads as the first row's code.
struct AudioCodeName {
    const char* name;
    int code;
};
// The first row doubles as the fallback of quickAudioCode, so new rows belong below it.
const AudioCodeName kQuickAudioCodes[] = {
    {"G711", 7},      {"G729", 8},      {"G.729", 8},     {"ADPCM", 9},          {"G.711", 10},
    {"G.711U", 10},   {"G.711Mu", 10},  {"PCMU", 10},     {"G721", 11},          {"PCM8_VWIS", 12},
    {"MS_ADPCM", 13}, {"G.711A", 14},   {"PCMA", 14},     {"PCM16", 16},         {"PCM", 16},
    {"G723.1", 25},   {"AAC", 26},      {"G.726-40", 27}, {"G.726-32", 28},      {"G.726-24", 29},
    {"G.726-16", 30}, {"MPEG2-Layer2", 31}, {"MP2L2", 31}, {"G.722.1", 34},      {"G722.1", 34},
};

// The comparison is exact and case-sensitive. A missing name gives code 7 too, which at 8000 Hz
// leads to payload type 8, PCMA.
int quickAudioCode(const std::string& name)
{
    for (const AudioCodeName& a : kQuickAudioCodes) {
        if (name == a.name) {
            return a.code;
        }
    }
    return kQuickAudioCodes[0].code;
}

struct QuickAudioPayload {
    int code;
    int rate;
    int payloadType;
    const char* name;
};
// A code may have one row for each rate, and the order counts: the first row of a code is what an
// unlisted rate falls back to.
const QuickAudioPayload kQuickAudioPayloads[] = {
    {7, 8000, 8, "PCMA"},        {8, 8000, 18, "G729"},       {9, 8000, 5, "DVI4"},
    {9, 16000, 6, "DVI4"},       {10, 8000, 0, "PCMU"},       {11, 8000, 2, "G721"},
    {12, 8000, 97, "PCM8_VWIS"}, {13, 8000, 5, "MS_ADPCM"},   {14, 8000, 8, "PCMA"},
    {15, 8000, 97, "AMR-NB"},    {16, 16000, 97, "L16"},      {25, 8000, 97, "G723.1"},
    {26, 8000, 97, "MPEG4-GENERIC"}, {27, 8000, 97, "G726-40"}, {28, 8000, 97, "G726-32"},
    {29, 8000, 97, "G726-24"},   {30, 8000, 97, "G726-16"},   {31, 16000, 14, "MPA"},
    {33, 16000, 14, "MPA"},      {34, 16000, 97, "G7221"},
};

// The row for (code, rate), else the first row of the code (whose rate then
// stands); null when the code has none.
const QuickAudioPayload* quickAudioPayload(int code, int rate)
{
    // An exact row wins: code 9 at 16000 gives payload type 6. Code 9 at 44100 has none, so the
    // second loop returns its first row, type 5 at 8000.
    for (const QuickAudioPayload& p : kQuickAudioPayloads) {
        if (p.code == code && p.rate == rate) {
            return &p;
        }
    }
    for (const QuickAudioPayload& p : kQuickAudioPayloads) {
        if (p.code == code) {
            return &p;
        }
    }
    return nullptr;
}

// The address text's first number, up to three digits before the first
// '.', lies in 224..239.
bool isMulticastText(const char* ip)
{
    const char* dot = strchr(ip, '.');
    if (dot == nullptr || dot == ip || dot - ip > 3) {
        return false;
    }
    int first = 0;
    for (const char* p = ip; p < dot; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        first = first * 10 + (*p - '0');
    }
    return first >= 224 && first <= 239;
}

// The media type is left out on purpose of this comparison: the audio and the video connection of
// one destination count as the same address. The text is compared as written and for at most 64
// bytes, so an unterminated array is not overrun.
bool sameAddress(const UdpAddrInfo& a, const UdpAddrInfo& b)
{
    return a.port == b.port && strncmp(a.ip, b.ip, sizeof(a.ip)) == 0;
}

// A copy that is always NUL-terminated.
UdpAddrInfo copyOf(const UdpAddrInfo& in)
{
    // A text that fills all 64 bytes loses its last character here. Connections store such copies,
    // so their address can be logged and passed on as a C string.
    UdpAddrInfo out = in;
    out.ip[sizeof(out.ip) - 1] = '\0';
    return out;
}

// Returns a reference to a static null value when the object or the name is missing, so lookups
// can be chained down a path without a check at each level.
const Json::Value& member(const Json::Value& v, const char* name)
{
    static const Json::Value null;
    return v.isObject() && v.isMember(name) ? v[name] : null;
}

// The array counterpart of member. The index is tested for being negative before the cast, which
// would otherwise turn -1 into a huge index.
const Json::Value& element(const Json::Value& v, int index)
{
    static const Json::Value null;
    return v.isArray() && index >= 0 && static_cast<Json::ArrayIndex>(index) < v.size()
               ? v[static_cast<Json::ArrayIndex>(index)]
               : null;
}

// Reads a number without throwing on other types. 29.97 becomes 29, 3000000000 is capped at
// 0x7fffffff, and text or null becomes 0.
int intOf(const Json::Value& v)
{
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isUInt()) {
        return v.asUInt() > 0x7fffffffu ? 0x7fffffff : static_cast<int>(v.asUInt());
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        return d > 0 && d < 2e9 ? static_cast<int>(d) : 0;
    }
    return 0;
}

void debugSwitch(int value) { g_quickVerbose.store(value != 0); }

// Type 0, which onLocalStream uses for a packet without a header, is in neither the video nor the
// audio set, so such a packet is dropped.
bool isVideoType(int type)
{
    return type == 1 || type == 2 || type == 'B' || type == 'I' || type == 'J' || type == 'P';
}

}  // namespace

bool IUdpMediaSender::start(int) { return unsupported(); }
bool IUdpMediaSender::stop(int) { return unsupported(); }
// unsupported always answers false, so the int variants return 0 after setting the last error.
int IUdpMediaSender::addAddress(const UdpAddrInfo*, int, int) { return unsupported() ? 1 : 0; }
int IUdpMediaSender::removeAddress(const UdpAddrInfo*, int, int) { return unsupported() ? 1 : 0; }
int IUdpMediaSender::modifyAddress(const UdpAddrInfo*, const UdpAddrInfo*) { return unsupported() ? 1 : 0; }
int IUdpMediaSender::clean(int) { return unsupported() ? 1 : 0; }
int IUdpMediaSender::getState() { return unsupported() ? 1 : 0; }

// One destination for one media. An entry that asks for both media becomes two of these, each with
// a sender and a socket of its own.
struct CQuickMulticast::Conn {
    UdpAddrInfo addr{};
    // Not owned by a smart pointer: cleanOneConn releases it through destroy, so a listed
    // connection must leave the list by that way.
    CUdpStreamSender* sender = nullptr;
    std::unique_ptr<VarEdovuradi::CSockDgram> sock;
    int audioTrackId = -1;
    int videoTrackId = -1;
    // Stays -1 until prevSendLocked has run; cleanOneConn then knows that there is no track to
    // detach.
    int trackId = -1;
    // Frames go only to connections where this is true; the others stay listed and are tried again
    // by the next prevSendLocked.
    bool attached = false;
    int fd = -1;  // the local socket; the sender owns it once attached
};

CQuickMulticast::CQuickMulticast(int channel, int stream, int a, int b) : m_joiner(new CStreamSource)
{
    // The key is set before getAvInfo runs, because readFormat picks the channel and stream of the
    // configuration by it.
    m_key[0] = channel;
    m_key[1] = stream;
    m_key[2] = a;
    m_key[3] = b;
    SVR_INFO("quickMulticast start \n");
    // A missing stream is tolerated: the object can still hold addresses, and start then logs a
    // warning and subscribes to nothing.
    m_local_stream = Component::createComponentObject<Stream::IStreamSource>(
        Component::ClassID("Local.MediaRealStream"), Component::defaultServerInfo(), channel, stream, "Korvex3");
    if (!m_local_stream) {
        SVR_ERR("m_local_stream == NULL\n");
    }
    // Once getAvInfo has attached the observer, a change may be reported from another thread. The
    // lock makes it wait until the first read and its SDP parts are complete.
    std::lock_guard<std::mutex> guard(m_avLock);
    if (getAvInfo()) {
        buildSdpParts();
    } else {
        SVR_ERR("get_av_info fail\n");
    }
}

CQuickMulticast::~CQuickMulticast()
{
    // Unsubscribing comes before the teardown of the list, since arriving frames walk that list
    // and use its senders.
    stop(kQuickMediaBoth);
    {
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        while (!m_conns.empty()) {
            SVR_INFO("~CQuickMulticast(), CleanOneConn\n");
            // Taken from the back so that no remaining element has to shift. The null text skips
            // the log line in cleanOneConn, as one was just written.
            cleanOneConn(m_conns.size() - 1, nullptr);
        }
    }
    if (m_observing) {
        Component::TComPtr<Manager::IConfigManager> manager = Component::getComponentInstance<Manager::IConfigManager>();
        if (manager) {
            // Names the same method and object that getAvInfo attached, since that pair identifies
            // the observer.
            manager->detach("Encode", Manager::IConfigManager::UpdateProc(&CQuickMulticast::onEncodeConfig, this));
        }
    }
}

Ravud::CVersion CQuickMulticast::getVersion() const
{
    return Ravud::CVersion("StreamApp.UdpMediaSender", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

// Applies to sockets bound from now on, in all instances; a connection that is already attached
// keeps its port.
void CQuickMulticast::setLocalPortRange(int first, int last)
{
    g_firstLocalPort.store(first);
    g_lastLocalPort.store(last);
}

void CQuickMulticast::setVerbose(bool on) { g_quickVerbose.store(on); }

// The caller holds m_avLock. The observer is attached before the first read, so a change made
// between the two steps is still reported.
bool CQuickMulticast::getAvInfo()
{
    Component::TComPtr<Manager::IConfigManager> manager = Component::getComponentInstance<Manager::IConfigManager>();
    if (!manager) {
        SVR_ERR("getComponentInstance<Manager::IConfigManager> fail\n");
        return false;
    }
    if (!m_observing) {
        m_observing =
            manager->attach("Encode", Manager::IConfigManager::UpdateProc(&CQuickMulticast::onEncodeConfig, this));
    }
    Json::Value encode;
    if (!manager->getConfig("Encode", encode)) {
        SVR_ERR("getConfig Encode fail \n");
        return false;
    }
    return readFormat(encode);
}

bool CQuickMulticast::readFormat(const Json::Value& encode)
{
    // Stream 0 reads the first MainFormat entry and stream n reads ExtraFormat at n - 1, so stream
    // 2 uses ExtraFormat[1]. A missing level yields null, which ends below as an unsupported video
    // name and a false result.
    const Json::Value& channel = element(encode, m_key[0]);
    const Json::Value& format = m_key[1] == 0 ? element(member(channel, "MainFormat"), 0)
                                              : element(member(channel, "ExtraFormat"), m_key[1] - 1);
    const Json::Value& video = member(format, "Video");
    m_frameRate = intOf(member(video, "FPS"));
    const Json::Value& compression = member(video, "Compression");
    const std::string name = compression.isString() ? compression.asString() : std::string();
    if (name == "H.264") {
        // These kind numbers are the case labels in buildSdpParts; both places have to change
        // together. With any other name the function returns before the audio fields are read, and
        // the callers then keep the SDP parts they had.
        m_videoKind = 2;
    } else if (name == "MPEG4") {
        m_videoKind = 1;
    } else if (name == "MJPG" || name == "JPEG") {
        m_videoKind = 5;
    } else {
        SVR_ERR("video encode type unsurpport[%s]\n", name.c_str());
        return false;
    }
    const Json::Value& audio = member(format, "Audio");
    const Json::Value& audioName = member(audio, "Compression");
    const std::string an = audioName.isString() ? audioName.asString() : std::string();
    m_audioEncodeType = quickAudioCode(an);
    m_audioSampleRate = intOf(member(audio, "Frequency"));
    SVR_INFO("audio_name:[%s],encode_type:%d \n", an.c_str(), m_audioEncodeType);
    return true;
}

// The caller holds m_avLock and has had a successful readFormat. Each part describes one media and
// carries port 0, because the real destination port is given to the sender when it is attached.
void CQuickMulticast::buildSdpParts()
{
    m_audioPart.clear();
    m_videoPart.clear();
    char line[256];
    const QuickAudioPayload* p = quickAudioPayload(m_audioEncodeType, m_audioSampleRate);
    // The rate is 0 when the configuration has no usable Frequency. The audio part then stays
    // empty, while the video part is still built.
    if (p == nullptr || m_audioSampleRate == 0) {
        SVR_ERR("get_audio_playload faile\n");
    } else {
        // Both branches give the rate of the chosen row. "G.711A" at 16000 has code 14, whose only
        // row is for 8000, so the line reads "a=rtpmap:8 PCMA/8000".
        const int rate = p->code == m_audioEncodeType && p->rate == m_audioSampleRate ? m_audioSampleRate : p->rate;
        snprintf(line, sizeof(line), "m=audio 0 RTP/AVP %d\r\n", p->payloadType);
        m_audioPart += line;
        snprintf(line, sizeof(line), "a=rtpmap:%d %s/%d\r\n\r\n", p->payloadType, p->name, rate);
        m_audioPart += line;
    }
    int payloadType = 0;
    const char* name = nullptr;
    switch (m_videoKind) {
    case 1:
        payloadType = 96;
        name = "MP4V-ES";
        break;
    case 2:
        payloadType = 96;
        name = "H264";
        break;
    case 5:
        payloadType = 26;
        name = "JPEG";
        break;
    default:
        return;
    }
    snprintf(line, sizeof(line), "m=video 0 RTP/AVP %d\r\n", payloadType);
    m_videoPart += line;
    // %f prints six decimals, so a rate of 25 becomes "a=framerate:25.000000".
    snprintf(line, sizeof(line), "a=framerate:%f\r\n", static_cast<double>(m_frameRate));
    m_videoPart += line;
    snprintf(line, sizeof(line), "a=rtpmap:%d %s/90000\r\n", payloadType, name);
    m_videoPart += line;
}

std::string CQuickMulticast::sdpOf(int mediaType)
{
    std::lock_guard<std::mutex> guard(m_avLock);
    return m_sdpHead + (mediaType == kQuickMediaAudio ? m_audioPart : m_videoPart);
}

bool CQuickMulticast::onEncodeConfig(const Json::Value& encode, int&)
{
    {
        // This lock must be released before prevSendLocked, which takes it again itself: the mutex
        // is not recursive, and the list lock has to come first. An unsupported format leaves the
        // old SDP parts and the connections as they are.
        std::lock_guard<std::mutex> guard(m_avLock);
        if (!readFormat(encode)) {
            return true;
        }
        buildSdpParts();
    }
    // The connections change under the list lock only; it is taken before
    // the AV lock everywhere.
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    // Hands the new SDP to the existing senders. Attached connections keep their socket, and those
    // without one get another try.
    prevSendLocked();
    return true;
}

bool CQuickMulticast::start(int type)
{
    // Subscriptions are made outside the list lock: the stream may deliver
    // under a lock of its own, and its frames take the list lock.
    std::lock_guard<std::mutex> subscription(m_streamLock);
    bool subscribe = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        quickVerbose("quickmulticast start, m_local_stream is %s\r\n", m_local_stream ? "not NULL" : "NULL");
        if (!m_local_stream) {
            SVR_WARN("%s:%d, _________________m_local_stream == NULL_____________\r\n", __FILE__, __LINE__);
            return true;
        }
        // One subscription however often start is called: a second one
        // would send every frame twice.
        subscribe = !m_audio_enable.load() && !m_video_enable.load();
        if (type == kQuickMediaAudio || type == kQuickMediaBoth) {
            m_audio_enable.store(true);
        }
        if (type == kQuickMediaVideo || type == kQuickMediaBoth) {
            m_video_enable.store(true);
        }
        // An unknown type sets neither flag and so must not subscribe.
        subscribe = subscribe && (m_audio_enable.load() || m_video_enable.load());
    }
    if (subscribe) {
        // The flags are already set, because onLocalStream drops frames of a media that is not
        // enabled. m_streamLock is still held, so a stop cannot slip in between the flags and the
        // subscription.
        m_local_stream->start(Stream::IStreamSource::Proc(&CQuickMulticast::onFrameProc, this));
    }
    return true;
}

bool CQuickMulticast::stop(int type)
{
    // m_listLock is not taken here, for the same reason as in start: a frame being delivered may
    // be waiting for it.
    std::lock_guard<std::mutex> subscription(m_streamLock);
    if (!m_audio_enable.load() && !m_video_enable.load()) {
        SVR_INFO("m_audio_enable == false && m_video_enable == false, not need stop!\r\n");
        return true;
    }
    if (type == kQuickMediaBoth) {
        m_audio_enable.store(false);
        m_video_enable.store(false);
    } else if (type == kQuickMediaAudio) {
        m_audio_enable.store(false);
    } else if (type == kQuickMediaVideo) {
        m_video_enable.store(false);
    }
    // Unsubscribes only when both media are off. After stop(0) with video still on, the
    // subscription stays and onLocalStream filters out the audio.
    if (!m_audio_enable.load() && !m_video_enable.load() && m_local_stream) {
        m_local_stream->stop(Stream::IStreamSource::Proc(&CQuickMulticast::onFrameProc, this));
    }
    return true;
}

int CQuickMulticast::getState()
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    const bool a = m_audio_enable.load();
    const bool v = m_video_enable.load();
    return a && v ? 3 : a ? 2 : v ? 1 : -1;
}

// The caller holds m_listLock. The connection leaves the list before it is torn down, and later
// elements move down by one, so a loop must not advance its index after this call.
void CQuickMulticast::cleanOneConn(size_t index, const char* why)
{
    std::unique_ptr<Conn> conn = std::move(m_conns[index]);
    m_conns.erase(m_conns.begin() + static_cast<long>(index));
    if (why != nullptr) {
        // The text is used as the format itself, so a caller's text must contain exactly one %d,
        // for the index.
        SVR_INFO(why, static_cast<int>(index));
    }
    if (conn->sender != nullptr) {
        if (conn->trackId >= 0) {
            conn->sender->detach(conn->trackId);
        }
        // A sender whose track was never set is destroyed all the same.
        conn->sender->destroy();
        conn->sender = nullptr;
    }
    if (conn->fd >= 0) {
        SVR_INFO("conn->sock:[%p], fd: %d.\n", static_cast<void*>(conn->sock.get()), conn->fd);
    }
    // An attached socket was closed by the sender's transport, after its
    // receiver stopped reading it; only one that never got that far is ours.
    if (conn->sock && conn->sock->IsValid()) {
        conn->sock->Close();
    }
}

// Removes the connections of both media for the destination, as the media type is not compared.
// The caller holds m_listLock.
int CQuickMulticast::removeAllOf(const char* ip, uint32_t port)
{
    int removed = 0;
    for (size_t i = 0; i < m_conns.size();) {
        if (m_conns[i]->addr.port == port && strncmp(m_conns[i]->addr.ip, ip, sizeof(m_conns[i]->addr.ip)) == 0) {
            cleanOneConn(i, "CleanAddrInVec CleanOneConn [%d]\n");
            ++removed;
        } else {
            ++i;
        }
    }
    return removed;
}

void CQuickMulticast::addLocked(const UdpAddrInfo* list, int count)
{
    // An entry replaces the connection of the same destination and media.
    for (int e = 0; e < count && !m_conns.empty(); ++e) {
        const UdpAddrInfo entry = copyOf(list[e]);
        for (size_t i = 0; i < m_conns.size(); ++i) {
            if (sameAddress(m_conns[i]->addr, entry)) {
                if (entry.mediaType == kQuickMediaBoth || entry.mediaType == m_conns[i]->addr.mediaType) {
                    cleanOneConn(i, "AdjustAddrInfo CleanOneConn [%d]\n");
                }
                break;
            }
        }
    }
    for (int e = 0; e < count; ++e) {
        const UdpAddrInfo entry = copyOf(list[e]);
        // A value of -1 marks an unused slot. An entry for both media becomes {0, 1} and makes two
        // connections to the same address and port.
        int types[2] = {entry.mediaType, -1};
        if (entry.mediaType == kQuickMediaBoth) {
            types[0] = kQuickMediaAudio;
            types[1] = kQuickMediaVideo;
        } else if (entry.mediaType != kQuickMediaAudio && entry.mediaType != kQuickMediaVideo) {
            SVR_ERR("media type %d of %s:%u unknown, entry skipped\n", static_cast<int>(entry.mediaType), entry.ip,
                    static_cast<unsigned>(entry.port));
            continue;
        }
        for (int t : types) {
            if (t < 0) {
                continue;
            }
            std::unique_ptr<Conn> conn(new Conn);
            conn->addr = entry;
            // The stored type is thus always audio or video, never both; the frame dispatch and
            // clean rely on this when they compare it.
            conn->addr.mediaType = t;
            conn->sender = CUdpStreamSender::create(2);
            conn->sock.reset(new VarEdovuradi::CSockDgram);
            if (conn->sender == nullptr) {
                SVR_ERR("udp stream sender create failed\n");
                // Dropping the local pointer frees the socket object; the other media of the entry
                // is still tried.
                continue;
            }
            m_conns.push_back(std::move(conn));
        }
    }
    // Works on the whole list, so connections that found no port or failed to attach earlier get
    // another try as well.
    prevSendLocked();
}

int CQuickMulticast::addAddress(const UdpAddrInfo* list, int count, int)
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    if (list == nullptr || count <= 0) {
        SVR_ERR("addr_info == NULL or size == 0\n");
        return -1;
    }
    const UdpAddrInfo first = copyOf(list[0]);
    SVR_INFO("add IP:%s, port:%d!\r\n", first.ip, static_cast<int>(first.port));
    quickVerbose("add IP:%s, port:%d!\r\n", first.ip, static_cast<int>(first.port));
    addLocked(list, count);
    // Says that the list was processed, not that each destination is sending: skipped entries and
    // failed binds are only logged.
    return 1;
}

int CQuickMulticast::removeAddress(const UdpAddrInfo* list, int count, int)
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    if (list == nullptr || count <= 0) {
        SVR_ERR("addr_info == NULL or size == 0\n");
        return -1;
    }
    for (int e = 0; e < count; ++e) {
        const UdpAddrInfo entry = copyOf(list[e]);
        quickVerbose("remove IP:%s, port:%d!\r\n", entry.ip, static_cast<int>(entry.port));
        // The media type of the entry has no effect here; clean or modifyAddress can drop a single
        // media.
        removeAllOf(entry.ip, entry.port);
    }
    return 1;
}

int CQuickMulticast::modifyAddress(const UdpAddrInfo* newInfo, const UdpAddrInfo* oldInfo)
{
    // The whole change under the list lock: frames walk the same list.
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    if (newInfo == nullptr || oldInfo == nullptr) {
        SVR_ERR("addr_info == NULL or size == 0\n");
        return -1;
    }
    const UdpAddrInfo n = copyOf(*newInfo);
    const UdpAddrInfo o = copyOf(*oldInfo);
    size_t found = m_conns.size();
    // The search goes by address alone and stops at the first match. The media types compared
    // further down come from the caller's two entries, not from the connection found.
    for (size_t i = 0; i < m_conns.size(); ++i) {
        if (sameAddress(m_conns[i]->addr, o)) {
            found = i;
            break;
        }
    }
    if (found == m_conns.size()) {
        SVR_ERR("old_info not found!\n");
        return 0;
    }
    if (sameAddress(n, o)) {
        if (n.mediaType == o.mediaType) {
            return -1;
        }
        if (n.mediaType == kQuickMediaBoth) {
            UdpAddrInfo other = n;
            // Only the media that the old entry lacked is added, so audio changed to both creates
            // a video connection and the running audio one is not interrupted.
            other.mediaType = o.mediaType == kQuickMediaAudio ? kQuickMediaVideo : kQuickMediaAudio;
            addLocked(&other, 1);
            return 1;
        }
        if (o.mediaType == kQuickMediaBoth) {
            // Going from both to audio drops the video connection, and the reverse; the one that
            // remains keeps its sender and socket.
            const int drop = n.mediaType == kQuickMediaAudio ? kQuickMediaVideo : kQuickMediaAudio;
            for (size_t i = 0; i < m_conns.size(); ++i) {
                if (sameAddress(m_conns[i]->addr, o) && m_conns[i]->addr.mediaType == drop) {
                    cleanOneConn(i, "delAddrofType CleanOneConn [%d]\n");
                    break;
                }
            }
            return 1;
        }
        // Audio to video or back: the connection's sender and socket were set
        // up for the other media, so it is made anew.
        cleanOneConn(found, "delAddrofType CleanOneConn [%d]\n");
        addLocked(&n, 1);
        return 1;
    }
    // A new address or port replaces the old destination completely: its connections go whatever
    // their media, and the new entry alone decides which media are made.
    removeAllOf(o.ip, o.port);
    addLocked(&n, 1);
    return 1;
}

int CQuickMulticast::clean(int type)
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    // Only connections are removed. The enable flags and the stream subscription stay, so
    // addresses added later receive frames without another start. A type that no connection has
    // removes nothing and still answers 1.
    if (type == kQuickMediaBoth) {
        while (!m_conns.empty()) {
            SVR_INFO("Clean CleanOneConn [%d], [%p]\n", 0, static_cast<void*>(m_conns.front().get()));
            cleanOneConn(0, nullptr);
        }
        return 1;
    }
    for (size_t i = 0; i < m_conns.size();) {
        if (m_conns[i]->addr.mediaType == type) {
            cleanOneConn(i, "Clean CleanOneConn [%d]\n");
        } else {
            ++i;
        }
    }
    return 1;
}

bool CQuickMulticast::guessLocalPort(Conn& conn)
{
    const int first = g_firstLocalPort.load();
    const int last = g_lastLocalPort.load();
    // Takes the first port that opens. Both limits are tried, and an empty range, with first above
    // last, fails at once. The port is cast to 16 bits, so the range must stay within 65535.
    for (int port = first; port <= last; ++port) {
        VarEdovuradi::CSockAddrIPv4 local(0, static_cast<uint16_t>(port));
        if (conn.sock->Open(&local) == 0) {
            SVR_INFO("guess_local_port, sock.Open:[%p]\n", static_cast<void*>(conn.sock.get()));
            return true;
        }
        SVR_INFO("guess_local_port, sock>close :[%p]\n", static_cast<void*>(conn.sock.get()));
        // Resets the socket object after a failed open so that the next port starts afresh.
        conn.sock->Close();
    }
    SVR_ERR("error alloc port\n");
    return false;
}

// Brings each connection as far as it can get: SDP, local port, TTL, destination, attach. It runs
// over the full list after each addition and configuration change, so it has to cope with
// connections that are already attached. The caller holds m_listLock.
void CQuickMulticast::prevSendLocked()
{
    std::string audioSdp;
    std::string videoSdp;
    {
        // The texts are copied so that m_avLock is not held during the socket and sender work
        // below.
        std::lock_guard<std::mutex> guard(m_avLock);
        audioSdp = m_sdpHead + m_audioPart;
        videoSdp = m_sdpHead + m_videoPart;
    }
    for (size_t i = 0; i < m_conns.size(); ++i) {
        Conn& conn = *m_conns[i];
        const bool audio = conn.addr.mediaType == kQuickMediaAudio;
        if (audio) {
            // Audio is track 1 and video is track 0, the same numbers that onLocalStream passes to
            // put.
            conn.audioTrackId = 1;
            conn.trackId = conn.audioTrackId;
        } else {
            conn.videoTrackId = 0;
            conn.trackId = conn.videoTrackId;
        }
        const std::string& sdp = audio ? audioSdp : videoSdp;
        SVR_INFO("prev_send,>>>>m_vec_conninfo[%d]->trackID :[%d].\n", static_cast<int>(i), conn.trackId);
        int indexes[8] = {8, 8, 8, 8, 8, 8, 8, 8};
        const int ret = conn.sender->setSdp(sdp.c_str(), indexes);
        SVR_INFO("prev_send, media_type:%d, ret:%d \n sdp :[%s]. \n", static_cast<int>(conn.addr.mediaType), ret,
                 sdp.c_str());
        if (ret < 1) {
            // Only this connection: the others may well carry a media the
            // stream has.
            SVR_ERR("Parse Sdp Info Failed, ret:%d\n", ret);
            continue;
        }
        // fd is set only after a successful attach, so this connection is already sending. It has
        // just received the new SDP and must not be given a second socket.
        if (conn.fd >= 0) {
            SVR_INFO("prev_send, m_vec_conninfo[%d]->sock->IsValid(), and hanldefd = %d\n", static_cast<int>(i),
                     conn.fd);
            continue;
        }
        if (!guessLocalPort(conn)) {
            continue;
        }
        // A TTL that cannot be set is only logged, and the connection is still attached.
        if (isMulticastText(conn.addr.ip) && conn.sock->SetMulticastTTL(conn.addr.ttl) != 0) {
            SVR_WARN("multicast ttl %d of %s not set\n", static_cast<int>(conn.addr.ttl), conn.addr.ip);
        }
        VarEdovuradi::CSockAddrStorage destination;
        // The explicit limit is needed because the cast wraps: port 65546 would turn into 10 and
        // SetAddr would accept it as a valid port.
        if (destination.SetAddr(conn.addr.ip, static_cast<uint16_t>(conn.addr.port)) != 0 || conn.addr.port > 65535) {
            SVR_ERR("Attach Failed \n");
            conn.sock->Close();
            continue;
        }
        // The sender's transport reads the socket on a reactor thread: it
        // owns the socket from here on (also when attaching fails) and closes
        // it once that thread let go of it.
        const int fd = conn.sock->Detach();
        conn.attached = conn.sender->Attach(fd, conn.trackId, conn.addr.ip, static_cast<int>(conn.addr.port), true);
        // On failure fd stays -1, so the next run binds a new socket instead of taking this
        // connection for a working one.
        if (conn.attached) {
            conn.fd = fd;
        } else {
            SVR_ERR("Attach Failed \n");
        }
    }
}

// Answers 0 in all cases and ignores the media index; the media is decided later from the frame's
// own header.
int CQuickMulticast::onFrameProc(int, StreamSvr::CMediaFrame& media)
{
    quickVerbose("frame arrvies at onlocalstreamEx!\r\n");
    if (!media.valid()) {
        SVR_ERR("m_m_cur_video_frame_packet invalid\n");
        return 0;
    }
    Memory::CPacket frame = media.getPacket();
    const Stream::CMediaFrame header(frame);
    if (header.header() != nullptr && header.beginsFrame() && header.endsFrame()) {
        // A whole frame (audio between the pieces of a video frame) leaves
        // the frame being joined alone.
        onLocalStream(frame);
        return 0;
    }
    {
        // joinPiece and joined stay under one lock so that no other piece can change the result
        // between them. An answer other than 1 means there is no complete frame to send yet. The
        // lock is released before the dispatch takes m_listLock, so the two are never nested.
        std::lock_guard<std::mutex> guard(m_joinLock);
        if (m_joiner->joinPiece(media.getPacket()) != 1) {
            return 0;
        }
        frame = m_joiner->joined();
    }
    onLocalStream(frame);
    return 0;
}

std::vector<CQuickMulticast::ConnView> CQuickMulticast::connections()
{
    // The views are copies, but the sender pointer is not kept alive by them: it serves to compare
    // identity and must not be used to call the sender.
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    std::vector<ConnView> out;
    for (const std::unique_ptr<Conn>& c : m_conns) {
        ConnView v;
        v.ip = c->addr.ip;
        v.port = static_cast<int>(c->addr.port);
        v.mediaType = c->addr.mediaType;
        v.trackId = c->trackId;
        v.fd = c->fd;
        v.sender = c->sender;
        out.push_back(v);
    }
    return out;
}

void CQuickMulticast::onLocalStream(const Memory::CPacket& frame)
{
    // The flags are read without the list lock, so frames of a disabled media are dropped without
    // waiting for a change of the list.
    const bool audioOn = m_audio_enable.load();
    const bool videoOn = m_video_enable.load();
    if (!audioOn && !videoOn) {
        return;
    }
    const Stream::CMediaFrame header(frame);
    const int type = header.header() != nullptr ? header.getType() : 0;
    int mediaType = -1;
    if (isVideoType(type) && videoOn) {
        mediaType = kQuickMediaVideo;
    } else if (type == 'A' && audioOn) {
        mediaType = kQuickMediaAudio;
    }
    if (mediaType < 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    for (const std::unique_ptr<Conn>& c : m_conns) {
        if (c->addr.mediaType != mediaType || !c->attached) {
            continue;
        }
        quickVerbose("dispatch frame to sender!\r\n");
        StreamSvr::CMediaFrame media(frame);
        // Called with m_listLock held, which keeps cleanOneConn from destroying the sender while
        // it handles the frame.
        c->sender->put(mediaType == kQuickMediaAudio ? 1 : 0, media);
    }
}

namespace {

// Creates senders on demand and returns the same instance for the same key, so separate callers
// share its address list and enable flags.
class QuickMulticastFactory : public IUdpMediaSender::IFactory {
public:
    QuickMulticastFactory() { registerFactory(IUdpMediaSender::iid); }
    ~QuickMulticastFactory() override
    {
        // Unregistered first, so that the factory is no longer offered while its instances go
        // away.
        unregisterFactory(IUdpMediaSender::iid);
        for (Made& m : m_made) {
            // Deleted directly, because destroy on these objects does nothing.
            delete m.sender;
        }
    }
    const char* getClassId() const override { return "Local"; }
    IUdpMediaSender* create(int channel, int stream, int a, int b) override
    {
        // Held during construction too; otherwise two callers with the same new key could each
        // create a sender.
        std::lock_guard<std::mutex> guard(m_lock);
        for (Made& m : m_made) {
            if (m.key[0] == channel && m.key[1] == stream && m.key[2] == a && m.key[3] == b) {
                m.sender->addRef();
                return m.sender;
            }
        }
        Made m{{channel, stream, a, b}, new CQuickMulticast(channel, stream, a, b)};
        // The factory keeps a reference of its own: instances live as long
        // as it does.
        m.sender->addRef();
        // Recorded after construction, so an entry in the list always points to a complete object.
        m_made.push_back(m);
        return m.sender;
    }

private:
    struct Made {
        int key[4];
        CQuickMulticast* sender;
    };
    std::mutex m_lock;
    std::vector<Made> m_made;
};

}  // namespace

void initStreamAppQuickMulticastComponent()
{
    // A function-local static is constructed on the first call only, even when several threads
    // call at once. The next static runs its lambda under the same guarantee, so the debug command
    // is registered a single time.
    static QuickMulticastFactory factory;
    static const bool registered = [] {
        static const char help[] = "\xb5\xf7\xca\xd4\xb4\xf2\xd3\xa1\xbf\xaa\xb9\xd8(0-\xb9\xd8\xb1\xd5\xa3\xac"
                                   "\xb7\xc7\xc1\xe3-\xbf\xaa\xc6\xf4)";
        VarEdovuradi::CR3Daemon::Register(&debugSwitch, "QuickMulticastDebug", help);
        return true;
    }();
    (void)registered;
}

}  // namespace StreamApp
}  // namespace Korvex
