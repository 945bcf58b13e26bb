#include "page_look.h"

#include <QPalette>
#include <QSizePolicy>
#include <QWidget>

#include "demo_widgets/text_buttons.h"

void fillBackground(QWidget* page, const QColor& color)
{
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
