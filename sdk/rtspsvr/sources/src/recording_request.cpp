/*
 * Turns a playback key into the JSON request a recording search takes, shifts channels in
 * ready-made ONVIF requests, and confines a requested file name to the recordings folder. The
 * three jobs share no state and can be called in any order. Each checks its input, logs the reason
 * for a refusal and reports it through the return value. File names pass a check on the text first
 * and a check on the resolved path second.
 */
#include "rtspsvr_sources/recording_request.h"

#include <limits.h>
#include <stdlib.h>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

const char* const kStreamNames[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
const int kLastStream = 4;

bool resolve(const std::string& path, std::string& out)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        return false;
    }
    out = buf;
    return true;
}

bool hasParentSegment(const std::string& name)
{
    // The last segment ends at the end of the name, so begin may equal the size but not pass it.
    // "a/../b" is caught, while "a..b" is an ordinary name.
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(begin, end - begin, "..") == 0 && end - begin == 2) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

}  // namespace

std::string formatRecordTime(const Ravud::CTime& time)
{
    char buf[64];
    // The flags make the pattern decide everything the process-wide default
    // would otherwise decide.
    time.format(buf, sizeof(buf), "yyyy-MM-dd HH:mm:ss",
                Ravud::CTime::fmtSeparator | Ravud::CTime::fmtDateOrder | Ravud::CTime::fmtHour);
    return buf;
}

int makeTimeRequest(const RtspUrlKeyInfo& key, int startChannel, Json::Value& request)
{
    if (key.subtype < 0 || key.subtype > kLastStream) {
        SVR_ERR("m_playbackInfo.time_section.playbackInfoSubtype = %d ,out of 0 -- %d \n", key.subtype, kLastStream);
        return -1;
    }
    request = Json::Value(Json::objectValue);
    // Channels in the key count from 1 and startChannel is the number of the first: channel 3
    // gives 3 with startChannel 1, and 2 with startChannel 0.
    request["Channel"] = key.channel + startChannel - 1;
    request["VideoStream"] = kStreamNames[key.subtype];
    Ravud::CTime end = key.endTime;
    // A zero end time means the key gave none.
    if (end == Ravud::CTime(static_cast<uint64_t>(0))) {
        end = key.startTime + kDefaultPlaybackSeconds;
    }
    request["StartTime"] = formatRecordTime(key.startTime);
    request["EndTime"] = formatRecordTime(end);
    if (key.countFlag != 0) {
        request["Count"] = 1;
    }
    return 0;
}

bool confineRecordingPath(const std::string& root, const std::string& name, std::string& path)
{
    path.clear();
    // A zero byte would cut the name short at c_str(), so the path resolved would differ from the
    // name checked.
    if (root.empty() || name.empty() || name.find('\0') != std::string::npos) {
        SVR_ERR("recording name or root empty, refused\n");
        return false;
    }
    if (name[0] == '/' || hasParentSegment(name)) {
        SVR_ERR("recording name %s leaves the recordings folder, refused\n", name.c_str());
        return false;
    }
    std::string realRoot;
    if (!resolve(root, realRoot)) {
        SVR_ERR("recordings folder %s not found\n", root.c_str());
        return false;
    }
    std::string realFile;
    if (!resolve(realRoot + "/" + name, realFile)) {
        SVR_ERR("recording %s not found\n", name.c_str());
        return false;
    }
    // A link inside the folder may still lead out of it.
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
    // The slash at the end of prefix keeps a neighbour such as "/rec2/a" from passing for root
    // "/rec".
    if (realFile.compare(0, prefix.size(), prefix) != 0 || realFile.size() == prefix.size()) {
        SVR_ERR("recording %s leads out of the recordings folder, refused\n", name.c_str());
        return false;
    }
    path = realFile;
    return true;
}

bool shiftOnvifChannels(Json::Value& requests, int startChannel)
{
    if (!requests.isArray()) {
        SVR_ERR("onvif playback requests are no array\n");
        return false;
    }
    // All elements are checked before the first one changes, so a refused array is left as it
    // came.
    for (Json::ArrayIndex i = 0; i < requests.size(); ++i) {
        const Json::Value& element = requests[i];
        if (!element.isObject() || !element.isMember("Channel") || !element["Channel"].isInt() ||
            element["Channel"].asInt() < 1) {
            SVR_ERR("onvif playback request %u has no valid Channel\n", i);
            return false;
        }
    }
    for (Json::ArrayIndex i = 0; i < requests.size(); ++i) {
        requests[i]["Channel"] = requests[i]["Channel"].asInt() + startChannel - 1;
    }
    return true;
}

}  // namespace StreamApp
}  // namespace Korvex
