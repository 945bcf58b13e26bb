/*
 * Keeps the demo's persistent values in QSettings, opened afresh for each call, while the CA file
 * override lives in process globals and is gone at exit.
 */
#include "demo_settings/demo_settings.h"

#include <QSettings>

namespace {

QString g_caOverride;
// Kept apart from the text because an empty override is a real choice: it must still win over the
// stored file and the fallback.
bool g_hasCaOverride = false;

QSettings settings() { return QSettings(QStringLiteral("qzopensdk"), QStringLiteral("sdkdemo")); }

}  // namespace

namespace DemoSettings {

QString defaultHost(bool international)
{
    if (international) {
        return settings().value(QStringLiteral("openApi/internationalHost"), QStringLiteral("openapi.example.net")).toString();
    }
    return settings().value(QStringLiteral("openApi/host"), QStringLiteral("openapi.example.com")).toString();
}

QString caFile(const QString& fallback)
{
    if (g_hasCaOverride) {
        return g_caOverride;
    }
    const QString set = settings().value(QStringLiteral("openApi/caFile")).toString();
    // An empty stored value counts as not set.
    return set.isEmpty() ? fallback : set;
}

void setCaFileOverride(const QString& file)
{
    g_caOverride = file;
    g_hasCaOverride = true;
}

QString account() { return settings().value(QStringLiteral("user/account")).toString(); }

void setAccount(const QString& account) { settings().setValue(QStringLiteral("user/account"), account); }

}  // namespace DemoSettings
