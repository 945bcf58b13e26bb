/*
 * Runs a talk over a device login handle of the network library. getStream settles the format,
 * either the builder's or one picked from the device's list, sets it on the device, starts the
 * talk and only then calls talkPrepare. Device audio comes in through onAudio, which works under
 * the registry lock, while captured frames go out through sendAudioData. Sending and closing share
 * m_talkHandle under m_streamLock, with -1 meaning that no talk is open.
 */
#include <cstring>

#include "infra/recursive_mutex.h"
#include "kxnetsdk/kxnetsdk.h"
#include "sdklog/sdk_log.h"
#include "talk/talkers.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CRecursiveGuard;

namespace {

#define DEVICE_TALKER_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "DeviceTalker", __VA_ARGS__)

constexpr int kFormatEntryBytes = 76;
// Holds a full list: the count and 64 entries take 4 + 64 * 76 = 4868 bytes.
constexpr int kFormatListBytes = 4932;
constexpr int kMaxFormatEntries = 64;

int32_t readInt(const char* p)
{
    int32_t v;
    // Copied because the char buffer promises no alignment for an int; the value is taken in host
    // byte order.
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

DeviceTalker::DeviceTalker(long loginHandle, bool withChannel, int channel, bool autoDecide)
    : m_loginHandle(loginHandle), m_withChannel(withChannel), m_channel(channel), m_autoDecide(autoDecide)
{
    registerTalker(this);
}

DeviceTalker::~DeviceTalker()
{
    // Unregistered first, so that an onAudio arriving from here on is turned away; then the talk
    // is stopped while the members are still alive.
    unregisterTalker(this);
    closeStream();
}

const std::vector<TalkFormatEntry>& DeviceTalker::preferences()
{
    // Fields are encoding, depth, rate. The order is the ranking: A-law before u-law before PCM at
    // 8000 and 16000 Hz.
    static const std::vector<TalkFormatEntry> list = {
        {2, 16, 8000}, {2, 16, 16000}, {4, 16, 8000}, {4, 16, 16000},
        {1, 16, 8000}, {1, 16, 16000}, {2, 16, 8192}, {4, 16, 8192},
    };
    return list;
}

int DeviceTalker::chooseFormat(const std::vector<TalkFormatEntry>& offered)
{
    if (offered.empty()) {
        return -1;
    }
    // The preferences form the outer loop, so the device's own order does not decide. Offered PCM
    // 8000 and then u-law 8000, both at 16 bits, the result is index 1, as u-law ranks higher.
    for (const TalkFormatEntry& want : preferences()) {
        for (size_t i = 0; i < offered.size(); ++i) {
            const TalkFormatEntry& e = offered[i];
            if (e.encodeType == want.encodeType && e.sampleRate == want.sampleRate &&
                e.sampleDepth == want.sampleDepth) {
                return static_cast<int>(i);
            }
        }
    }
    // The fallback entry matches no preference, so getStream still has to check it with
    // talkFormatUsable.
    return 0;
}

int DeviceTalker::encodeTypeOfDevice(int deviceType)
{
    switch (deviceType) {
    case 1: return TALK_ENCODE_PCM_ALT;
    case 2: return TALK_ENCODE_G711A;
    case 4: return TALK_ENCODE_G711U;
    default: return TALK_ENCODE_PCM;
    }
}

int DeviceTalker::deviceTypeOfEncode(int encodeType)
{
    // Both PCM types, 7 and 16, become 1, as does any other value.
    return encodeType == TALK_ENCODE_G711A ? 2 : encodeType == TALK_ENCODE_G711U ? 4 : 1;
}

std::vector<TalkFormatEntry> DeviceTalker::parseFormatList(const char* buffer, int length)
{
    std::vector<TalkFormatEntry> entries;
    if (buffer == nullptr || length < 4) {
        return entries;
    }
    const int32_t count = readInt(buffer);
    // The count comes from the device and is not relied on: a negative one gives no entries, a
    // large one stops at 64.
    for (int i = 0; i < count && i < kMaxFormatEntries; ++i) {
        const int at = 4 + i * kFormatEntryBytes;
        // A partly held entry is left out. With a length of 100 and a count of 2, the first ends
        // at 80 and the second would need 156, so one is returned.
        if (at + kFormatEntryBytes > length) {
            break;
        }
        entries.push_back({readInt(buffer + at), readInt(buffer + at + 4), readInt(buffer + at + 8)});
    }
    return entries;
}

int DeviceTalker::getStream()
{
    if (m_autoDecide) {
        std::vector<char> buffer(kFormatListBytes, 0);
        int length = 0;
        const KXBOOL ok = CLIENT_QueryDevState(m_loginHandle, KX_DEVSTATE_TALK_ECTYPE, buffer.data(),
                                               kFormatListBytes, &length, 3000);
        // The full buffer size is passed, not the returned length; the buffer was zeroed, so bytes
        // the query left alone read as 0.
        const std::vector<TalkFormatEntry> offered =
            ok ? parseFormatList(buffer.data(), kFormatListBytes) : std::vector<TalkFormatEntry>();
        if (offered.empty()) {
            DEVICE_TALKER_LOG(SDK_LOG_ERROR, "CLIENT_QueryDevState + KX_DEVSTATE_TALK_ECTYPE failed!!!, error=%d\r\n",
                              static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF));
            return -1;
        }
        for (const TalkFormatEntry& e : offered) {
            DEVICE_TALKER_LOG(SDK_LOG_INFO, "sampleDepth>%d sampleRate>%d encodeType>%d\r\n", e.sampleDepth,
                              e.sampleRate, e.encodeType);
        }
        const TalkFormatEntry& chosen = offered[static_cast<size_t>(chooseFormat(offered))];
        // The choice replaces the builder's settings, since chunk and capture sizes are worked out
        // from these fields. This must happen before talkPrepare.
        encodeType = encodeTypeOfDevice(chosen.encodeType);
        sampleRate = chosen.sampleRate;
        sampleDepth = chosen.sampleDepth;
    }
    if (!talkFormatUsable(sampleRate, sampleDepth)) {
        // A device's format taken unchecked could give a chunk of nothing
        // (a spinning work thread, a division by zero) or one the capture
        // ring never holds.
        DEVICE_TALKER_LOG(SDK_LOG_ERROR, "talk format not usable: depth %d, rate %d\r\n", sampleDepth, sampleRate);
        return -1;
    }
    const int deviceType = deviceTypeOfEncode(encodeType);
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "getStream->encodeType:%d\r\n", encodeType);
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "getStream->dwSampleRate:%d\r\n", sampleRate);
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "getStream->nAudioBit:%d\r\n", sampleDepth);
    KX_TALK_FORMAT format;
    std::memset(&format, 0, sizeof format);
    format.encodeType = deviceType;
    format.nAudioBit = sampleDepth;
    format.dwSampleRate = static_cast<uint32_t>(sampleRate);
    if (!CLIENT_SetDeviceMode(m_loginHandle, KX_MODE_TALK_ENCODE, &format)) {
        DEVICE_TALKER_LOG(SDK_LOG_ERROR, "set device talk encode mode failed!\r\n");
        // A refused format gives 0 where the other failures here give -1, so success has to be
        // tested as 1.
        return 0;
    }
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "set device talk encode mode success!\r\n");
    CLIENT_SetDeviceMode(m_loginHandle, KX_MODE_TALK_CLIENT, nullptr);
    int speak[2] = {8, m_withChannel ? 1 : 0};
    CLIENT_SetDeviceMode(m_loginHandle, KX_MODE_TALK_SPEAK, speak);
    if (m_withChannel) {
        int channel = m_channel;
        CLIENT_SetDeviceMode(m_loginHandle, KX_MODE_TALK_CHANNEL, &channel);
    }
    const long handle = CLIENT_StartTalkEx(m_loginHandle, &DeviceTalker::onAudio, this);
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "getStream->%d\r\n", handle != 0 ? 1 : -1);
    // The library signals failure with 0, while the member uses -1 for no talk; returning here
    // keeps 0 out of m_talkHandle.
    if (handle == 0) {
        DEVICE_TALKER_LOG(SDK_LOG_ERROR, "CLIENT_StartTalkEx failed, ret=%ld. error=%d\r\n", handle,
                          static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF));
        return -1;
    }
    {
        // Stored before talkPrepare, because sendAudioData drops everything while the handle is
        // -1. If talkPrepare fails the talk stays open until closeStream or the destructor stops
        // it.
        CGuard g(m_streamLock);
        m_talkHandle = handle;
    }
    return talkPrepare();
}

void DeviceTalker::onAudio(long, char* data, unsigned int size, unsigned char, void* user)
{
    // Held through recvAudioData so that the talker cannot be unregistered and destroyed halfway.
    // user may point to a talker already gone, so it is cast only after the membership check.
    CRecursiveGuard reg(registryMutex());
    if (!isRegistered(user)) {
        DEVICE_TALKER_LOG(SDK_LOG_WARN, "!!!!!!Waring: talker[%p] is destory, but callback still come!!!!!!\r\n", user);
        return;
    }
    static_cast<DeviceTalker*>(user)->recvAudioData(data, 0, static_cast<int>(size));
}

int DeviceTalker::sendAudioData(const char* data, int, int len)
{
    // Held during the send, so closeStream cannot stop the talk under it. Without a talk the data
    // is dropped and 0 returned.
    CGuard g(m_streamLock);
    if (m_talkHandle == -1) {
        return 0;
    }
    return static_cast<int>(CLIENT_TalkSendData(m_talkHandle, const_cast<char*>(data), static_cast<uint32_t>(len)));
}

int DeviceTalker::closeStream()
{
    DEVICE_TALKER_LOG(SDK_LOG_INFO, "slose stream !\r\n");
    long handle;
    {
        CGuard g(m_streamLock);
        handle = m_talkHandle;
        // Taken and cleared in one step, so of two closes just one stops the talk; the other finds
        // -1 and still returns 1. The stop itself runs after the lock is released.
        m_talkHandle = -1;
    }
    if (handle != -1) {
        CLIENT_StopTalkEx(handle);
    }
    return 1;
}
