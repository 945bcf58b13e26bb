/*
 * Gives widgets their colours, builds styled buttons, and sizes and places pages and labels. The
 * functions keep no state of their own: each works on the widget it is handed or on a new button,
 * which gets the passed parent and is deleted with it by Qt.
 */
#include "page_look.h"

#include <QLabel>
#include <QPalette>
#include <QSizePolicy>
#include <QWidget>

#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"

void fillBackground(QWidget* page, const QColor& color)
{
    // A child widget leaves its palette's Window colour unpainted without this flag.
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, color);
    page->setPalette(pal);
}

BgColorBtn* modelButton(QWidget* parent, const QString& text)
{
    auto* button = new BgColorBtn(parent);
    button->setText(text);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    button->setColors(QColor(44, 45, 48), QColor(49, 50, 53), QColor(253, 139, 48), 11);
    return button;
}

IconTextBtn* backTo(QWidget* parent, const QString& text)
{
    auto* button = new IconTextBtn(parent);
    button->setParams(QStringLiteral("Skin/common_icon_back"), text, 11, QColor(176, 175, 175),
                      QStringLiteral("Microsoft YaHei"));
    button->move(22, 6);
    return button;
}

QString withStatus(const QString& text, const QString& status)
{
    return text + QStringLiteral("[") + status + QStringLiteral("]");
}

void placePage(QWidget* page, const QRect& rect)
{
    // Pins minimum and maximum alike, so a layout or resize() can't change the page until the next
    // call.
    page->setFixedSize(rect.size());
    page->move(rect.topLeft());
}

void fitParent(QWidget* page, bool fullScreen)
{
    if (!fullScreen && page->parentWidget()) {
        placePage(page, QRect(0, 0, page->parentWidget()->width(), page->parentWidget()->height()));
    }
}

void showStatus(QLabel* label, const QString& text, int y)
{
    label->setText(text);
    // The size must fit the new text before the move, which counts back from the right edge:
    // parent 1000 wide, label 200, x = 784.
    label->adjustSize();
    label->show();
    label->move(label->parentWidget()->width() - label->width() - 16, y < 0 ? (42 - label->height()) / 2 : y);
}

void switchFullScreen(QWidget* page, IconBtn* button, bool full)
{
    if (full) {
        // Changing the flags hides the widget, so a show call has to follow.
        page->setWindowFlags(Qt::Window);
        page->showFullScreen();
        button->setIconPath(QStringLiteral("Skin/real-time vedio/video_icon_exitfull_screen"));
    } else {
        page->setWindowFlags(Qt::SubWindow);
        page->showNormal();
        button->setIconPath(QStringLiteral("Skin/real-time vedio/video_icon_full_screen"));
    }
}
