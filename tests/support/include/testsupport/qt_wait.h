// Waiting in the demo's Qt suites: Qt's events run while the test waits on
// an observable state (header only).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace testsupport {

// Processes events until done holds; false after ms (a failure bound, not a pace).
inline bool waitForEvents(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace testsupport
