// The demo's own settings (QSettings, organisation "qzopensdk", application
// "sdkdemo"): the Open API defaults, the CA file, the user account and the
// window's place. Never a secret.
#pragma once

#include <QString>

namespace DemoSettings {

// The host the home page shows when there is no "LoginInfo.cfg":
// "openApi/host" or "openApi/internationalHost", else a neutral placeholder.
QString defaultHost(bool international);
// The CA file for the Open API's HTTPS: the run's override (setCaFileOverride),
// else "openApi/caFile", else the given default. Empty: the system store.
QString caFile(const QString& fallback);
void setCaFileOverride(const QString& file);

QString account();
void setAccount(const QString& account);

}  // namespace DemoSettings
