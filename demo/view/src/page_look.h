// The look the sign-in pages share.
#pragma once

#include <QColor>
#include <QString>

class BgColorBtn;
class IconTextBtn;
class QWidget;

void fillBackground(QWidget* page, const QColor& color);
// A wide button of the sign-in pages: dark grey, orange text, 11 points.
BgColorBtn* modelButton(QWidget* parent, const QString& text);
// The "back" link at (22, 6).
IconTextBtn* backTo(QWidget* parent, const QString& text);
// "text[status]": a page's message with the Open API controller's status.
QString withStatus(const QString& text, const QString& status);
