/*
 * Turns frames of a stream into the SDP description that an RTSP client is given. initVideoInfo
 * and initAudioInfo read frames into StreamFacts; the add functions then use those facts and
 * append one media section after another to the parser. initSession must come before them, since
 * it starts an empty description, and a medium's facts must be filled before its section is added.
 * The video parameter sets pass from one half to the other as a byte string with start codes, in
 * an order the fmtp functions rely on.
 */
#include "rtspsvr_source/sdp_maker.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "infra/base64.h"
#include "streamapp_urltemplate/codec_name.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

const char kStartCode[] = {0, 0, 0, 1};

struct AudioPayloadRow {
    int encodeType;
    int rate;
    int payload;
    const char* name;
};

// Rows of one type differ by rate, and the first of them is the fallback in audioPayload, so their
// order matters. 97 is in the dynamic range, where the rtpmap line alone tells the client the
// codec.
const AudioPayloadRow kAudioPayloads[] = {
    {7, 8000, 8, "PCMA"},           {8, 8000, 18, "G729"},          {9, 8000, 5, "DVI4"},
    {9, 16000, 6, "DVI4"},          {10, 8000, 0, "PCMU"},          {11, 8000, 2, "G721"},
    {12, 8000, 0, "PCM8_VWIS"},     {13, 8000, 5, "MS_ADPCM"},      {14, 8000, 8, "PCMA"},
    {15, 8000, 97, "AMR-NB"},       {16, 8000, 97, "L16"},          {25, 8000, 97, "G723.1"},
    {26, 8000, 97, "MPEG4-GENERIC"}, {27, 8000, 97, "G726-40"},      {28, 8000, 97, "G726-32"},
    {29, 8000, 97, "G726-24"},      {30, 8000, 97, "G726-16"},      {31, 16000, 14, "MPA"},
    {33, 16000, 14, "MPA"},         {34, 16000, 97, "G7221"},
};

// A parameter set of the key frame without the zero bytes that belong to
// the next start code (the stream's trailing zeros, not the unit's).
void appendUnit(std::string& keyInfo, const uint8_t* unit, int length)
{
    while (length > 0 && unit[length - 1] == 0) {
        --length;
    }
    keyInfo.append(kStartCode, sizeof(kStartCode));
    keyInfo.append(reinterpret_cast<const char*>(unit), static_cast<size_t>(length));
}

// Position of the next 00 00 00 01 at or after from, or npos.
size_t nextStartCode(const std::string& s, size_t from) { return s.find(std::string(kStartCode, 4), from); }

// Characters of the Base64 text of n bytes.
int base64Length(int n) { return Utils::base64EncodeLen(n) - 1; }

// Base64 of a unit into out; false when the text would reach 1024 characters.
bool base64Unit(const std::string& unit, std::string& out)
{
    const int n = static_cast<int>(unit.size());
    // 765 bytes give 1020 characters and pass; 766 give 1024 and are refused.
    if (base64Length(n) >= 1024) {
        return false;
    }
    std::string text(static_cast<size_t>(Utils::base64EncodeLen(n)), '\0');
    if (Utils::base64Encode(&text[0], unit.data(), n) < 1) {
        return false;
    }
    out.assign(text.c_str());
    return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer text is cut to 255 characters, so format serves for short pieces; the fmtp values
    // with Base64 or hex data are joined as strings.
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n < 256 ? n : 255));
}

}  // namespace

// Looks for the row with this type and rate; failing that, the type's first row counts. Type 9 at
// 16000 gives payload 6, and at 44100 falls back to 5. An unknown type answers false and leaves
// the outputs alone. The name points to static text.
bool audioPayload(int encodeType, int sampleRate, int* payload, const char** name)
{
    const AudioPayloadRow* first = nullptr;
    for (const AudioPayloadRow& row : kAudioPayloads) {
        if (row.encodeType != encodeType) {
            continue;
        }
        if (row.rate == sampleRate) {
            first = &row;
            break;
        }
        if (first == nullptr) {
            first = &row;
        }
    }
    if (first == nullptr) {
        return false;
    }
    *payload = first->payload;
    *name = first->name;
    return true;
}

StreamFacts::StreamFacts() { reset(); }

// Afterwards the audio count is 0, and initAudioInfo refuses frames until the expected channels
// have been entered again.
void StreamFacts::reset()
{
    video = VideoEncodeInfo{};
    keyInfo.clear();
    videoReady = false;
    audio.reset();
    audioReady = false;
}

struct CSdpMaker::Impl {
    StreamSvr::CSdpParser sdp;
    // Nothing sets the ports, so the media lines carry 0; in RTSP the real ports are agreed in
    // SETUP.
    int videoPort = 0;
    int audioPort = 0;
};

CSdpMaker::CSdpMaker(StreamFacts& facts) : m_impl(new Impl), m_facts(facts) {}

CSdpMaker::~CSdpMaker() = default;

StreamSvr::CSdpParser* CSdpMaker::getSdp() { return &m_impl->sdp; }

int CSdpMaker::initSession()
{
    // Assigned in place: earlier media are dropped, but a pointer from getSdp stays good.
    m_impl->sdp = StreamSvr::CSdpParser();
    StreamSvr::CSdpParser& sdp = m_impl->sdp;
    if (sdp.setSessionName("Media Server") < 0 || sdp.addSessionAttribute("control", "*") < 0 ||
        sdp.addSessionAttribute("packetization-supported", "KX") < 0 ||
        sdp.addSessionAttribute("rtppayload-supported", "KX") < 0) {
        return -1;
    }
    return 0;
}

int CSdpMaker::setLiveRange() { return m_impl->sdp.addSessionAttribute("range", "npt=now-") < 0 ? -1 : 0; }

int CSdpMaker::setVodRange(double seconds)
{
    char range[128];
    snprintf(range, sizeof(range), "npt=0-%lf", seconds);
    return m_impl->sdp.addSessionAttribute("range", range) < 0 ? -1 : 0;
}

int CSdpMaker::initVideoInfo(const uint8_t* frame, int size)
{
    const unsigned header = frame != nullptr && size > 22 ? kFrameHeaderLength + frame[22] : kFrameHeaderLength;
    if (frame == nullptr || size < 0 || static_cast<unsigned>(size) < header) {
        SVR_ERR("header_len:%u > media_frame.size:%u \n", header, static_cast<unsigned>(size < 0 ? 0 : size));
        return -1;
    }
    // parseVideoInfo sets only what it finds, so the values of an earlier frame must go first.
    m_facts.video = VideoEncodeInfo{};
    if (parseVideoInfo(frame, &m_facts.video, this, size) < 0) {
        SVR_ERR("parseVideoInfo failed !\n");
        return -1;
    }
    if (getKeyInfo(frame, size) < 0) {
        SVR_ERR("parser key info failed!\n");
        return -1;
    }
    m_facts.videoReady = true;
    return 0;
}

int CSdpMaker::getKeyInfo(const uint8_t* frame, int size)
{
    std::string& key = m_facts.keyInfo;
    key.clear();
    ParamSets sets;
    switch (m_facts.video.encodeType) {
    case 2:
        if (findH264ParamSets(&sets, frame, this, size, &m_facts.video.scalable) < 0) {
            SVR_ERR("cann't find h264 sps and pps info!\n");
            return -1;
        }
        appendUnit(key, sets.sps, sets.spsLength);
        appendUnit(key, sets.pps, sets.ppsLength);
        return 0;
    case 11:
        if (findSvacParamSets(frame, size, &sets) < 0) {
            SVR_ERR("cann't find SVAC sps and pps info!\n");
            return -1;
        }
        appendUnit(key, sets.sps, sets.spsLength);
        appendUnit(key, sets.pps, sets.ppsLength);
        return 0;
    case 12:
        if (findH265ParamSets(frame, &sets, this, size) < 0) {
            SVR_ERR("cann't find h265 sps, pps and vps info!\n");
            return -1;
        }
        appendUnit(key, sets.sps, sets.spsLength);
        appendUnit(key, sets.pps, sets.ppsLength);
        appendUnit(key, sets.vps, sets.vpsLength);
        return 0;
    case 1: {
        const uint8_t* vos = nullptr;
        int length = 0;
        if (findMpeg4Vos(&vos, frame, size, this, &length) < 0) {
            SVR_ERR("No VOS in I frame\n");
            return -1;
        }
        key.assign(reinterpret_cast<const char*>(vos), static_cast<size_t>(length));
        return 0;
    }
    default:
        return 0;
    }
}

// Collects one channel's format per frame. The caller must have set count to 1 to 4 and marked the
// expected entries present. 0 means the frame was read, not that the facts are complete:
// audioReady turns true when as many entries are ready as count asks for.
int CSdpMaker::initAudioInfo(const uint8_t* frame, int size)
{
    AudioEncodeInfo& mine = m_facts.audio;
    if (mine.count < 1 || mine.count > 4) {
        SVR_ERR("m_Impl is null or ChannelCount:%d invalid \n", mine.count);
        return -1;
    }
    const unsigned header = frame != nullptr && size > 22 ? kFrameHeaderLength + frame[22] : kFrameHeaderLength;
    if (frame == nullptr || size < 0 || static_cast<unsigned>(size) < header) {
        SVR_ERR("header_len:%u > media_frame.size:%u \n", header, static_cast<unsigned>(size < 0 ? 0 : size));
        return -1;
    }
    // Parsed into a local struct, so a bad frame leaves the collected entries as they were.
    AudioEncodeInfo parsed;
    parsed.reset();
    if (parseAudioInfo(frame, this, size, &parsed) < 0) {
        SVR_ERR("parser audio info failed!\n");
        return -1;
    }
    const AudioEncodeEntry* found = nullptr;
    for (const AudioEncodeEntry& e : parsed.entries) {
        if (e.ready) {
            found = &e;
            break;
        }
    }
    int ready = 0;
    int target = -1;
    for (int i = 0; i < kMaxAudioEntries; ++i) {
        const AudioEncodeEntry& e = mine.entries[i];
        ready += e.ready ? 1 : 0;
        if (!e.present || e.ready) {
            continue;
        }
        // The first open entry is the default, and a later one with the frame's channel replaces
        // it. With entries 0 and 1 open for channels 0 and 1, a frame of channel 1 first picks 0
        // and then 1.
        if (target < 0 || (i > 0 && found != nullptr && e.channel == found->channel)) {
            target = i;
        }
    }
    if (found != nullptr && target >= 0) {
        AudioEncodeEntry& t = mine.entries[target];
        t.channel = found->channel;
        t.encodeType = found->encodeType;
        t.sampleRate = found->sampleRate;
        t.channels = found->channels;
        t.ready = 1;
        ++ready;
        SVR_INFO("init audio index:%d, chNO:%d, initchh:%d, config chn:%d \n", target, found->channel, t.channel,
                 mine.count);
    }
    if (ready == mine.count) {
        m_facts.audioReady = true;
    }
    return 0;
}

// The value holds the configuration as hex, two digits a byte. A key of 00 00 01 B0 F5 becomes
// profile-level-id=245;config=000001B0F5: the byte behind the start code is the profile, which is
// why 5 bytes are the least.
int CSdpMaker::mpeg4Fmtp(std::string& value) const
{
    const std::string& key = m_facts.keyInfo;
    if (key.size() < 5 || memcmp(key.data(), "\x00\x00\x01\xB0", 4) != 0) {
        SVR_ERR("get_mpeg4_fmtp_info failed. \n");
        return -1;
    }
    value = format("96 profile-level-id=%u;config=", static_cast<unsigned>(static_cast<uint8_t>(key[4])));
    static const char kHex[] = "0123456789ABCDEF";
    const size_t n = key.size() < 1024 ? key.size() : 1024;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<uint8_t>(key[i]);
        value += kHex[b >> 4];
        value += kHex[b & 15];
    }
    return 0;
}

// Splits the key information at its second start code: SPS before it, PPS behind. SVAC comes
// through here too, as getKeyInfo lays it out the same way. More than 3 bytes of SPS are needed
// because bytes 1 to 3 become profile-level-id.
int CSdpMaker::h264Fmtp(std::string& value) const
{
    const std::string& key = m_facts.keyInfo;
    if (key.size() < 4 || key.compare(0, 4, kStartCode, 4) != 0) {
        return -1;
    }
    const size_t next = nextStartCode(key, 4);
    const size_t spsEnd = next == std::string::npos ? key.size() : next;
    const std::string sps = key.substr(4, spsEnd - 4);
    if (sps.size() <= 3 || next == std::string::npos) {
        return -1;
    }
    const std::string pps = key.substr(next + 4);
    std::string spsText;
    std::string ppsText;
    if (!base64Unit(sps, spsText) || !base64Unit(pps, ppsText)) {
        SVR_ERR("encode h264 key info failed for sps(%d: %d), pps(%d: %d)\n", static_cast<int>(sps.size()),
                base64Length(static_cast<int>(sps.size())), static_cast<int>(pps.size()),
                base64Length(static_cast<int>(pps.size())));
        return -1;
    }
    // SPS 67 64 00 1F gives 64001F. Without the casts a char of 0x80 or above could be
    // sign-extended and print eight digits.
    const std::string profile = format("%02X%02X%02X", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
                                       static_cast<uint8_t>(sps[3]));
    value = "96 packetization-mode=1;profile-level-id=" + profile + ";sprop-parameter-sets=" + spsText + "," + ppsText;
    return 0;
}

// Expects SPS, PPS, VPS; a missing start code shows as a length of -1. With units of 10, 5 and 8
// bytes the key has 35: second is 14 and third 23, so the lengths come out as 14 - 4, 23 - 14 - 4
// and 35 - 23 - 4.
int CSdpMaker::h265Fmtp(std::string& value) const
{
    const std::string& key = m_facts.keyInfo;
    if (key.size() < 4 || key.compare(0, 4, kStartCode, 4) != 0) {
        return -1;
    }
    const size_t second = nextStartCode(key, 4);
    const size_t third = second == std::string::npos ? std::string::npos : nextStartCode(key, second + 4);
    const int spsLength = static_cast<int>((second == std::string::npos ? key.size() : second) - 4);
    const int ppsLength = second == std::string::npos ? -1
                          : static_cast<int>((third == std::string::npos ? key.size() : third) - second - 4);
    const int vpsLength = third == std::string::npos ? -1 : static_cast<int>(key.size() - third - 4);
    if (spsLength < 4 || ppsLength < 0 || vpsLength < 0) {
        SVR_ERR("sps_len = %d, pps_len = %d, vps_len = %d\n", spsLength, ppsLength, vpsLength);
        return -1;
    }
    std::string sps;
    std::string pps;
    std::string vps;
    if (!base64Unit(key.substr(4, static_cast<size_t>(spsLength)), sps) ||
        !base64Unit(key.substr(second + 4, static_cast<size_t>(ppsLength)), pps) ||
        !base64Unit(key.substr(third + 4), vps)) {
        SVR_ERR("encode key word failed for sps(%d: %d), pps(%d: %d), vps(%d: %d)\n", spsLength,
                base64Length(spsLength), ppsLength, base64Length(ppsLength), vpsLength,
                base64Length(vpsLength));
        return -1;
    }
    value = "98 profile-id=1;sprop-sps=" + sps + ";sprop-pps=" + pps + ";sprop-vps=" + vps;
    return 0;
}

// Builds rtpmap and fmtp before the media line is added, so a codec without usable key information
// leaves the description untouched. The payload number stands in the media line, in rtpmap and at
// the head of fmtp, and must agree in all of them: 96, 98 or, for JPEG, 26.
int CSdpMaker::addVideoMedia()
{
    const VideoEncodeInfo& v = m_facts.video;
    char rate[64];
    snprintf(rate, sizeof(rate), "%f", static_cast<double>(v.frameRate));
    const char* payload = "96";
    std::string rtpmap;
    std::string fmtp;
    switch (v.encodeType) {
    case 1:
        rtpmap = "96 MP4V-ES/90000";
        if (mpeg4Fmtp(fmtp) < 0) {
            SVR_ERR("MPEG4 make fmtp info fail\n");
            return -1;
        }
        break;
    case 2:
    case 11:
        rtpmap = v.scalable ? "96 H264-SVC/90000" : v.encodeType == 2 ? "96 H264/90000" : "96 SVAC/90000";
        if (h264Fmtp(fmtp) < 0) {
            SVR_ERR("H264 make fmtp info fail\n");
            return -1;
        }
        break;
    case 5:
        payload = "26";
        rtpmap = "26 JPEG/90000";
        break;
    case 12:
        payload = "98";
        rtpmap = "98 H265/90000";
        if (h265Fmtp(fmtp) < 0) {
            SVR_ERR("H265 make fmtp info fail\n");
            return -1;
        }
        break;
    default:
        SVR_ERR("encode_type:%d not support by rtsp \n", v.encodeType);
        return -1;
    }
    StreamSvr::CSdpParser& sdp = m_impl->sdp;
    if (sdp.addMedia("video", m_impl->videoPort, 1, "RTP/AVP", payload, 0) < 0) {
        return -1;
    }
    const int index = sdp.getMediaCount() - 1;
    sdp.addMediaAttribute(index, "framerate", rate);
    sdp.addMediaAttribute(index, "rtpmap", rtpmap.c_str());
    if (!fmtp.empty()) {
        sdp.addMediaAttribute(index, "fmtp", fmtp.c_str());
    }
    // Seen from the client, which receives this media; the talk audio is sendonly for the same
    // reason.
    sdp.addMediaAttribute(index, "recvonly", "");
    return 0;
}

// A bad entry is skipped and the others still get their section; the call fails only when none was
// added.
int CSdpMaker::addAudioMedia()
{
    StreamSvr::CSdpParser& sdp = m_impl->sdp;
    int added = 0;
    for (const AudioEncodeEntry& e : m_facts.audio.entries) {
        if (!e.ready) {
            continue;
        }
        // Channel n becomes track n + 1. Just 0 and 1 fit, since channel 2 would land on track 3,
        // which addAssistMedia uses.
        if (e.channel != 0 && e.channel != 1) {
            SVR_ERR("AudioChannel:%d invalid \n", e.channel);
            continue;
        }
        int payload = 0;
        const char* name = nullptr;
        // A rate of 0 matches no row and would get the type's fallback row, hence the extra test.
        if (!audioPayload(e.encodeType, e.sampleRate, &payload, &name) || e.sampleRate == 0) {
            SVR_ERR("get_audio_playload failed \n");
            continue;
        }
        const std::string number = format("%d", payload);
        if (sdp.addMedia("audio", m_impl->audioPort, 1, "RTP/AVP", number.c_str(), e.channel + 1) < 0) {
            continue;
        }
        const int index = sdp.getMediaCount() - 1;
        sdp.addMediaAttribute(index, "rtpmap", format("%s %s/%d", number.c_str(), name, e.sampleRate).c_str());
        // Type 26 is MPEG4-GENERIC, whose receiver needs the decoder configuration. In AAC-hbr
        // mode each frame has a 16-bit header, 13 bits of size and 3 of index, so a frame can have
        // up to 8191 bytes.
        if (e.encodeType == 26) {
            char config[8];
            getAacConfig(e.sampleRate, e.channels, config, sizeof(config));
            sdp.addMediaAttribute(index, "fmtp",
                                  format("%s streamtype=%d;profile-level-id=%d;mode=%s;sizelength=%d;indexlength=%d;"
                                         "indexdeltalength=%d;config=%s",
                                         number.c_str(), 5, 1, "AAC-hbr", 13, 3, 3, config)
                                      .c_str());
        }
        sdp.addMediaAttribute(index, "recvonly", "");
        ++added;
    }
    return added > 0 ? 0 : -1;
}

namespace {

// payload must be the number at the start of rtpmap, or a client cannot tie the two lines
// together.
int addApplication(StreamSvr::CSdpParser& sdp, const char* payload, int track, const char* rtpmap)
{
    if (sdp.addMedia("application", 0, 1, "RTP/AVP", payload, track) < 0) {
        return -1;
    }
    const int index = sdp.getMediaCount() - 1;
    sdp.addMediaAttribute(index, "rtpmap", rtpmap);
    sdp.addMediaAttribute(index, "recvonly", "");
    return 0;
}

}  // namespace

int CSdpMaker::addAssistMedia()
{
    return addApplication(m_impl->sdp, "100", 3, "100 stream-assist-frame/90000");
}

int CSdpMaker::addMetadataMedia()
{
    return addApplication(m_impl->sdp, "107", 4, "107 vnd.onvif.metadata/90000");
}

// Offers the way back for talk audio in the format of entry 0; a reset entry is refused, as its
// type has no row. Track 5 is also the index of the back channel key in CKXEncrypt.
int CSdpMaker::addBackChannelMedia()
{
    const AudioEncodeEntry& e = m_facts.audio.entries[0];
    int payload = 0;
    const char* name = nullptr;
    if (!audioPayload(e.encodeType, e.sampleRate, &payload, &name) || e.sampleRate == 0) {
        SVR_ERR("get_audio_playload fail, freq:%u \n", static_cast<unsigned>(e.sampleRate));
        return -1;
    }
    StreamSvr::CSdpParser& sdp = m_impl->sdp;
    const std::string number = format("%d", payload);
    if (sdp.addMedia("audio", m_impl->audioPort, 1, "RTP/AVP", number.c_str(), 5) < 0) {
        return -1;
    }
    const int index = sdp.getMediaCount() - 1;
    sdp.addMediaAttribute(index, "rtpmap", format("%s %s/%d", number.c_str(), name, e.sampleRate).c_str());
    sdp.addMediaAttribute(index, "sendonly", "");
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
