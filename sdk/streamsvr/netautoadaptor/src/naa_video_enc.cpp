/*
 * Reads, changes and resets the temporary bit rate and frame rate of a video encoder, and works
 * out the range they may move in. create() hands out the object for a channel and stream from a
 * process-wide table, and an object enters that table only after init() has obtained its three
 * component interfaces. The other methods work through those interfaces. Formats travel as JSON:
 * jsonToArgs() checks what comes in, and the last object read serves as the base for the next one
 * written.
 */
#include "netautoadaptor/naa_video_enc.h"

#include <new>

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

#define ENC_FMT "obj:%p UI[%d:%d]"
#define ENC_ARGS static_cast<const void*>(this), m_key.channel, m_key.stream

// The base versions all answer through unsupported(), so a subclass overrides just the calls it
// can serve.
bool INAAVideoEnc::getTemporaryFormat(VideoFmtArgs&) { return unsupported(); }
bool INAAVideoEnc::setTemporaryFormat(const VideoFmtArgs&) { return unsupported(); }
bool INAAVideoEnc::restorePresetFormat() { return unsupported(); }
bool INAAVideoEnc::getFormatRange(VideoFmtArgs&, VideoFmtArgs&) { return unsupported(); }
bool INAAVideoEnc::reserved1() { return unsupported(); }
bool INAAVideoEnc::reserved2() { return unsupported(); }
bool INAAVideoEnc::reserved3() { return unsupported(); }
bool INAAVideoEnc::reserved4() { return unsupported(); }

namespace {
// The table is allocated on first use and never deleted, so it stays valid for code that still
// runs while statics are being destroyed.
Component::Detail::CObjectTable& intraTable()
{
    static Component::Detail::CObjectTable* table = new Component::Detail::CObjectTable;
    return *table;
}
}  // namespace

CNAAVideoEncIntra* CNAAVideoEncIntra::create(const SKey& key)
{
    Component::Detail::CObjectTable& table = intraTable();
    // Lookup, creation and insertion form one step between enter() and leave(). Keep early returns
    // out of it: a failed creation carries on with a null object so that leave() still runs.
    table.enter();
    const Component::Detail::key_wrapper<CNAAVideoEncIntra, SKey> wrapper(key);
    // The cast gives null for a missing key and also for an entry of another type; either way a
    // new object is built below.
    CNAAVideoEncIntra* object = dynamic_cast<CNAAVideoEncIntra*>(table.find(wrapper));
    if (object == nullptr) {
        object = new (std::nothrow) CNAAVideoEncIntra(key);
        // An object whose init() fails is deleted before the table sees it, so a later create()
        // with the same key starts afresh.
        if (object != nullptr && !object->init()) {
            delete object;
            object = nullptr;
        }
        if (object != nullptr) {
            table.insert(object);
        }
    }
    table.leave();
    return object;
}

Ravud::CVersion CNAAVideoEncIntra::getVersion() const
{
    return Ravud::CVersion("Unknown", 4, 0, 0, "Unknown", __DATE__);
}

bool CNAAVideoEncIntra::init()
{
    // This interface is tied to the channel and stream of the key; the two fetched after it take
    // no key.
    m_videoEnc = Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                      Component::defaultServerInfo(), m_key.channel, 0,
                                                                      m_key.stream);
    if (m_videoEnc.empty()) {
        NAA_ERROR(ENC_FMT "getComponentInstance<Media::IDevVideoEnc> failed.\n", ENC_ARGS);
        return false;
    }
    m_configMgr = Component::getComponentInstance<Manager::IConfigManager>();
    if (m_configMgr.empty()) {
        NAA_ERROR(ENC_FMT "getComponentInstance<Manager::IConfigManager> failed.\n", ENC_ARGS);
        return false;
    }
    m_encode = Component::getComponentInstance<Media::IEncode>();
    if (m_encode.empty()) {
        NAA_ERROR(ENC_FMT "getComponentInstance<Media::IEncode> failed.\n", ENC_ARGS);
        return false;
    }
    return true;
}

// Accepts an object only when both members are unsigned integers, so -1 or the string "25" is
// refused. On failure the JSON is logged and out keeps its old values. isObject() comes first
// because the member lookups expect an object.
bool CNAAVideoEncIntra::jsonToArgs(const Json::Value& json, VideoFmtArgs& out)
{
    if (json.isObject() && json.isMember("BitRate") && json.isMember("FPS") && json["BitRate"].isUInt() &&
        json["FPS"].isUInt()) {
        out.BitRate = json["BitRate"].asUInt();
        out.FPS = json["FPS"].asUInt();
        return true;
    }
    NAA_ERROR(ENC_FMT "%s\n", ENC_ARGS, json.toStyledString().c_str());
    return false;
}

bool CNAAVideoEncIntra::getTemporaryFormat(VideoFmtArgs& out)
{
    if (m_videoEnc.empty()) {
        NAA_CHECK_FAILED("m_videoEnc != NULL");
        return false;
    }
    Json::Value json;
    if (!m_videoEnc->getTemporaryFormat(json)) {
        NAA_ERROR(ENC_FMT "getTemporaryFormat failed.\n", ENC_ARGS);
        return false;
    }
    if (!jsonToArgs(json, out)) {
        return false;
    }
    // Kept only once it has parsed, and kept whole, so that setTemporaryFormat() can send back the
    // members that VideoFmtArgs has no place for.
    m_lastFormat = json;
    return true;
}

bool CNAAVideoEncIntra::setTemporaryFormat(const VideoFmtArgs& in)
{
    if (m_videoEnc.empty()) {
        NAA_CHECK_FAILED("m_videoEnc != NULL");
        return false;
    }
    // Starting from the last object read keeps its other members unchanged. When no object is
    // held, only the two members set below are sent.
    Json::Value json = m_lastFormat.isObject() ? m_lastFormat : Json::Value(Json::objectValue);
    json["BitRate"] = Json::UInt(in.BitRate);
    json["FPS"] = Json::UInt(in.FPS);
    if (m_videoEnc->setTemporaryFormat(json)) {
        return true;
    }
    NAA_ERROR(ENC_FMT "setTemporaryFormat failed.\n", ENC_ARGS);
    return false;
}

bool CNAAVideoEncIntra::restorePresetFormat()
{
    if (m_videoEnc.empty()) {
        NAA_CHECK_FAILED("m_videoEnc != NULL");
        return false;
    }
    if (m_videoEnc->restorePresetFormat()) {
        return true;
    }
    NAA_ERROR(ENC_FMT "restorePresetFormat failed.\n", ENC_ARGS);
    return false;
}

// The maximum comes from the stored "Encode" configuration and the minimum from the encoder's
// capabilities. Both outputs are written together at the end, so a failure on the way leaves them
// untouched.
bool CNAAVideoEncIntra::getFormatRange(VideoFmtArgs& min, VideoFmtArgs& max)
{
    if (m_configMgr.empty() || m_encode.empty()) {
        NAA_CHECK_FAILED("m_configMgr != NULL && m_encode != NULL");
        return false;
    }
    Json::Value table;
    if (!m_configMgr->getConfig("Encode", table) || table.isNull()) {
        NAA_ERROR(ENC_FMT "getConfig failed.\n", ENC_ARGS);
        return false;
    }
    const char* name;
    Json::ArrayIndex index;
    // Stream 0 is the first MainFormat entry; streams 1 to 3 map to ExtraFormat entries 0 to 2, so
    // stream 2 reads ExtraFormat[1].
    if (m_key.stream == 0) {
        name = "MainFormat";
        index = 0;
    } else if (m_key.stream >= 1 && m_key.stream <= 3) {
        name = "ExtraFormat";
        index = static_cast<Json::ArrayIndex>(m_key.stream - 1);
    } else {
        NAA_ERROR(ENC_FMT "Unsupported stream:%d\n", ENC_ARGS, m_key.stream);
        return false;
    }
    // The channel indexes outside data: a negative one or one past the
    // table is a table error, not an index.
    const bool haveChannel = m_key.channel >= 0 && table.isArray() &&
                             static_cast<Json::ArrayIndex>(m_key.channel) < table.size();
    // Reading through a const pointer selects the lookup that doesn't add missing members to the
    // table.
    const Json::Value* entry = haveChannel ? &table[static_cast<Json::ArrayIndex>(m_key.channel)] : nullptr;
    if (entry == nullptr || !entry->isObject() || !entry->isMember(name) || !(*entry)[name].isArray() ||
        (*entry)[name].size() <= index || !(*entry)[name][index].isObject() ||
        !(*entry)[name][index].isMember("Video")) {
        NAA_ERROR(ENC_FMT "table error.\n", ENC_ARGS);
        return false;
    }
    VideoFmtArgs lo{};
    VideoFmtArgs hi{};
    if (!jsonToArgs((*entry)[name][index]["Video"], hi)) {
        return false;
    }
    // The capability call gets an array holding just this channel's entry, so its answer is read
    // at index 0 whatever the channel number is.
    Json::Value config(Json::arrayValue);
    config.append(*entry);
    Json::Value caps;
    if (!m_encode->getConfigCaps(m_key.channel, m_key.stream, config, caps)) {
        NAA_ERROR(ENC_FMT "getConfigCaps failed.\n", ENC_ARGS);
        return false;
    }
    bool good = caps.isArray() && caps.size() == 1 && caps[0].isObject() && caps[0].isMember(name) &&
                caps[0][name].isArray() && caps[0][name].size() > index && caps[0][name][index].isObject() &&
                caps[0][name][index].isMember("Video") && caps[0][name][index]["Video"].isObject();
    // A missing BitRateOptions member reads as a null value, which the isArray() test below turns
    // into a table error.
    const Json::Value* options = good ? &caps[0][name][index]["Video"]["BitRateOptions"] : nullptr;
    good = good && options->isArray() && options->size() == 2 && (*options)[0].isUInt();
    if (!good) {
        NAA_ERROR(ENC_FMT "table error.\n", ENC_ARGS);
        return false;
    }
    // Only the first option is used; the second has to exist but doesn't replace the configured
    // bit rate as the maximum.
    lo.BitRate = (*options)[0].asUInt();
    lo.FPS = 1;
    // With the minimum frame rate fixed at 1, a configured rate of 0 would turn the range upside
    // down. Equal bit rates pass, while a minimum of 512 against a maximum of 256 is refused.
    if (lo.BitRate > hi.BitRate || hi.FPS == 0 || lo.BitRate == 0) {
        NAA_ERROR(ENC_FMT "min(%u, %u),max(%u, %u).\n", ENC_ARGS, lo.FPS, lo.BitRate, hi.FPS, hi.BitRate);
        return false;
    }
    min = lo;
    max = hi;
    return true;
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
