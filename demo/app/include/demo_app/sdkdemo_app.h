// sdkdemo's start-up: the translation decides the international mode, the
// main window is built and shown, crash reports are armed, the loop runs.
#pragma once

#include <functional>

class MainForm;
class QTranslator;

// Loads "ch.qm" from the working folder into `translator`; the
// international mode is on exactly when that fails.
bool loadDemoTranslation(QTranslator* translator);

// The whole program. Options: --ca-file FILE (the Open API's CA for this run;
// an empty FILE: the system store). Returns the event loop's exit code.
// `shown`, when given, is called once the window is shown (a test's driver).
int runSdkDemo(int argc, char** argv, const std::function<void(MainForm*)>& shown = {});
