// Enter and leave as the window system delivers them, for widgets that are
// not under a real pointer.
#pragma once

#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QWidget>

inline void sendEnter(QWidget* w)
{
    const QPointF local(1, 1);
    QEnterEvent e(local, local, w->mapToGlobal(local));
    QCoreApplication::sendEvent(w, &e);
}

inline void sendLeave(QWidget* w)
{
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}
