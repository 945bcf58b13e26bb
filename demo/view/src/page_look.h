// The look the pages share.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>

class BgColorBtn;
class IconBtn;
class IconTextBtn;
class QLabel;
class QWidget;

void fillBackground(QWidget* page, const QColor& color);
// A wide button of the sign-in pages: dark grey, orange text, 11 points.
BgColorBtn* modelButton(QWidget* parent, const QString& text);
// The "back" link at (22, 6).
IconTextBtn* backTo(QWidget* parent, const QString& text);
// "text[status]": a page's message with the Open API controller's status.
QString withStatus(const QString& text, const QString& status);

// The live video and record playback pages.
// The page takes rect of its parent.
void placePage(QWidget* page, const QRect& rect);
// The page fills its parent unless it is full screen.
void fitParent(QWidget* page, bool fullScreen);
// The status line's text, right-aligned 16 from the page's edge at y; a
// negative y centres it in the 42 pixels of the title band.
void showStatus(QLabel* label, const QString& text, int y = -1);
// The page becomes a full-screen window or a sub-window again; the button
// shows the way back.
void switchFullScreen(QWidget* page, IconBtn* button, bool full);
