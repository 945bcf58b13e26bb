#ifndef API_SRC_SERVICE_OBJECTS_H
#define API_SRC_SERVICE_OBJECTS_H

#include <mutex>
#include <string>

#include "api/qzopensdk_class.h"
#include "audio_talk_inside.h"

// The objects behind the class interface's device-initialisation singleton;
// two-way audio is in audio_talk_inside.h, downloads in download_inside.h.

// Search, first set-up and password check of devices on the local network,
// through the device network library. The class interface serialises the
// calls; the search callback meets a search only under the search lock.
struct KX_DEVICE_NETINFO;

class QZOpenSDK_DeviceInit_Inside {
public:
    // On first use the login manager is readied with the placeholder values.
    static QZOpenSDK_DeviceInit_Inside* getInstance();

    int searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info, int timeoutMs);
    int initDevice(const char* mac, const char* password);
    int initDevice(const char* mac, const char* password, const char* ip);
    int checkPwdValidity(const char* deviceId, const char* ip, int port, const char* password);

    // The device library's thread; user is the singleton.
    static void searchDeviceCallback(KX_DEVICE_NETINFO* info, void* user);
    // Exactly four decimal numbers up to 255 joined by dots.
    static bool isValidIpv4(const char* text);

private:
    QZOpenSDK_DeviceInit_Inside();
    int initDeviceAt(const char* mac, const char* password, const char* ip);

    std::mutex m_searchLock;
    std::string m_serial;   // guarded by m_searchLock
    bool m_found = false;   // guarded by m_searchLock
    std::string m_mac;      // guarded by m_searchLock
    std::string m_ip;       // guarded by m_searchLock
    int m_status = 0;       // guarded by m_searchLock
    int m_port = 0;         // guarded by m_searchLock
};


int decryptPicture(const char* src, int srcLen, const char* key, char* dst, int* dstLen);
bool convertJpgToPng(const char* jpg, int jpgLen, char* png, int* pngLen);

#endif
