// The first byte chooses: a device's talk format list (count and 76-byte
// entries, cut anywhere), or a talker description.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdklog/sdk_log.h"
#include "talk/talkers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        log_set_level(0, "AudioTalk");
        log_set_level(0, "DeviceTalker");
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);
    if (data[0] & 1) {
        const std::vector<TalkFormatEntry> entries = DeviceTalker::parseFormatList(body, length);
        if (entries.size() > 64 || (length < 4 && !entries.empty())) __builtin_trap();
        if (4 + 76 * entries.size() > static_cast<size_t>(length) && !entries.empty()) __builtin_trap();
        const int chosen = DeviceTalker::chooseFormat(entries);
        if (entries.empty() ? chosen != -1 : (chosen < 0 || chosen >= static_cast<int>(entries.size()))) __builtin_trap();
        if (chosen >= 0) {
            const int type = DeviceTalker::encodeTypeOfDevice(entries[static_cast<size_t>(chosen)].encodeType);
            const int back = DeviceTalker::deviceTypeOfEncode(type);
            if (back != 1 && back != 2 && back != 4) __builtin_trap();
        }
    } else {
        // A talker is made (an RTSP one starts the network threads once) but
        // never started: nothing here may touch the network.
        const std::string text(body, static_cast<size_t>(length));
        std::unique_ptr<Talker> t(CAudioTalkerBuilder::createAudioTalker(text.c_str()));
        if (t != nullptr && dynamic_cast<DeviceTalker*>(t.get()) == nullptr &&
            dynamic_cast<RTSPTalker*>(t.get()) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
