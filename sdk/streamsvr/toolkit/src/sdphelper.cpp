/*
 * Answers questions about the media sections of an SDP: codec, clock rate, channel count and the
 * decoder configuration carried in fmtp. Codec lookups take the parser's encoding name, or failing
 * that the static payload table, and turn it into an RTP_ENCODE_ type plus a separate numeric
 * code. Clock rate and channel count build on that type and can fall back on the AAC config. The
 * configuration readers take no index: they walk the sections themselves and write into a buffer
 * the caller owns. Results are worked out afresh on each call, with the parser pointer as the
 * shared state.
 */
#include "streamsvr/sdphelper.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "infra/base64.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// kScratch bounds one decoded H.264 parameter set in bytes. The two config limits count hex
// characters, so 1023 allows at most 511 whole MPEG-4 bytes.
enum { kNameMax = 64, kScratch = 2048, kConfigMax = 127, kMpeg4ConfigMax = 1023 };

// Compared directly with what the parser's getMediaType returns, so the values have to stay in
// step with it.
enum { kKindAudio = 0, kKindVideo = 1, kKindApplication = 3 };

// Consulted after the parser's own name or rate comes back empty, so a 98 that the SDP names H264
// stays H264 despite its row here.
struct StaticPayload {
    int payloadType;
    const char* name;
    int clockRate;
};

// RFC 3551, with 98 as the devices' H.265.
const StaticPayload kStaticPayloads[] = {
    {0, "PCMU", 8000},   {1, "1016", 8000},   {2, "G721", 8000},   {3, "GSM", 8000},
    {5, "DVI4", 8000},   {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},
    {9, "G722", 8000},   {10, "L16", 44100},  {11, "L16", 44100},  {14, "MPA", 90000},
    {15, "G728", 8000},  {25, "CelB", 90000}, {26, "JPEG", 90000}, {28, "nv", 90000},
    {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {98, "H265", 90000},
};

// Prefix matching is why "PCM" stands below "PCMU", "PCMA" and "PCM8_VWIS": placed above them it
// would claim all three and return 16.
struct NamedCode {
    const char* name;
    int code;
};

// Order matters: the first row whose name is a prefix of the encoding name wins.
const NamedCode kAudioCodes[] = {
    {"G711", 7},           {"G729", 8},      {"ADPCM", 9},     {"G.711U", 10},  {"G.711Mu", 10},
    {"PCMU", 10},          {"G721", 11},     {"PCM8_VWIS", 12}, {"MS_ADPCM", 13}, {"G.711A", 14},
    {"PCMA", 14},          {"PCM16", 16},    {"PCM", 16},      {"L16", 16},     {"G723.1", 25},
    {"MPEG4-GENERIC", 26}, {"G726-40", 27},  {"G726-32", 28},  {"G726-24", 29}, {"G726-16", 30},
    {"MPA", 31},           {"vorbis", 32},   {"G7221", 34},
};

// Rows are compared by whole name, ignoring case, so "H264" cannot swallow "H264-SVC" and their
// order is free. type is the function result in getEncodeType, code goes out through its
// encodeCode pointer.
struct VideoFormat {
    const char* name;
    int type;
    int code;
};

const VideoFormat kVideoFormats[] = {
    {"H264", RTP_ENCODE_H264, 2},   {"H264-SVC", RTP_ENCODE_H264_SVC, 2}, {"MPEG4", RTP_ENCODE_MPEG4, 1},
    {"MP4V-ES", RTP_ENCODE_MPEG4, 1}, {"JPEG", RTP_ENCODE_JPEG, 5},      {"MP2T", RTP_ENCODE_MP2T, 9},
    {"H265", RTP_ENCODE_H265, 12},
};

// A text shorter than the prefix fails, because its terminator differs from the prefix character
// at that place.
bool startsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool isConfigDelimiter(char c)
{
    return c == '"' || c == ',' || c == ';' || c == ' ' || c == '\r' || c == '\n';
}

// The value behind key in an fmtp text, to the first delimiter, at most max
// characters; when that leaves nothing, the text after the key.
std::string configValue(const char* fmtp, const char* key, size_t max)
{
    // The key is matched case-sensitively at its first occurrence. fmtp must not be null; the
    // callers test that beforehand.
    const char* at = strstr(fmtp, key);
    if (at == nullptr) {
        return std::string();
    }
    at += strlen(key);
    size_t n = 0;
    while (at[n] != '\0' && !isConfigDelimiter(at[n]) && n < max) {
        ++n;
    }
    // Reached when a delimiter or the end follows the key at once. A quoted "1210" therefore comes
    // back with its quotes, and the callers' length or hex checks turn it down.
    if (n == 0) {
        n = strnlen(at, max);
    }
    return std::string(at, n);
}

// The value behind key up to the first ';' or the end.
std::string valueToSemicolon(const char* fmtp, const char* key)
{
    const char* at = strstr(fmtp, key);
    if (at == nullptr) {
        return std::string();
    }
    at += strlen(key);
    // Commas and '=' must survive here: a comma separates parameter sets and '=' can be Base64
    // padding.
    const char* end = strchr(at, ';');
    return end != nullptr ? std::string(at, static_cast<size_t>(end - at)) : std::string(at);
}

// The negative result for a non-hex character is what callers test before they combine digits.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Bytes the Base64 text decodes to (its leading alphabet run).
int base64Bytes(const std::string& text) { return Utils::base64DecodeLen(text.c_str()) - 1; }

}  // namespace

// Either output may be null. On false neither is written, so callers set their own starting
// values.
bool sdp_static_payload(int payloadType, const char** name, int* clockRate)
{
    for (const StaticPayload& p : kStaticPayloads) {
        if (p.payloadType == payloadType) {
            if (name != nullptr) *name = p.name;
            if (clockRate != nullptr) *clockRate = p.clockRate;
            return true;
        }
    }
    return false;
}

// Null and unmatched names both yield 10, the same code as PCMU, so the result alone does not show
// that a name was unknown.
int sdp_audio_encode_code(const char* name)
{
    if (name == nullptr) {
        return 10;
    }
    for (const NamedCode& row : kAudioCodes) {
        if (startsWithNoCase(name, row.name)) {
            return row.code;
        }
    }
    return 10;
}

// The index comes from a four-bit field and can reach 15, while the table ends at 12; the range
// check keeps the read inside it. Index 4 gives 44100.
int sdp_aac_sample_rate(int index)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    if (index < 0 || index > 12 || index == 11) {
        return 8000;
    }
    return kRates[index];
}

// The pointer is kept as given and used on later calls, so the parser has to stay alive as long as
// the helper is used. Null is accepted.
CSdpHelper::CSdpHelper(CSdpParser* parser) : m_parser(parser) {}

int CSdpHelper::getMediaCount() { return m_parser != nullptr ? m_parser->getMediaCount() : 0; }

int CSdpHelper::getMediaCountByType(int mediaKind)
{
    int count = 0;
    // Without a parser getMediaCount is 0, so the body that dereferences m_parser is not entered.
    for (int i = 0; i < getMediaCount(); ++i) {
        if (m_parser->getMediaType(i) == mediaKind) {
            ++count;
        }
    }
    return count;
}

int CSdpHelper::getPayloadType(int index) { return m_parser != nullptr ? m_parser->getPayloadType(index) : -1; }

int CSdpHelper::getMediaDirection(int index) { return m_parser != nullptr ? m_parser->getMediaDirection(index) : 3; }

// Returns 0 with name filled, or -1. It uses m_parser unchecked, so the caller must have ruled out
// null. A section without a name but with payload type 0 becomes "PCMU"; a nameless 96 has no
// static row and fails.
int CSdpHelper::encodingName(int index, char* name, int size)
{
    if (m_parser->getEncodeName(index, name, size) > 0) {
        return 0;
    }
    const int pt = m_parser->getPayloadType(index);
    if (pt < 0) {
        SVR_ERR("get payload type  failed, index=%d\n", index);
        return -1;
    }
    const char* staticName = nullptr;
    if (!sdp_static_payload(pt, &staticName, nullptr)) {
        SVR_ERR("get payload name  failed, index=%d\n", index);
        return -1;
    }
    sdp_Strncpy(name, staticName, size);
    return 0;
}

// Returns -1 without a parser, without a name, or for a kind outside the three handled. The first
// two leave both outputs untouched; an unhandled kind sets encodeCode to 0 but leaves mediaKind
// alone.
int CSdpHelper::getEncodeType(int index, int* mediaKind, int* encodeCode)
{
    if (m_parser == nullptr) {
        return -1;
    }
    char name[kNameMax] = {0};
    if (encodingName(index, name, sizeof(name)) != 0) {
        return -1;
    }
    int type = -1;
    int code = 0;
    switch (m_parser->getMediaType(index)) {
    case kKindVideo:
        // 0 marks "no row matched". An unsupported video codec thus returns 0 rather than -1, with
        // mediaKind still set.
        type = 0;
        for (const VideoFormat& f : kVideoFormats) {
            if (strcasecmp(name, f.name) == 0) {
                type = f.type;
                code = f.code;
                break;
            }
        }
        if (type == 0) {
            SVR_ERR("%s:%d :Not Support Video ForMat:%s\n", __FILE__, __LINE__, name);
        }
        if (mediaKind != nullptr) *mediaKind = kKindVideo;
        break;
    case kKindAudio:
        // The code goes by prefix, the type below by whole name. "MPA-ROBUST" gets code 31 from
        // the "MPA" row, yet its type is RTP_ENCODE_AUDIO.
        code = sdp_audio_encode_code(name);
        if (strcasecmp(name, "MPA") == 0) {
            type = RTP_ENCODE_MPA;
        } else if (strcasecmp(name, "MPEG4-GENERIC") == 0) {
            type = RTP_ENCODE_AAC;
        } else if (strcasecmp(name, "L16") == 0) {
            type = RTP_ENCODE_L16;
        } else if (strcasecmp(name, "vorbis") == 0) {
            type = RTP_ENCODE_VORBIS;
        } else {
            type = RTP_ENCODE_AUDIO;
        }
        if (mediaKind != nullptr) *mediaKind = kKindAudio;
        break;
    case kKindApplication:
        type = startsWithNoCase(name, "stream-assist-frame") ? RTP_ENCODE_ASSIST : RTP_ENCODE_APPDATA;
        if (mediaKind != nullptr) *mediaKind = kKindApplication;
        break;
    default:
        break;
    }
    if (encodeCode != nullptr) {
        *encodeCode = code;
    }
    return type;
}

// Tries the parser's rate, then the static table, then the AAC config, and last a default by media
// kind. The result is always positive, so callers need no error check.
int CSdpHelper::getClockRate(int index)
{
    if (m_parser == nullptr) {
        SVR_ERR("getSample error \n");
        return 8000;
    }
    const int kind = m_parser->getMediaType(index);
    const int rate = m_parser->getClockRate(index);
    if (rate > 0) {
        return rate;
    }
    const int pt = m_parser->getPayloadType(index);
    int staticRate = 0;
    // A missing payload type is logged but does not end the search; the AAC config may still
    // supply a rate.
    if (pt < 0) {
        SVR_ERR("get payload type  failed, index=%d\n", index);
    } else if (sdp_static_payload(pt, nullptr, &staticRate)) {
        return staticRate;
    }
    if (kind == kKindAudio && getEncodeType(index, nullptr, nullptr) == RTP_ENCODE_AAC) {
        int aacRate = 0;
        int channels = 0;
        if (parseAACSdp(&aacRate, &channels) == 0) {
            return aacRate;
        }
    }
    SVR_ERR("getSample error \n");
    return (kind == kKindVideo || kind == kKindApplication) ? 90000 : 8000;
}

// For AAC the config is preferred to the parser's count. A negative count becomes 1, while 0 is
// passed on as it is.
int CSdpHelper::getAudioToneNum(int index)
{
    int channels = -1;
    if (m_parser != nullptr) {
        if (m_parser->getMediaType(index) == kKindAudio &&
            getEncodeType(index, nullptr, nullptr) == RTP_ENCODE_AAC) {
            int rate = 0;
            if (parseAACSdp(&rate, &channels) != 0) {
                // A config the reader does not take (ffmpeg writes 5 bytes
                // with the SBR signalling): the rtpmap's count.
                channels = m_parser->getAudioChannels(index);
            }
        } else {
            channels = m_parser->getAudioChannels(index);
        }
    }
    if (channels < 0) {
        SVR_ERR("getAudioToneNum error \n");
        return 1;
    }
    return channels;
}

// The first MPEG4-GENERIC section whose fmtp has a config settles the result: sections without one
// are skipped, but an unreadable one ends the search with -1. Outputs are written only on success,
// and either may be null.
int CSdpHelper::parseAACSdp(int* sampleRate, int* channels)
{
    if (m_parser == nullptr) {
        return -1;
    }
    for (int i = 0; i < m_parser->getMediaCount(); ++i) {
        char name[kNameMax] = {0};
        if (m_parser->getEncodeName(i, name, sizeof(name)) <= 0 || !startsWithNoCase(name, "MPEG4-GENERIC")) {
            continue;
        }
        const char* fmtp = m_parser->getMediaAttribute(i, "fmtp");
        if (fmtp == nullptr || strstr(fmtp, "config=") == nullptr) {
            continue;
        }
        const std::string value = configValue(fmtp, "config=", kConfigMax);
        int digits[4] = {0};
        // Exactly two bytes, four hex digits, are taken. The loop's ok test also keeps it from
        // indexing a shorter value.
        bool ok = value.size() == 4;
        for (size_t k = 0; ok && k < 4; ++k) {
            digits[k] = hexDigit(value[k]);
            ok = digits[k] >= 0;
        }
        if (!ok) {
            SVR_ERR("parseAACSdp error,config=%s \n", value.c_str());
            return -1;
        }
        // The bits are five of object type, four of rate index, four of channels, so the index
        // straddles both bytes. For "1210", b0 is 0x12 and b1 is 0x10: the index is (2 << 1) | 0 =
        // 4, giving 44100, and the channels are 0x10 >> 3 = 2.
        const int b0 = (digits[0] << 4) | digits[1];
        const int b1 = (digits[2] << 4) | digits[3];
        if (channels != nullptr) *channels = (b1 >> 3) & 0x0F;
        if (sampleRate != nullptr) *sampleRate = sdp_aac_sample_rate(((b0 & 0x07) << 1) | (b1 >> 7));
        return 0;
    }
    return -1;
}

// Writes every decoded set behind a 00 00 00 01 start code and returns the total length. A 10-byte
// SPS and a 4-byte PPS give 22, with sps at buffer + 4 and pps at buffer + 18. These pointers
// refer into buffer, so they last only as long as its contents. On 0 config is untouched, though
// buffer may already hold earlier sets.
int CSdpHelper::getSpropParameterSets(uint8_t* buffer, int size, SdpH264Config* config)
{
    if (m_parser == nullptr || buffer == nullptr || size <= 0) {
        return 0;
    }
    static const char kKey[] = "sprop-parameter-sets=";
    int written = 0;
    SdpH264Config found = {nullptr, 0, nullptr, 0};
    for (int i = 0; i < m_parser->getMediaCount(); ++i) {
        if (m_parser->getMediaType(i) != kKindVideo) {
            continue;
        }
        const char* fmtp = m_parser->getMediaAttribute(i, "fmtp");
        if (fmtp == nullptr || strstr(fmtp, kKey) == nullptr) {
            continue;
        }
        const std::string value = valueToSemicolon(fmtp, kKey);
        size_t from = 0;
        // When the last part is taken, comma equals the size and from passes it, which ends the
        // loop. A trailing comma leaves from equal to the size, where substr is still valid and
        // gives an empty part.
        while (from <= value.size()) {
            size_t comma = value.find(',', from);
            if (comma == std::string::npos) comma = value.size();
            const std::string part = value.substr(from, comma - from);
            // Moved on before the checks below, since their continue would otherwise repeat the
            // same part forever.
            from = comma + 1;
            // The length is checked before anything is decoded.
            const int n = base64Bytes(part);
            if (n <= 0) {
                continue;
            }
            if (n >= kScratch) {
                SVR_ERR("base64len:%d is too long, buflen:%d \n", n, kScratch);
                return 0;
            }
            char scratch[kScratch + 1];
            const int decoded = Utils::base64Decode(scratch, part.c_str());
            if (decoded <= 0) {
                continue;
            }
            // The start code counts too: with size 20 and 14 written, 6 bytes remain and a 4-byte
            // set needing 8 is refused.
            if (decoded + 4 > size - written) {
                SVR_ERR("base64len:%d is too long, buflen:%d \n", decoded, size - written);
                return 0;
            }
            uint8_t* at = buffer + written;
            at[0] = 0;
            at[1] = 0;
            at[2] = 0;
            at[3] = 1;
            memcpy(at + 4, scratch, static_cast<size_t>(decoded));
            // The low five bits of the first byte are the H.264 NAL type: 0x67 gives 7 (SPS), 0x68
            // gives 8 (PPS). Other types stay in the buffer without being reported, and of
            // repeated sets the last one is reported.
            const int nal = at[4] & 0x1F;
            if (nal == 7) {
                found.sps = at + 4;
                found.spsLength = decoded;
            } else if (nal == 8) {
                found.pps = at + 4;
                found.ppsLength = decoded;
            }
            written += decoded + 4;
        }
    }
    // Only the sets found are stored, so a caller who wants to detect a missing one must clear
    // config first.
    if (config != nullptr && written > 0) {
        if (found.sps != nullptr) {
            config->sps = found.sps;
            config->spsLength = found.spsLength;
        }
        if (found.pps != nullptr) {
            config->pps = found.pps;
            config->ppsLength = found.ppsLength;
        }
    }
    return written;
}

// The first video section with a config settles the result, whatever its encoding name. Returns
// the byte count, or 0 on failure; after a bad digit buffer may be partly overwritten. config
// points into buffer.
int CSdpHelper::getMpeg4Config(uint8_t* buffer, int size, SdpConfigBlob* config)
{
    if (m_parser == nullptr || buffer == nullptr || size <= 0) {
        SVR_ERR("invlaid param! size: %d buf is %s sdpParser is %s\n", size, buffer ? "Valid Param" : "NULL",
                m_parser ? "Valid Param" : "NULL");
        return 0;
    }
    for (int i = 0; i < m_parser->getMediaCount(); ++i) {
        if (m_parser->getMediaType(i) != kKindVideo) {
            continue;
        }
        const char* fmtp = m_parser->getMediaAttribute(i, "fmtp");
        if (fmtp == nullptr || strstr(fmtp, "config=") == nullptr) {
            continue;
        }
        const std::string value = configValue(fmtp, "config=", kMpeg4ConfigMax);
        if (value.size() < 2) {
            SVR_ERR("mpeg4 config size is zero!\n");
            return 0;
        }
        // An odd last digit is dropped: five characters give two bytes.
        const int bytes = static_cast<int>(value.size() / 2);
        if (bytes > size) {
            SVR_ERR("mpeg4 config attr size is short, need size:%d, actual: %d\n", bytes, size);
            return 0;
        }
        for (int k = 0; k < bytes; ++k) {
            const int hi = hexDigit(value[2 * k]);
            const int lo = hexDigit(value[2 * k + 1]);
            if (hi < 0 || lo < 0) {
                SVR_ERR("mpeg4 config is not hexadecimal: %s\n", value.c_str());
                return 0;
            }
            buffer[k] = static_cast<uint8_t>((hi << 4) | lo);
        }
        if (config != nullptr) {
            config->data = buffer;
            // The cast loses nothing, as the character limit keeps bytes at 511 or below.
            config->length = static_cast<uint16_t>(bytes);
        }
        return bytes;
    }
    return 0;
}

// Returns 0 for success and -1 for failure, unlike the two readers above, which return a length.
// The length is given only through config, so passing null there loses it.
int CSdpHelper::getVorbisConfig(uint8_t* buffer, int size, SdpConfigBlob* config)
{
    if (buffer == nullptr || size <= 0) {
        SVR_ERR("parser vorbis sdp fail,buf:%p,size:%d \n", static_cast<void*>(buffer), size);
        return -1;
    }
    if (m_parser != nullptr) {
        for (int i = 0; i < m_parser->getMediaCount(); ++i) {
            char name[kNameMax] = {0};
            if (m_parser->getEncodeName(i, name, sizeof(name)) <= 0 || !startsWithNoCase(name, "vorbis")) {
                continue;
            }
            const char* fmtp = m_parser->getMediaAttribute(i, "fmtp");
            if (fmtp == nullptr || strstr(fmtp, "configuration=") == nullptr) {
                continue;
            }
            const std::string value = valueToSemicolon(fmtp, "configuration=");
            if (value.empty()) {
                SVR_ERR("parser vorbis sdp fail,configuration is null,fmp_const:%s\n", fmtp);
                return -1;
            }
            // The length is checked before anything is decoded.
            const int n = base64Bytes(value);
            // Decoding goes straight into the caller's buffer, and one byte must stay spare: with
            // size 100, 99 bytes pass and 100 are refused. The 0xFFFF limit lets the length fit
            // its 16-bit field.
            if (n >= size || n > 0xFFFF) {
                SVR_ERR("parser vorbis sdp fail,len:%d is larger than size:%d \n", n, size);
                return -1;
            }
            const int decoded = Utils::base64Decode(reinterpret_cast<char*>(buffer), value.c_str());
            if (decoded < 0) {
                return -1;
            }
            if (config != nullptr) {
                config->data = buffer;
                config->length = static_cast<uint16_t>(decoded);
            }
            return 0;
        }
    }
    // Also reached when there is no parser at all.
    SVR_ERR("not find vorbis fmtp attrubite \n");
    return -1;
}

}  // namespace StreamSvr
}  // namespace Korvex
