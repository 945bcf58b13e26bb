/*
 * Brings up the demo's GUI and runs it to the end of the event loop, applying command-line options
 * and the translation before the main window is built and arming the crash handler once it is
 * shown.
 */
#include "demo_app/sdkdemo_app.h"

#include <QApplication>
#include <QSettings>
#include <QStringList>
#include <QTranslator>

#include "demo_app/crash_dump_handler.h"
#include "demo_app/main_form.h"
#include "demo_ctrl/demo_records.h"
#include "demo_settings/demo_settings.h"

bool loadDemoTranslation(QTranslator* translator)
{
    const bool loaded = translator->load(QStringLiteral("ch.qm"));
    // International mode is simply the absence of ch.qm, so a failed load is a normal outcome
    // here.
    g_isInternational = !loaded;
    return loaded;
}

namespace {

void takeOptions(const QStringList& args)
{
    // Stops one short of the end, so a trailing --ca-file without a value is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--ca-file")) {
            DemoSettings::setCaFileOverride(args[i + 1]);
        }
    }
}

}  // namespace

int runSdkDemo(int argc, char** argv, const std::function<void(MainForm*)>& shown)
{
    QApplication app(argc, argv);
    takeOptions(QApplication::arguments());
    QTranslator translator;
    loadDemoTranslation(&translator);
    QApplication::installTranslator(&translator);

    int rc = 0;
    {
        MainForm window;
        window.init();
        const QVariant place =
            QSettings(QStringLiteral("qzopensdk"), QStringLiteral("sdkdemo")).value(QStringLiteral("window/pos"));
        if (place.isValid()) {
            window.move(place.toPoint());
        }
        window.show();
        CrashDumpHandler::getInstance()->init("QZOpenSDKCrash.dump");
        if (shown) {
            shown(&window);
        }
        rc = QApplication::exec();
    }
    return rc;
}
