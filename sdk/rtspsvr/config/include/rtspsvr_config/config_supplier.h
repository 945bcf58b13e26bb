// Turns the device's named JSON configurations into configuration items for
// the server's objects. An owner makes its own supplier, registers one
// observer per configuration name and calls initConfig for each: the supplier
// reads the document, subscribes to its changes with the configuration
// manager, and hands every document on as an item. The first supplier of the
// process registers the default documents of "RTSP" and the multicast
// configurations; the supplier also verifies proposed multicast documents.
#ifndef RTSPSVR_CONFIG_CONFIG_SUPPLIER_H
#define RTSPSVR_CONFIG_CONFIG_SUPPLIER_H

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "infra/function.h"
#include "rtspsvr_config/config_items.h"

namespace Korvex {
namespace StreamApp {

class CConfigSupplier {
public:
    // (configuration name, item); a negative result refuses the item.
    typedef Ravud::TFunction2<int, const std::string&, const ConfigItemsPtr&> Observer;
    enum { kPortMin = 1025, kPortMax = 65500, kRtpBasePort = 40000, kPortsPerStream = 16 };

    // Registers the defaults first; null when that fails.
    static CConfigSupplier* create();
    // Ends every subscription, then frees the supplier.
    void destroy();

    // -1 for an empty name or observer; replaces an earlier observer.
    int attachObserver(const std::string& name, const Observer& observer);
    // -1 for an empty name or observer or an unknown name.
    int detachObserver(const std::string& name, const Observer& observer);
    // Reads, subscribes and delivers; -1 when the reader fails, 0 for a name
    // without a reader.
    int initConfig(const std::string& name);

    // The group address test of the multicast documents: IPv4 224.0.0.0 to
    // 239.255.255.255, IPv6 ff00::/8; numeric addresses only.
    static bool isMulticastAddress(const char* text);

    // Update observers, called by the manager with the new document.
    bool onRtspConfigUpdate(const Json::Value& doc, int& result);
    bool onQosConfigUpdate(const Json::Value& doc, int& result);
    bool onNtpConfigUpdate(const Json::Value& doc, int& result);
    bool onEncodeConfigUpdate(const Json::Value& doc, int& result);
    bool onMulticastConfigUpdate(const Json::Value& doc, int& result);
    bool onMultiRTPAVConfigUpdate(const Json::Value& doc, int& result);
    bool onMultiRTPKXConfigUpdate(const Json::Value& doc, int& result);
    bool onRemoteChannelConfigUpdate(const Json::Value& doc, int& result);
    bool onRemoteDeviceConfigUpdate(const Json::Value& doc, int& result);
    bool onNetAutoAdaptorConfigUpdate(const Json::Value& doc, int& result);

    // Verification observers: result 0 accepts, -1 refuses.
    void onMulticastConfigVerify(const Json::Value& doc, int& result);
    void onMultiRTPAVConfigVerify(const Json::Value& doc, int& result);
    void onMultiRTPKXConfigVerify(const Json::Value& doc, int& result);

    // Whether RTP groups come from "MultiRTPAV" (read by the first create).
    static bool validMultiRTPVA();

    // For tests: forget that the defaults were written.
    static void resetDefaultsForTest();

private:
    CConfigSupplier();
    ~CConfigSupplier();
    CConfigSupplier(const CConfigSupplier&) = delete;
    CConfigSupplier& operator=(const CConfigSupplier&) = delete;

    static bool setDefaultConfig();
    void stopObserve(const std::string& name);
    // The observer of name, called under the lock; false when none.
    bool deliver(const std::string& name, const ConfigItemsPtr& item, int* observerResult);
    void notifySingleEncodeConfig(int channel, const Json::Value& doc);

    bool readSimple(const char* name);
    bool readEncode();
    bool readMulticast();
    bool readOptional(const char* name, const char* failText);

    std::mutex m_lock;
    std::map<std::string, Observer> m_observers;
    std::shared_ptr<CMulticastConfig> m_multicastItem;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
