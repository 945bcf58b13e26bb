#ifndef API_SRC_C_CALLBACKS_H
#define API_SRC_C_CALLBACKS_H

#include "api/qzopensdk_class.h"

// The C interface's static listener adapters (for tests and the kit's own
// code that needs to tell them apart).
QZOpenSDK_PlayerListener* cPlayerListenerAdapter();
QZOpenSDK_TalkerListener* cTalkerListenerAdapter();
QZOpenSDK_DownloadListener* cDownloadListenerAdapter();

// Registration of devices with the login manager: 1 registered, 0 failure.
int cAddDevices(const char* token, const char* devicesJson);

#endif
