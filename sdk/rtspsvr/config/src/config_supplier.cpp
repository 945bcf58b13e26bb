/*
 * Reads named JSON configurations from the configuration manager, turns each into a typed item and
 * passes it to the observer registered under that name. An owner creates the supplier, attaches an
 * observer, then calls initConfig, because a document that finds no observer is dropped; destroy
 * ends the subscriptions and frees the object. The first document and later changes go through the
 * same update handlers, which hold m_lock while they build the item and call the observer. Three
 * multicast documents feed one lasting item delivered as "Multicast", while the other
 * configurations get a new item for each delivery. Verification handlers judge proposed multicast
 * documents without touching the supplier's state.
 */
#include "rtspsvr_config/config_supplier.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "infra/error.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Counts the calls of setDefaultConfig in the whole process; the call that finds 0 does the work.
std::atomic<int> g_defaultsDone{0};
// Decides which document fills the RTP groups. It is false until setDefaultConfig has read the
// product definition, and it must stay the same between subscribing and unsubscribing, as both
// consult it.
std::atomic<bool> g_validMultiRTPVA{false};

// The order matters. setDefaultConfig uses the first three positions as encoder stream numbers
// too, and forEachStream visits names in this order, which fixes the position of each group in the
// flat arrays. kStreamNameCount has to match the number of names.
const char* const kStreamNames[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
const int kStreamNameCount = 5;
const char* const kDefaultIpv6 = "FF15:0000:0000:0000:0000:0000:8000:0000";

// Reading that never throws: a document of the wrong shape reads as null,
// false, 0 or "".
const Json::Value& nullValue()
{
    // A static object lets the readers below return references even when nothing was found; the
    // reference stays valid after the call.
    static const Json::Value value;
    return value;
}

const Json::Value& member(const Json::Value& v, const char* key)
{
    // Looking up a key in a value that is not an object would make JsonCpp raise an error, so such
    // a value answers null. Calls can therefore be nested: a missing "RTP" simply makes its
    // "StartPort" read as null. A found value lives inside v and must not outlast it.
    if (!v.isObject()) {
        return nullValue();
    }
    const Json::Value* found = v.find(key, key + strlen(key));
    return found != nullptr ? *found : nullValue();
}

const Json::Value& element(const Json::Value& v, Json::ArrayIndex i)
{
    // An index past the end gives null, so callers may ask for a first entry without checking the
    // size.
    return v.isArray() && i < v.size() ? v[i] : nullValue();
}

// An empty array does not count as a list. For the multicast document this means that an empty
// list changes nothing instead of removing the groups.
bool isList(const Json::Value& v) { return v.isArray() && v.size() > 0; }

// Reads any number as an int without throwing: true gives 1, 3.9 gives 3, 3000000000 gives
// INT_MAX, and strings, arrays, objects and null give 0.
int readInt(const Json::Value& v)
{
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    if (v.isIntegral() || v.isDouble()) {
        const double d = v.asDouble();
        // Only NaN differs from itself. It has to be caught before the cast, which is undefined
        // for NaN.
        if (d != d) {
            return 0;
        }
        // The limits are applied before asInt and the cast, since the first throws and the second
        // is undefined for values outside the int range.
        if (d >= static_cast<double>(INT_MAX)) {
            return INT_MAX;
        }
        if (d <= static_cast<double>(INT_MIN)) {
            return INT_MIN;
        }
        if (v.isInt()) {
            return v.asInt();
        }
        return static_cast<int>(d);
    }
    return 0;
}

bool readBool(const Json::Value& v)
{
    if (v.isBool()) {
        return v.asBool();
    }
    if (v.isNumeric()) {
        // Numbers are cut to an int first, so 0.5 reads as false and -1 as true. Strings such as
        // "true" fall through to false.
        return readInt(v) != 0;
    }
    return false;
}

// Numbers are not turned into text: a value of 5 reads as "".
std::string readString(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

int countOf(const Json::Value& v) { return v.isArray() ? static_cast<int>(v.size()) : 0; }

Component::TComPtr<Manager::IConfigManager> configManager()
{
    return Component::getComponentInstance<Manager::IConfigManager>();
}

template <class I>
int inputCount()
{
    int count = 0;
    // A failed query and a negative count both read as no inputs, so callers can use the result as
    // a loop bound.
    return Media::inputCount<I>(count) && count >= 0 ? count : 0;
}

int localChannelCount(int* video, int* audio)
{
    const int v = inputCount<Media::IDevVideoIn>();
    const int a = inputCount<Media::IDevAudioIn>();
    if (video != nullptr) {
        *video = v;
    }
    if (audio != nullptr) {
        *audio = a;
    }
    // The larger count wins because a channel may have only video or only audio: 4 video and 6
    // audio inputs make 6 channels. Either out pointer may be null.
    return v > a ? v : a;
}

// Fills a group from one entry of "RTP", "TS" or "UDP".
void readGroup(const Json::Value& e, MulticastGroupConfig& g, bool ttlZeroIs64)
{
    g.enable = readBool(member(e, "Enable"));
    g.channel = readInt(member(e, "Channel"));
    g.streamType = readString(member(e, "StreamType"));
    g.localAddrType = readString(member(e, "IPType"));
    // Only the exact text "IPV4" selects the IPv4 keys. Another value, or a missing "IPType",
    // takes "IPV6" for both the local and the group address.
    if (g.localAddrType == "IPV4") {
        g.localAddr = readString(member(e, "LocalAddr"));
        g.multicastAddr = readString(member(e, "MulticastAddr"));
    } else {
        g.localAddr = readString(member(e, "IPV6"));
        g.multicastAddr = g.localAddr;
    }
    g.port = readInt(member(e, "Port"));
    g.ttl = readInt(member(e, "TTL"));
    // TS and UDP callers ask for this, so there a missing or zero TTL becomes 64. RTP callers do
    // not, and a zero TTL reaches the observer as 0.
    if (ttlZeroIs64 && g.ttl == 0) {
        g.ttl = 64;
    }
}

// Both ends belong to the range: 1025 and 65500 pass, 1024 and 65501 do not.
bool portInRange(int port) { return port >= CConfigSupplier::kPortMin && port <= CConfigSupplier::kPortMax; }

// The (channel, stream name) pairs present in a per-channel document.
template <class F>
int forEachStream(const Json::Value& doc, F f)
{
    // Runs on across channels and is handed to f as the flat index of the stream. If channel 0 has
    // Main and Extra1 and channel 1 has Main, f sees 0, 1 and 2 and the result is 3. A document
    // that is not an array yields 0.
    int n = 0;
    if (!doc.isArray()) {
        return 0;
    }
    for (Json::ArrayIndex c = 0; c < doc.size(); ++c) {
        for (int s = 0; s < kStreamNameCount; ++s) {
            const Json::Value& entry = member(doc[c], kStreamNames[s]);
            // An absent stream takes no index, so the flat arrays have no gaps. Null channel
            // elements pass through here as well, since member answers null for them.
            if (entry.isNull()) {
                continue;
            }
            // The first refusal ends the walk with -1, which the verification handlers turn into
            // their own result.
            if (!f(static_cast<int>(c), kStreamNames[s], entry, n)) {
                return -1;
            }
            ++n;
        }
    }
    return n;
}

// The audio channels of one stream from "Audio"."Channels".
void readAudioChannels(const Json::Value& format, CEncodeConfig::AudioChannels& out)
{
    const Json::Value& list = member(member(format, "Audio"), "Channels");
    if (list.isNull()) {
        // Without a "Channels" entry the stream carries one audio channel, number 0.
        out.count = 1;
        out.channels[0] = 0;
        return;
    }
    const int length = countOf(list);
    // The count is held between 1 and the size of the channels array: a list of 7 gives 5, and
    // only its first five entries are read.
    out.count = length > 1 ? length : 1;
    if (out.count > CEncodeConfig::kMaxAudioChannels) {
        out.count = CEncodeConfig::kMaxAudioChannels;
    }
    for (int k = 0; k < length && k < CEncodeConfig::kMaxAudioChannels; ++k) {
        const int channel = readInt(list[k]);
        if (channel < 0) {
            out.channels[0] = 0;
            break;
        }
        out.channels[k] = channel;
    }
}

}  // namespace

// The multicast item is made once and lives as long as the supplier. Each of the three multicast
// documents updates its own part of it, and the other parts keep their values between updates.
CConfigSupplier::CConfigSupplier() : m_multicastItem(std::make_shared<CMulticastConfig>()) {}

CConfigSupplier::~CConfigSupplier() = default;

bool CConfigSupplier::validMultiRTPVA() { return g_validMultiRTPVA.load(); }

// Also clears the MultiRTPAV flag, so the next create reads the product definition afresh.
void CConfigSupplier::resetDefaultsForTest()
{
    g_defaultsDone = 0;
    g_validMultiRTPVA = false;
}

// The destructor is private, so the caller has to end the returned supplier with destroy.
CConfigSupplier* CConfigSupplier::create()
{
    if (!setDefaultConfig()) {
        SVR_ERR("set default config failed\n");
        return nullptr;
    }
    return new CConfigSupplier();
}

void CConfigSupplier::destroy()
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The names are copied so that stopObserve can call the manager without m_lock, the lock that
    // the update handlers take.
    std::map<std::string, Observer> observers = m_observers;
    guard.unlock();
    for (const auto& entry : observers) {
        stopObserve(entry.first);
    }
    // Requires an object made by create with new; no member may be touched after this.
    delete this;
}

int CConfigSupplier::attachObserver(const std::string& name, const Observer& observer)
{
    if (name.empty() || observer.empty()) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Takes effect for the next document. Attaching alone reads nothing; initConfig brings the
    // first item.
    m_observers[name] = observer;
    return 0;
}

int CConfigSupplier::detachObserver(const std::string& name, const Observer& observer)
{
    // The observer argument is only tested for being empty. The name alone chooses the entry to
    // remove.
    if (name.empty() || observer.empty()) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_observers.find(name);
        if (it == m_observers.end()) {
            SVR_ERR("can't find configName=%s\n", name.c_str());
            return -1;
        }
        // The entry goes first, so an update that arrives before the subscription ends finds no
        // observer and returns without delivering.
        m_observers.erase(it);
    }
    // Called after the inner block has released m_lock, as in destroy.
    stopObserve(name);
    return 0;
}

bool CConfigSupplier::setDefaultConfig()
{
    // fetch_add gives the value before the addition, so one caller sees 0 and goes on while later
    // callers return at once.
    if (g_defaultsDone.fetch_add(1) != 0) {
        return true;
    }
    Json::Value rtsp;
    rtsp["Enable"] = true;
    rtsp["Port"] = 554;
    rtsp["RTP"]["StartPort"] = 20000;
    rtsp["RTP"]["EndPort"] = 40000;
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        SVR_ERR("get config manager fail\n");
        return false;
    }
    manager->setDefault("RTSP", rtsp);

    int remote = 0;
    Component::TComPtr<Manager::IMagicBox> box = Component::getComponentInstance<Manager::IMagicBox>();
    Json::Value fact;
    // Without the component or the definition the flag keeps its false and the work goes on; RTP
    // defaults then go into "Multicast".
    if (box && box->getProductDefinition("ValidMultiRTPVA", fact)) {
        g_validMultiRTPVA = readBool(fact);
        SVR_INFO("m_validMultiRTPVA is %d\n", g_validMultiRTPVA.load() ? 1 : 0);
    } else {
        if (!box) {
            SVR_ERR(" get IMagicBox failed \n");
        }
        SVR_ERR("get ValidMultiRTPVA failed\n");
    }
    // Emptied so that the second lookup does not start with the answer of the first.
    fact = Json::Value();
    if (box && box->getProductDefinition("MaxRemoteInputChannels", fact)) {
        remote = readInt(fact);
        // A negative number counts as no remote channels, which keeps the channel total below from
        // shrinking.
        if (remote < 0) {
            remote = 0;
        }
    } else {
        SVR_ERR("get remote_channel_num:%d failed \n", 0);
    }
    // Read once so that the whole run writes a single layout of RTP defaults.
    const bool av = g_validMultiRTPVA.load();

    Json::Value multicast;
    Json::Value rtpav;
    Json::Value kx;
    // These documents start from the defaults the manager already holds, and the loop below sets
    // only the keys it names. The MultiRTPKX document starts empty.
    manager->getDefault("Multicast", multicast);
    if (av) {
        manager->getDefault("MultiRTPAV", rtpav);
    }
    int video = 0;
    int audio = 0;
    const int local = localChannelCount(&video, &audio);
    SVR_INFO("remote_channel_num:%d,local_channel_num:%d,video_channel_num:%d,audio_channel_num:%d\n", remote,
             local, video, audio);

    // Each stream that exists takes the next block of 16 ports.
    int j = 0;
    // The sum is formed in long long because two int counts could overflow an int.
    const long long channels = static_cast<long long>(remote) + local;
    // Remote and local channels are numbered in one sequence from 0. The limit on j works out as
    // (65500 - 40000) / 16 = 1593 blocks and is tested at the start of each channel.
    for (long long cl = 0; cl < channels && j < (kPortMax - kRtpBasePort) / kPortsPerStream; ++cl) {
        const int c = static_cast<int>(cl);
        // Only Main, Extra1 and Extra2 get defaults; n serves both as index of the name and as
        // stream number of the encoder query.
        for (int n = 0; n < 3; ++n) {
            const char* s = kStreamNames[n];
            bool exists = false;
            {
                Component::TComPtr<Media::IDevVideoEnc> venc = Component::getComponentInstance<Media::IDevVideoEnc>(
                    Component::ClassID(), Component::defaultServerInfo(), c, 0, n);
                Component::TComPtr<Media::IDevAudioEnc> aenc = Component::getComponentInstance<Media::IDevAudioEnc>(
                    Component::ClassID(), Component::defaultServerInfo(), c, n);
                // One encoder is enough, so a stream with only audio also gets its default groups.
                exists = static_cast<bool>(venc) || static_cast<bool>(aenc);
            }
            if (!exists) {
                // A stream that does not exist leaves j alone, so the list entries and port blocks
                // stay contiguous.
                continue;
            }
            // Block 0 gives RTP 40000, TS 20000 and KX 30000; block 1 gives 40016, 20016 and
            // 30016. The offsets subtracted below keep the three families in separate stretches
            // for low block numbers.
            const int port = kRtpBasePort + kPortsPerStream * j;
            const Json::ArrayIndex ji = static_cast<Json::ArrayIndex>(j);
            Json::Value& ts = multicast["TS"][ji];
            ts["Enable"] = false;
            ts["IPType"] = "IPV4";
            ts["IPV6"] = kDefaultIpv6;
            ts["MulticastAddr"] = "224.1.2.3";
            ts["Port"] = port - 20000;
            ts["LocalAddr"] = "0.0.0.0";
            ts["Channel"] = c;
            ts["StreamType"] = s;
            ts["TTL"] = 64;
            // With the flag set, RTP defaults are stored per channel and name audio explicitly at
            // port + 2. Otherwise they form a flat list without audio, and onMulticastConfigUpdate
            // derives the same + 2 itself.
            if (av) {
                Json::Value& ch = rtpav[static_cast<Json::ArrayIndex>(c)];
                // In this document the TTL belongs to the channel and is shared by its streams,
                // which is where onMultiRTPAVConfigUpdate looks for it.
                ch["TTL"] = 64;
                ch[s]["Video"]["Enable"] = true;
                ch[s]["Video"]["MulticastAddr"] = "224.1.2.4";
                ch[s]["Video"]["Port"] = port;
                ch[s]["Audio"]["Enable"] = true;
                ch[s]["Audio"]["MulticastAddr"] = "224.1.2.4";
                ch[s]["Audio"]["Port"] = port + 2;
            } else {
                Json::Value& rtp = multicast["RTP"][ji];
                rtp["Enable"] = true;
                rtp["IPType"] = "IPV4";
                rtp["IPV6"] = kDefaultIpv6;
                rtp["MulticastAddr"] = "224.1.2.4";
                rtp["Port"] = port;
                rtp["LocalAddr"] = "0.0.0.0";
                rtp["Channel"] = c;
                rtp["StreamType"] = s;
                rtp["TTL"] = 64;
            }
            // Indexed by channel and then by stream name. A channel without streams leaves a null
            // element before later ones, which forEachStream passes over.
            Json::Value& k = kx[static_cast<Json::ArrayIndex>(c)][s];
            k["TTL"] = 64;
            k["Enable"] = false;
            k["MulticastAddr"] = "224.1.2.5";
            k["Port"] = port - 10000;
            k["IPType"] = "IPV4";
            k["IPV6"] = kDefaultIpv6;
            ++j;
        }
    }
    // A refused multicast default is only logged; the remaining documents are still registered and
    // the result stays true.
    if (!manager->setDefault("Multicast", multicast)) {
        SVR_ERR("setDefault Multicast fail\n");
    }
    if (av && !manager->setDefault("MultiRTPAV", rtpav)) {
        SVR_ERR("setDefault MultiRTPAV fail\n");
    }
    if (!manager->setDefault("MultiRTPKX", kx)) {
        SVR_ERR("setDefault MultiRTPKX fail\n");
    }
    return true;
}

// The observer has to be attached beforehand, or the document read here is dropped. "Multicast"
// also covers "MultiRTPAV" and "MultiRTPKX", which as names of their own have no reader and give
// 0.
int CConfigSupplier::initConfig(const std::string& name)
{
    bool ok = true;
    if (name == "RTSP" || name == "Qos" || name == "NTP") {
        ok = readSimple(name.c_str());
    } else if (name == "Encode") {
        ok = readEncode();
    } else if (name == "Multicast") {
        ok = readMulticast();
    } else if (name == "RemoteChannel") {
        ok = readOptional("RemoteChannel", " get RemoteChannel config failed \n");
    } else if (name == "RemoteDevice") {
        ok = readOptional("RemoteDevice", " get RemoteDevice config failed \n");
    } else if (name == "NetAutoAdaptEncode") {
        ok = readOptional("NetAutoAdaptEncode", "get NetAutoAdaptor failed\n");
    }
    return ok ? 0 : -1;
}

namespace {

typedef bool (CConfigSupplier::*UpdateMember)(const Json::Value&, int&);
typedef void (CConfigSupplier::*VerifyMember)(const Json::Value&, int&);

// Subscribing and unsubscribing both take the handler from here, so that detach is given the same
// member and object as attach. Unlisted names give null, so callers pass only names from this
// list.
UpdateMember updateOf(const std::string& name)
{
    if (name == "RTSP") return &CConfigSupplier::onRtspConfigUpdate;
    if (name == "Qos") return &CConfigSupplier::onQosConfigUpdate;
    if (name == "NTP") return &CConfigSupplier::onNtpConfigUpdate;
    if (name == "Encode") return &CConfigSupplier::onEncodeConfigUpdate;
    if (name == "Multicast") return &CConfigSupplier::onMulticastConfigUpdate;
    if (name == "MultiRTPAV") return &CConfigSupplier::onMultiRTPAVConfigUpdate;
    if (name == "MultiRTPKX") return &CConfigSupplier::onMultiRTPKXConfigUpdate;
    if (name == "RemoteChannel") return &CConfigSupplier::onRemoteChannelConfigUpdate;
    if (name == "RemoteDevice") return &CConfigSupplier::onRemoteDeviceConfigUpdate;
    if (name == "NetAutoAdaptEncode") return &CConfigSupplier::onNetAutoAdaptorConfigUpdate;
    return nullptr;
}

}  // namespace

bool CConfigSupplier::readSimple(const char* name)
{
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        SVR_ERR("get config manager fail, errno=%d \n", static_cast<int>(Ravud::getLastError()));
        return false;
    }
    Json::Value doc;
    // For these three names a missing document is a failure, and nothing is subscribed.
    if (!manager->getConfig(name, doc)) {
        SVR_ERR("get %s config failed \n", name);
        return false;
    }
    // After subscribing, the document already read is run through the same handler, so the
    // observer's first item is built exactly like later ones. The result of this first run is not
    // passed on.
    manager->attach(name, Manager::IConfigManager::UpdateProc(updateOf(name), this));
    int result = 0;
    (this->*updateOf(name))(doc, result);
    return true;
}

bool CConfigSupplier::readEncode()
{
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        SVR_ERR(" get config manager fail, errno=%d \n", static_cast<int>(Ravud::getLastError()));
        return false;
    }
    Json::Value doc;
    // getConfig is asked only when readConfig fails; initConfig reports failure when both do.
    if (!manager->readConfig("Encode", doc) && !manager->getConfig("Encode", doc)) {
        SVR_ERR(" get encode config failed \n");
        return false;
    }
    manager->attach("Encode", Manager::IConfigManager::UpdateProc(&CConfigSupplier::onEncodeConfigUpdate, this));
    int result = 0;
    onEncodeConfigUpdate(doc, result);
    return true;
}

bool CConfigSupplier::readOptional(const char* name, const char* failText)
{
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        SVR_ERR("get config manager fail, errno=%d \n", static_cast<int>(Ravud::getLastError()));
        return false;
    }
    Json::Value doc;
    const bool present = manager->getConfig(name, doc);
    // A missing document is not a failure here. The subscription is still made, so a document that
    // appears later reaches the observer; only a missing manager gives false.
    if (!present) {
        SVR_ERR("%s", failText);
    }
    manager->attach(name, Manager::IConfigManager::UpdateProc(updateOf(name), this));
    if (present) {
        int result = 0;
        (this->*updateOf(name))(doc, result);
    }
    return true;
}

bool CConfigSupplier::readMulticast()
{
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        SVR_ERR("get config manager fail, errno=%d \n", static_cast<int>(Ravud::getLastError()));
        return false;
    }
    // Ties each document to its handlers. All of them deliver under "Multicast", so one initConfig
    // can call that observer up to three times, each time with more of the shared item filled.
    // "MultiRTPAV" takes part only when the flag is set.
    struct Family {
        const char* name;
        const char* failText;
        VerifyMember verify;
        UpdateMember update;
        bool used;
    } families[] = {
        {"Multicast", "get Multicast config failed \n", &CConfigSupplier::onMulticastConfigVerify,
         &CConfigSupplier::onMulticastConfigUpdate, true},
        {"MultiRTPAV", "get MultiRTPAV config failed \n", &CConfigSupplier::onMultiRTPAVConfigVerify,
         &CConfigSupplier::onMultiRTPAVConfigUpdate, validMultiRTPVA()},
        {"MultiRTPKX", "get MultiRTPKX  config failed \n", &CConfigSupplier::onMultiRTPKXConfigVerify,
         &CConfigSupplier::onMultiRTPKXConfigUpdate, true},
    };
    for (const Family& f : families) {
        if (!f.used) {
            continue;
        }
        Json::Value doc;
        const bool present = manager->getConfig(f.name, doc);
        // A family whose document is missing is logged and still subscribed, and the others go on.
        if (present) {
            int result = 0;
            (this->*f.update)(doc, result);
        } else {
            SVR_ERR("%s", f.failText);
        }
        manager->attachVerify(f.name, Manager::IConfigManager::VerifyProc(f.verify, this));
        manager->attach(f.name, Manager::IConfigManager::UpdateProc(f.update, this));
    }
    return true;
}

void CConfigSupplier::stopObserve(const std::string& name)
{
    Component::TComPtr<Manager::IConfigManager> manager = configManager();
    if (!manager) {
        return;
    }
    // The procedures are rebuilt from the same member and object that were attached, so each
    // branch has to mirror the matching reader. m_lock is not taken here.
    typedef Manager::IConfigManager::UpdateProc U;
    typedef Manager::IConfigManager::VerifyProc V;
    if (name == "RTSP" || name == "Qos" || name == "NTP" || name == "Encode" || name == "NetAutoAdaptEncode") {
        manager->detach(name.c_str(), U(updateOf(name), this));
    } else if (name == "Multicast") {
        manager->detachVerify("Multicast", V(&CConfigSupplier::onMulticastConfigVerify, this));
        manager->detach("Multicast", U(&CConfigSupplier::onMulticastConfigUpdate, this));
        // Mirrors the condition in readMulticast, which subscribes "MultiRTPAV" only with the flag
        // set.
        if (validMultiRTPVA()) {
            manager->detachVerify("MultiRTPAV", V(&CConfigSupplier::onMultiRTPAVConfigVerify, this));
            manager->detach("MultiRTPAV", U(&CConfigSupplier::onMultiRTPAVConfigUpdate, this));
        }
        manager->detachVerify("MultiRTPKX", V(&CConfigSupplier::onMultiRTPKXConfigVerify, this));
        manager->detach("MultiRTPKX", U(&CConfigSupplier::onMultiRTPKXConfigUpdate, this));
    } else if (name == "RemoteChannel" || name == "RemoteDevice") {
        manager->detach("RemoteChannel", U(&CConfigSupplier::onRemoteChannelConfigUpdate, this));
        manager->detach("RemoteDevice", U(&CConfigSupplier::onRemoteDeviceConfigUpdate, this));
    }
}

bool CConfigSupplier::deliver(const std::string& name, const ConfigItemsPtr& item, int* observerResult)
{
    // The caller must hold m_lock already, and it stays held during the observer call. An observer
    // therefore must not attach or detach on this supplier from inside the call, as std::mutex
    // cannot be locked twice by one thread.
    auto it = m_observers.find(name);
    if (it == m_observers.end()) {
        return false;
    }
    const int r = it->second(name, item);
    // Handlers that do not act on a refusal pass null here, and the observer's answer is dropped.
    if (observerResult != nullptr) {
        *observerResult = r;
    }
    return true;
}

bool CConfigSupplier::onRtspConfigUpdate(const Json::Value& doc, int& result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Saves building an item that nobody would receive. The answer still holds at deliver, because
    // the lock is kept until the end.
    if (m_observers.count("RTSP") == 0) {
        return true;
    }
    auto item = std::make_shared<CRtspConfig>();
    item->enable = readBool(member(doc, "Enable"));
    item->port = readInt(member(doc, "Port"));
    item->rtpStartPort = readInt(member(member(doc, "RTP"), "StartPort"));
    item->rtpEndPort = readInt(member(member(doc, "RTP"), "EndPort"));
    item->maxConnections = readInt(member(doc, "MaxConnections"));
    int r = 0;
    deliver("RTSP", item, &r);
    // RTSP is the one configuration whose refusal travels back to the manager. The bit is added
    // with |= so that bits already in result are kept.
    if (r < 0) {
        SVR_WARN("onRtspConfigUpdate failed. \n");
        result |= Manager::IConfigManager::resultNotApplied;
    }
    return true;
}

bool CConfigSupplier::onQosConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("Qos") == 0) {
        return true;
    }
    auto item = std::make_shared<CQosConfig>();
    // A missing or unusable value arrives as 0; the observer cannot tell it from a 0 in the
    // document.
    item->liveVideo = readInt(member(doc, "LiveVideo"));
    deliver("Qos", item, nullptr);
    return true;
}

bool CConfigSupplier::onNtpConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("NTP") == 0) {
        return true;
    }
    auto item = std::make_shared<CNtpConfig>();
    item->timeZone = readInt(member(doc, "TimeZone"));
    deliver("NTP", item, nullptr);
    return true;
}

bool CConfigSupplier::onMulticastConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("Multicast") == 0) {
        return true;
    }
    CMulticastConfig& m = *m_multicastItem;
    const Json::Value& rtp = member(doc, "RTP");
    // With the flag set the RTP arrays belong to onMultiRTPAVConfigUpdate, and an "RTP" list here
    // must not overwrite them. A missing or empty list leaves the earlier groups in place, as with
    // TS and UDP below.
    if (!validMultiRTPVA() && isList(rtp)) {
        const int n = static_cast<int>(rtp.size());
        // With an unchanged count the groups are overwritten in place. That leaves nothing stale,
        // because readGroup sets every field of a group.
        if (n != m.m_rtp_element_size) {
            m.resizeRtp(n);
        }
        for (int k = 0; k < n; ++k) {
            readGroup(rtp[k], m.m_rtp_multicast[k], false);
            // The audio group equals the stream's group except for its port: a stream on 40000 has
            // its audio on 40002.
            m.m_rtp_multicast_audio[k] = m.m_rtp_multicast[k];
            // A port near the top of int stays there instead of wrapping.
            const int video = m.m_rtp_multicast[k].port;
            m.m_rtp_multicast_audio[k].port = video > INT_MAX - 2 ? INT_MAX : video + 2;
        }
    }
    const Json::Value& ts = member(doc, "TS");
    if (isList(ts)) {
        const int n = static_cast<int>(ts.size());
        if (n != m.m_ts_element_size) {
            m.resizeTs(n);
        }
        for (int k = 0; k < n; ++k) {
            readGroup(ts[k], m.m_ts_multicast[k], true);
        }
    }
    const Json::Value& udp = member(doc, "UDP");
    if (isList(udp)) {
        const int n = static_cast<int>(udp.size());
        if (n != m.m_udp_element_size) {
            m.resizeUdp(n);
        }
        for (int k = 0; k < n; ++k) {
            readGroup(udp[k], m.m_udp_multicast[k], true);
        }
    }
    // The observer gets the lasting item itself and not a copy. The next multicast update changes
    // that object, so an observer has to copy what it wants to keep.
    deliver("Multicast", m_multicastItem, nullptr);
    return true;
}

bool CConfigSupplier::onMultiRTPAVConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("Multicast") == 0) {
        return true;
    }
    // This first pass only counts, so that the arrays can be sized before the second pass fills
    // them. Both walk the document in the same order, so index i stays below n.
    const int n = forEachStream(doc, [](int, const char*, const Json::Value&, int) { return true; });
    // A document without streams delivers nothing, and the groups of the previous one remain.
    if (n <= 0) {
        SVR_WARN("MultiRTPAV config is empty\n");
        return true;
    }
    CMulticastConfig& m = *m_multicastItem;
    if (n != m.m_rtp_element_size || n != m.m_rtp_audio_element_size) {
        m.resizeRtp(n);
    }
    forEachStream(doc, [&](int c, const char* s, const Json::Value& entry, int i) {
        // The TTL is read from the channel, so all streams of channel c and both their parts share
        // it.
        const int ttl = readInt(member(doc[c], "TTL"));
        MulticastGroupConfig* groups[2] = {&m.m_rtp_multicast[i], &m.m_rtp_multicast_audio[i]};
        const char* keys[2] = {"Video", "Audio"};
        for (int g = 0; g < 2; ++g) {
            const Json::Value& part = member(entry, keys[g]);
            MulticastGroupConfig& group = *groups[g];
            group.enable = readBool(member(part, "Enable"));
            group.multicastAddr = readString(member(part, "MulticastAddr"));
            group.port = readInt(member(part, "Port"));
            group.localAddrType = group.multicastAddr.find(':') != std::string::npos ? "IPV6" : "IPV4";
            group.channel = c;
            group.streamType = s;
            group.localAddr = "0.0.0.0";
            group.ttl = ttl;
        }
        return true;
    });
    deliver("Multicast", m_multicastItem, nullptr);
    return true;
}

bool CConfigSupplier::onMultiRTPKXConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("Multicast") == 0) {
        return true;
    }
    const int n = forEachStream(doc, [](int, const char*, const Json::Value&, int) { return true; });
    if (n <= 0) {
        SVR_WARN("MultiRTPKX config is empty\n");
        return true;
    }
    CMulticastConfig& m = *m_multicastItem;
    // Only the KX array is touched here; the RTP, TS and UDP groups go out again with the values
    // they had.
    if (n != m.m_kx_element_size) {
        m.resizeKx(n);
    }
    forEachStream(doc, [&](int c, const char* s, const Json::Value& entry, int i) {
        MulticastGroupConfig& g = m.m_kx_multicast[i];
        g.enable = readBool(member(entry, "Enable"));
        g.localAddr = "0.0.0.0";
        g.port = readInt(member(entry, "Port"));
        g.ttl = readInt(member(entry, "TTL"));
        g.localAddrType = readString(member(entry, "IPType"));
        // The type read just above chooses the key, so the two lines cannot change places.
        // Anything but "IPV4" reads the address from "IPV6".
        g.multicastAddr = readString(member(entry, g.localAddrType == "IPV4" ? "MulticastAddr" : "IPV6"));
        g.channel = c;
        g.streamType = s;
        return true;
    });
    deliver("Multicast", m_multicastItem, nullptr);
    return true;
}

bool CConfigSupplier::onRemoteChannelConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("RemoteChannel") == 0) {
        return true;
    }
    // A document that is not an array gives an empty item, which is still delivered, so the
    // observer learns that no remote channels are left.
    auto item = std::make_shared<CRemoteChannelsConfig>(countOf(doc));
    for (int i = 0; i < item->count; ++i) {
        // Null or malformed elements become disabled entries instead of being dropped, because an
        // entry's position is its channel number.
        const Json::Value& e = doc[i];
        item->items[i].enable = readBool(member(e, "Enable"));
        item->items[i].device = readString(member(e, "Device"));
        item->items[i].channel = readInt(member(e, "Channel"));
    }
    deliver("RemoteChannel", item, nullptr);
    return true;
}

bool CConfigSupplier::onRemoteDeviceConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("RemoteDevice") == 0) {
        return true;
    }
    // getMemberNames is sorted, which gives the member-name order.
    const Json::Value::Members names = doc.isObject() ? doc.getMemberNames() : Json::Value::Members();
    auto item = std::make_shared<CRemoteDevicesConfig>(static_cast<int32_t>(names.size()));
    for (int i = 0; i < item->count; ++i) {
        const Json::Value& d = doc[names[i]];
        RemoteDeviceItem& r = item->items[i];
        r.id = names[i];
        r.protocolType = readString(member(d, "ProtocolType"));
        r.userName = readString(member(d, "UserName"));
        r.password = readString(member(d, "Password"));
        r.address = readString(member(d, "Address"));
        // A starting value that some protocols replace below. A "General" device with HttpPort 80
        // and RtspPort 554 ends with 554; a type named in neither branch keeps 80.
        r.port = readInt(member(d, "HttpPort"));
        // Only the first video input is used, for the service type and for the stream URLs.
        const Json::Value& input = element(member(d, "VideoInputs"), 0);
        const Json::Value& service = member(input, "ServiceType");
        // "AUTO" stands in only for an absent value; one that is present but not a string reads as
        // "".
        r.serviceType = service.isNull() ? std::string("AUTO") : readString(service);
        const std::string& p = r.protocolType;
        if (p == "Korvex3" || p == "Korvex2" || p == "Private3" || p == "Private2" || p == "Private") {
            r.port = readInt(member(d, "Port"));
        } else if (p == "General") {
            r.port = readInt(member(d, "RtspPort"));
            r.mainStreamUrl = readString(member(input, "MainStreamUrl"));
            r.extraStreamUrl = readString(member(input, "ExtraStreamUrl"));
        }
    }
    deliver("RemoteDevice", item, nullptr);
    return true;
}

bool CConfigSupplier::onEncodeConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("Encode") == 0) {
        return true;
    }
    if (!doc.isArray()) {
        return true;
    }
    int n = localChannelCount(nullptr, nullptr);
    // Takes the smaller of the device's channels and the document's elements: 4 channels and 6
    // elements give 4 items. The observer is called once per channel, all under one lock.
    if (n > static_cast<int>(doc.size())) {
        n = static_cast<int>(doc.size());
    }
    for (int c = 0; c < n; ++c) {
        notifySingleEncodeConfig(c, doc);
    }
    return true;
}

void CConfigSupplier::notifySingleEncodeConfig(int channel, const Json::Value& doc)
{
    // Relies on the caller, which holds m_lock, has checked that doc is an array and keeps channel
    // below its size.
    const Json::Value& f = doc[channel];
    auto item = std::make_shared<CEncodeConfig>();
    item->channel = channel;
    const Json::Value& main = element(member(f, "MainFormat"), 0);
    item->streamEnable[0].audioEnable = readBool(member(main, "AudioEnable"));
    // Channel numbers are read only for enabled audio. Otherwise the count stays at its initial
    // -1, which tells the observer that none were given.
    if (item->streamEnable[0].audioEnable) {
        readAudioChannels(main, item->audioChannels[0]);
        SVR_DEBUG("MainFormat[0u]audioChannelCount:%d\n", item->audioChannels[0].count);
    }
    item->streamEnable[0].videoEnable = readBool(member(main, "VideoEnable"));
    // A missing layer value reads as 0 and a value of 1 also means off; 2 or more turns it on.
    item->svc = readInt(member(member(main, "Video"), "SVCTLayer")) > 1;
    const Json::Value& extra = member(f, "ExtraFormat");
    item->extraStreamCount = countOf(extra);
    // Five extra streams fill slots 1 to 5 and put the snapshot in slot 6, the last of the seven.
    // A sixth would write past the array, so the whole item of this channel is dropped
    // undelivered.
    if (item->extraStreamCount > CEncodeConfig::kMaxExtraStreams) {
        SVR_ERR("the streamnum(%d) is invalid, check please !\n", item->extraStreamCount);
        return;
    }
    for (int i = 0; i < item->extraStreamCount; ++i) {
        const Json::Value& e = extra[i];
        CEncodeConfig::StreamEnable& slot = item->streamEnable[i + 1];
        slot.audioEnable = readBool(member(e, "AudioEnable"));
        if (slot.audioEnable) {
            readAudioChannels(e, item->audioChannels[i + 1]);
            SVR_DEBUG("ExtraFormat[i-%d]audioChannelCount:%d\n", i + 1, item->audioChannels[i + 1].count);
        }
        slot.videoEnable = readBool(member(e, "VideoEnable"));
    }
    // The snapshot follows the last extra stream: with 3 extra streams it takes slot 4, and it
    // never carries audio.
    const int snap = item->extraStreamCount + 1;
    item->streamEnable[snap].audioEnable = false;
    item->streamEnable[snap].videoEnable = readBool(member(element(member(f, "SnapFormat"), 0), "VideoEnable"));
    item->streamEnable[CEncodeConfig::kTalkSlot].audioEnable = false;
    // The talk stream is described once, in the item of channel 0; items of other channels leave
    // its audio off.
    if (channel == 0) {
        Component::TComPtr<Manager::IMagicBox> box = Component::getComponentInstance<Manager::IMagicBox>();
        if (box) {
            Json::Value definition;
            std::string deviceClass;
            box->getProductDefinition(nullptr, definition);
            box->getDeviceClass(deviceClass);
            CEncodeConfig::StreamEnable& talk = item->streamEnable[CEncodeConfig::kTalkSlot];
            talk.videoEnable = false;
            const Json::Value& hasTalk = member(definition, "HasTalk");
            // An "NVR" needs "HasTalk" to be the boolean true, so a number 1 does not enable it.
            // "ITS" and "EVS" stay off whatever the definition says, and the other classes are on
            // without asking for it.
            const bool on = (deviceClass != "NVR" && deviceClass != "ITS" && deviceClass != "EVS") ||
                            (deviceClass == "NVR" && hasTalk.isBool() && hasTalk.asBool());
            if (on) {
                talk.audioEnable = true;
                item->audioChannels[CEncodeConfig::kTalkSlot].count = 1;
                item->audioChannels[CEncodeConfig::kTalkSlot].channels[0] = 0;
                SVR_INFO("%s:%d, talk stream enable\r\n", __FILE__, __LINE__);
            } else {
                SVR_INFO("%s:%d, talk stream disable\r\n", __FILE__, __LINE__);
            }
        } else {
            SVR_ERR("%s:%d get IMagicBox failed \n", __FILE__, __LINE__);
        }
    }
    deliver("Encode", item, nullptr);
}

bool CConfigSupplier::onNetAutoAdaptorConfigUpdate(const Json::Value& doc, int&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observers.count("NetAutoAdaptEncode") == 0) {
        return true;
    }
    SVR_DEBUG("AutoAdaptorConfig is %s\n", doc.toStyledString().c_str());
    auto item = std::make_shared<CNetAutoAdaptorConfig>(countOf(doc));
    for (int c = 0; c < item->count; ++c) {
        const Json::Value& main = member(doc[c], "MainFormat");
        // An absent format leaves the flags at false, their initial value in a new item.
        if (main.isArray()) {
            item->entries[c].adapt[0] = readBool(member(element(main, 0), "AdaptEnable"));
        }
        const Json::Value& extra = member(doc[c], "ExtraFormat");
        if (extra.isArray()) {
            // Extra stream i goes to slot i + 1. A list shorter than three fills the rest with
            // false, and entries after the third are not read.
            for (int i = 0; i < 3; ++i) {
                item->entries[c].adapt[i + 1] = readBool(member(element(extra, i), "AdaptEnable"));
            }
        }
    }
    deliver("NetAutoAdaptEncode", item, nullptr);
    return true;
}

bool CConfigSupplier::isMulticastAddress(const char* text)
{
    if (text == nullptr) {
        SVR_ERR("multicast address is NULL\n");
        return false;
    }
    // A dotted IPv4 address cannot contain a colon, so this alone chooses the parser.
    if (strchr(text, ':') != nullptr) {
        in6_addr a6;
        // A first byte of 0xFF is the whole test for ff00::/8; the default address, beginning
        // FF15, passes.
        if (inet_pton(AF_INET6, text, &a6) != 1 || a6.s6_addr[0] != 0xFF) {
            SVR_ERR("invalid ipv6 multicast address %s\n", text);
            return false;
        }
        return true;
    }
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) != 1) {
        // Group addresses are numeric: no name is looked up here.
        return false;
    }
    const uint32_t host = ntohl(a4.s_addr);
    if (host < 0xE0000000u || host > 0xEFFFFFFFu) {
        SVR_ERR("invalid multicast address %s\n", text);
        return false;
    }
    return true;
}

void CConfigSupplier::onMulticastConfigVerify(const Json::Value& doc, int& result)
{
    // Acceptance is set first; the checks below only ever change it to -1. No lock is needed, as
    // the handler uses no member data.
    result = 0;
    if (doc.isNull()) {
        SVR_ERR("invalid configinfo \n");
        result = -1;
        return;
    }
    struct List {
        const char* key;
        // Serves as the log format. Each text must take an index, an address and a port in that
        // order, because one call below logs for all three lists.
        const char* fault;
        bool used;
    } lists[] = {
        {"RTP", "input rtp config[%d] multicast address %s, port = %d\n", !validMultiRTPVA()},
        {"TS", "input ts config[%d] multicast address %s, port = %d\n", true},
        {"UDP", "input udp config[%d] multicast address %s, port = %d\n", true},
    };
    for (const List& l : lists) {
        const Json::Value& list = member(doc, l.key);
        // Missing and empty lists are accepted, matching the update handler, which ignores them.
        // The RTP list is not judged when the flag gives the RTP groups to "MultiRTPAV".
        if (!l.used || !isList(list)) {
            continue;
        }
        for (Json::ArrayIndex k = 0; k < list.size(); ++k) {
            const Json::Value& e = list[k];
            const int port = readInt(member(e, "Port"));
            // Uses the same choice of key as readGroup, so the address judged here is the group
            // address the update will take.
            const Json::Value& addr =
                member(e, readString(member(e, "IPType")) == "IPV4" ? "MulticastAddr" : "IPV6");
            const std::string text = readString(addr);
            // An address that is not a string goes in as null, which isMulticastAddress refuses.
            // "Enable" is not consulted, so disabled groups need a valid port and address too.
            if (!portInRange(port) || !isMulticastAddress(addr.isString() ? text.c_str() : nullptr)) {
                SVR_ERR(l.fault, static_cast<int>(k), text.c_str(), port);
                result = -1;
                return;
            }
        }
    }
}

void CConfigSupplier::onMultiRTPAVConfigVerify(const Json::Value& doc, int& result)
{
    result = 0;
    if (doc.isNull()) {
        SVR_ERR("onMultiRTPAVConfigVerify, invalid configinfo \n");
        result = -1;
        return;
    }
    // Each stream present must have a valid port and group address for video and for audio alike;
    // a stream with only a "Video" part is refused, as the missing audio port reads as 0.
    const int n = forEachStream(doc, [](int, const char* s, const Json::Value& entry, int) {
        const Json::Value& v = member(entry, "Video");
        const Json::Value& a = member(entry, "Audio");
        const int vport = readInt(member(v, "Port"));
        const int aport = readInt(member(a, "Port"));
        const Json::Value& vaddr = member(v, "MulticastAddr");
        const Json::Value& aaddr = member(a, "MulticastAddr");
        const std::string vtext = readString(vaddr);
        const std::string atext = readString(aaddr);
        if (!portInRange(vport) || !isMulticastAddress(vaddr.isString() ? vtext.c_str() : nullptr) ||
            !portInRange(aport) || !isMulticastAddress(aaddr.isString() ? atext.c_str() : nullptr)) {
            SVR_ERR("input MultiRTPAV %s videoMulticastAddr %s, videoPort = %d, audioMulticastAddr %s, audioPort "
                    "%d\n",
                    s, vtext.c_str(), vport, atext.c_str(), aport);
            return false;
        }
        return true;
    });
    // A negative count means that a stream was refused. A document without streams gives 0 and is
    // accepted.
    if (n < 0) {
        result = -1;
    }
}

void CConfigSupplier::onMultiRTPKXConfigVerify(const Json::Value& doc, int& result)
{
    result = 0;
    if (doc.isNull()) {
        SVR_ERR("onMultiRTPKXConfigVerify, invalid configinfo \n");
        result = -1;
        return;
    }
    // Stops at the first stream that fails. The number logged is the channel, not the flat index
    // of the stream.
    const int n = forEachStream(doc, [](int c, const char*, const Json::Value& entry, int) {
        const int port = readInt(member(entry, "Port"));
        const Json::Value& addr = member(entry, "MulticastAddr");
        const std::string text = readString(addr);
        if (!portInRange(port) || !isMulticastAddress(addr.isString() ? text.c_str() : nullptr)) {
            SVR_ERR("input MultiRTPKX config[%d] multicast address %s, port = %d\n", c, text.c_str(), port);
            return false;
        }
        return true;
    });
    if (n < 0) {
        result = -1;
    }
}

}  // namespace StreamApp
}  // namespace Korvex
