/*
 * Turns the SDP of a source into the text that answers one client. adapt_describe_sdp parses the
 * source text into a CSdpParser, and the helpers edit that one model in turn: the origin, the
 * media this client does not get, then either the multicast groups or a transport stream
 * description. The text is rendered from the model last, so an edit has to come before getSdpText.
 * Beside the text, the result carries the multicast group of each track and whether to close after
 * the answer.
 */
#include "rtspsvr_session/describe_sdp.h"

#include <cstring>

#include "streamsvr/sdpparser.h"

namespace Korvex {
namespace StreamApp {

using StreamSvr::CSdpParser;
using StreamSvr::SdpMedia;

namespace {

// Seconds from 1900 to 1970: the origin of an SDP is in NTP seconds.
const uint64_t kNtpEpochOffset = 2208988800ULL;

// The match is a case-sensitive substring search over the type, the information, the formats and
// the attributes, so the needle "vnd.onvif.metadata" is found inside an rtpmap value such as "98
// vnd.onvif.metadata/90000".
bool mediaMentions(const SdpMedia& media, const char* needle)
{
    const auto has = [needle](const std::string& text) { return text.find(needle) != std::string::npos; };
    if (std::strstr(media.mediaType, needle) != nullptr || has(media.information)) {
        return true;
    }
    for (const std::string& format : media.formats) {
        if (has(format)) {
            return true;
        }
    }
    for (const auto& attribute : media.attributes) {
        if (std::strstr(attribute.name, needle) != nullptr || has(attribute.value)) {
            return true;
        }
    }
    return false;
}

bool isAudio(const SdpMedia& media)
{
    return std::strcmp(media.mediaType, "audio") == 0;
}

void removeFirst(CSdpParser& sdp, const char* needle)
{
    const std::vector<SdpMedia>& media = sdp.session().media;
    for (size_t i = 0; i < media.size(); ++i) {
        if (mediaMentions(media[i], needle)) {
            // The removal changes the very list that media refers to, so the function returns at
            // once instead of going on with the loop.
            sdp.removeMedia(static_cast<int>(i));
            return;
        }
    }
}

template <typename Pred>
void removeAll(CSdpParser& sdp, Pred pred)
{
    // Running from the last index down keeps the indices still to be visited valid, since a
    // removal shifts the media behind it.
    for (int i = sdp.getMediaCount() - 1; i >= 0; --i) {
        if (pred(sdp.session().media[static_cast<size_t>(i)])) {
            sdp.removeMedia(i);
        }
    }
}

// A multicast answer names the group as the only connection of each media:
// the source's own media connections go before parsing (the model can add a
// connection but not replace one).
std::string withoutMediaConnections(const char* text)
{
    // Every other byte stays as it is, so the parser cuts the lines as it
    // would have cut the source's.
    std::string out;
    // A c= line ahead of the first m= line belongs to the session and is kept.
    bool inMedia = false;
    for (const char* line = text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const char* next = end == nullptr ? line + std::strlen(line) : end + 1;
        if (line[0] == 'm' && line[1] == '=') {
            inMedia = true;
        }
        if (!(inMedia && line[0] == 'c' && line[1] == '=')) {
            out.append(line, static_cast<size_t>(next - line));
        }
        line = next;
    }
    return out;
}

const char* addrTypeOf(const MulticastCfgInfo& group)
{
    return group.localAddrType == "IPV6" ? "IP6" : "IP4";
}

void applyMulticast(CSdpParser& sdp, const DescribeSdpContext& context, DescribeSdpResult& result)
{
    // Media without a group go first, so that the loop below sets ports and connections by the
    // final indices.
    if (!context.videoGroupFound) {
        removeAll(sdp, [](const SdpMedia& m) { return !isAudio(m); });
    }
    if (!context.audioGroupFound) {
        removeAll(sdp, [](const SdpMedia& m) { return isAudio(m); });
    }
    for (int i = 0; i < sdp.getMediaCount(); ++i) {
        const SdpMedia& media = sdp.session().media[static_cast<size_t>(i)];
        const int track = media.trackId < 0 ? 0 : media.trackId;
        // Everything that is not audio travels with the video group.
        const bool audio = isAudio(media);
        const MulticastCfgInfo& group = audio ? context.audioGroup : context.videoGroup;
        // Tracks are two ports apart, which leaves the odd port for RTCP. Audio counts from track
        // 1: with a group port of 9000, audio track 1 gets 9000 and audio track 2 gets 9002.
        sdp.setMediaPort(i, audio ? group.port + 2 * track - 2 : group.port + 2 * track);
        sdp.setMediaConnection(i, group.multicastAddr.c_str(), group.ttl, 1, "IN", addrTypeOf(group));
        result.groups.emplace_back(track, group);
    }
    // Without a session connection the text names 0.0.0.0 there; every
    // media names its group.
    sdp.clearConnections();
    // One session connection can stand for both groups only when they share the address; it then
    // takes the ttl of the video group.
    if (context.videoGroupFound && context.audioGroupFound &&
        context.videoGroup.multicastAddr == context.audioGroup.multicastAddr) {
        sdp.setConnection(context.videoGroup.multicastAddr.c_str(), context.videoGroup.ttl, 1, "IN",
                          addrTypeOf(context.videoGroup));
    }
    if (sdp.getVideoEncodeType(nullptr) != 3 && !context.privateMulticast) {
        sdp.addSessionAttribute("rtppayload-supported", "");
    }
}

void applyTransportStream(CSdpParser& sdp, DescribeSdpResult& result)
{
    bool generic = false;
    // This has to run before the media are removed, because it reads their attributes.
    for (const SdpMedia& media : sdp.session().media) {
        generic = generic || mediaMentions(media, "MPEG4-GENERIC");
    }
    while (sdp.getMediaCount() > 0) {
        sdp.removeMedia(0);
    }
    const int copies = generic ? 2 : 1;
    // The list is empty here, so the track number is also the index of the media just added, which
    // addMediaAttribute needs.
    for (int track = 0; track < copies; ++track) {
        if (sdp.addMedia("video", 0, 1, "RTP/AVP", "33", track) != 0 ||
            sdp.addMediaAttribute(track, "rtpmap", "33 MP2T/90000") != 0) {
            result.closeAfterAnswer = true;
        }
    }
}

}  // namespace

int adapt_describe_sdp(const char* sourceSdp, const DescribeSdpContext& context, DescribeSdpResult& result)
{
    // Clearing first means that a return of -1 leaves no groups or text of an earlier call behind.
    result = DescribeSdpResult();
    if (sourceSdp == nullptr) {
        return -1;
    }
    CSdpParser sdp;
    const std::string text = context.multicast ? withoutMediaConnections(sourceSdp) : std::string(sourceSdp);
    if (sdp.attach(text.c_str()) != 0) {
        return -1;
    }
    if (context.clientIpv6) {
        // Milliseconds since 1970 become NTP seconds: 1700000000000 gives 1700000000 + 2208988800
        // = 3908988800.
        const uint64_t stamp = context.nowMillis / 1000 + kNtpEpochOffset;
        sdp.setOrigin("-", stamp, stamp, "IN", "IP6", "::");
    }
    if (!context.talkSink) {
        // Takes out the first send-only media and stops, as the indices behind it have moved.
        for (int i = 0; i < sdp.getMediaCount(); ++i) {
            if (sdp.getMediaDirection(i) == StreamSvr::SDP_DIR_SENDONLY) {
                sdp.removeMedia(i);
                break;
            }
        }
    }
    if (context.proto != 2) {
        removeFirst(sdp, "stream-assist-frame");
    }
    if (context.proto != 1) {
        removeFirst(sdp, "vnd.onvif.metadata");
    }
    // Multicast comes first: with proto 3 and multicast both set, the transport stream description
    // is not applied.
    if (context.multicast) {
        applyMulticast(sdp, context, result);
    } else if (context.proto == 3) {
        applyTransportStream(sdp, result);
    }
    const char* out = sdp.getSdpText();
    result.text = out != nullptr ? out : "";
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
