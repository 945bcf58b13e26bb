// Which stream a request address selects: the application's callbacks map
// the URL, the device URL parser reads it, and the URL parser callback may
// have the last word on type, channel and subtype.
#include <cstring>
#include <memory>
#include <new>

#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// Passes this to the logger, so it works only inside a non-static member function.
#define URL_MAP_LOG(level, ...)                                                                        \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

const int kMappedUrlSize = 1024;

// A 1-based channel as the 0-based one; -1 when not at least 1.
int zeroBased(int channel)
{
    return channel >= 1 ? channel - 1 : -1;
}

}  // namespace

// Fills m_url_info from the address and returns 0, or -1 on failure. Every failing return comes
// before the first write to m_url_info, so a refused address leaves the earlier values in place.
int CSvrSessionBase::parse_url(const char* url)
{
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if ((config->RtspSvrConfigUrlMapProc.empty() && config->RtspSvrConfigSrcTypeProc.empty()) || url == nullptr) {
        URL_MAP_LOG(StreamSvr::SVR_LOG_ERR,
                    "empty url map and empty srcType,need call setUrlMap! or the url is invalid \n");
        return -1;
    }
    if (*url == '\0') {
        URL_MAP_LOG(StreamSvr::SVR_LOG_ERR, "url is empty \n");
        return -1;
    }
    // One byte more than the callbacks are told, so the text always ends.
    char mapped[kMappedUrlSize + 1] = {};
    // The source type callback takes precedence, and the map callback is then not called. 0 and 1
    // from it fix the type; with other values, as with the 2 set here, the type comes from the
    // parsed URL.
    int sourceType = 2;
    if (!config->RtspSvrConfigSrcTypeProc.empty()) {
        sourceType = config->RtspSvrConfigSrcTypeProc(url, mapped, kMappedUrlSize - 1);
    } else if (!config->RtspSvrConfigUrlMapProc(url, mapped, kMappedUrlSize - 1)) {
        URL_MAP_LOG(StreamSvr::SVR_LOG_ERR, "url map failed, url:%s \n", url);
        return -1;
    }
    // Keeps at most 1023 characters, even if a callback fills all the room it was told of and
    // writes no end.
    mapped[kMappedUrlSize - 1] = '\0';

    // With nothrow a failed allocation ends in the -1 below instead of an exception.
    std::unique_ptr<RtspUrlInfo> parsed(new (std::nothrow) RtspUrlInfo);
    if (!parsed || !CRtspUrlParser::parseUrl(mapped, *parsed)) {
        URL_MAP_LOG(StreamSvr::SVR_LOG_ERR, "parser url failed! invalid url:%s\n", url);
        return -1;
    }
    if (sourceType == 0) {
        m_url_info.urlType = 0;
    } else if (sourceType == 1) {
        m_url_info.urlType = 1;
    } else {
        m_url_info.urlType = parsed->urlType;
    }

    if (m_url_info.urlType == 0) {
        // Live numbers count only when both are present: channel 1 with subtype 0 gives 0 and 0,
        // while channel 0 becomes -1.
        if (parsed->liveChannel >= 0 && parsed->liveSubtype >= 0) {
            m_url_info.channel = zeroBased(parsed->liveChannel);
            m_url_info.subtype = parsed->liveSubtype >= 0 ? parsed->liveSubtype : -1;
        } else {
            RtspUrlKeyInfo key;
            if (CRtspUrlParser::getUrlInfo(key, *parsed) < 0) {
                URL_MAP_LOG(StreamSvr::SVR_LOG_WARN, "get key info from url(%s) failed\n", mapped);
            }
            // Without both live numbers the selection stays open at -1, which the URL parser
            // callback below can still fill in.
            m_url_info.channel = -1;
            m_url_info.subtype = -1;
        }
    } else if (m_url_info.urlType == 1) {
        RtspUrlKeyInfo key;
        if (CRtspUrlParser::getUrlInfo(key, *parsed) < 0) {
            URL_MAP_LOG(StreamSvr::SVR_LOG_WARN, "get playbackInfo info from url(%s) failed\n", mapped);
            // Channel 0 is turned into -1 by zeroBased below, so a playback URL without key info
            // goes on with no channel chosen.
            key.channel = 0;
            key.subtype = -1;
        }
        m_url_info.channel = zeroBased(key.channel);
        m_url_info.subtype = key.subtype >= 0 ? key.subtype : -1;
    } else {
        // An unknown type does not end the call, since the callback below can still supply one.
        URL_MAP_LOG(StreamSvr::SVR_LOG_WARN, "unknow url type:%d \n", m_url_info.urlType);
    }

    // The callback gets the mapped text, not the client's URL. Its answer counts only with type 0
    // or 1; with another type, or when the allocation fails, the parsed values stand.
    if (!config->RtspSvrConfigUrlParserProc.empty()) {
        std::unique_ptr<UrlParserResult> result(new (std::nothrow) UrlParserResult);
        if (result) {
            config->RtspSvrConfigUrlParserProc(mapped, result.get());
            if (result->urlType == 0 || result->urlType == 1) {
                const int channel = result->urlType == 0 ? result->channel : result->playback.channel;
                const int subtype = result->urlType == 0 ? result->subtype : result->playback.subtype;
                m_url_info.urlType = result->urlType;
                // Each number replaces the parsed one only when it is valid: channel 3 with
                // subtype -1 sets channel 2 and keeps the parsed subtype.
                if (channel >= 1) {
                    m_url_info.channel = channel - 1;
                }
                if (subtype >= 0) {
                    m_url_info.subtype = subtype;
                }
            }
        }
    }

    m_url_info.multicast = parsed->multicast != 0;
    m_url_info.proto = parsed->proto;
    // Private multicast needs both marks, so kxpacket on a unicast address has no effect.
    m_url_info.privateMulticast = m_url_info.multicast && parsed->kxpacket != 0;
    m_url_info.content = parsed->workingContent;
    if (m_url_info.multicast) {
        m_url_info.multicastKey = m_url_info.content;
    }
    if (m_url_info.privateMulticast) {
        // The suffix gives private and plain multicast of the same content different keys. It must
        // come after the plain key is set, as it replaces it.
        m_url_info.multicastKey = m_url_info.content + "&kxpacket=true";
    }
    URL_MAP_LOG(StreamSvr::SVR_LOG_INFO, "urltype:%d, channel:%d, subtype:%d \n", m_url_info.urlType,
                m_url_info.channel, m_url_info.subtype);
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
