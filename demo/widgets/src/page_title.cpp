/*
 * A title bar that stands in for the system one: text on the left, minimise, maximise and close
 * icons on the right. init creates the children, and until then setTitle and setMaxBtnVisible do
 * nothing. Minimising and maximising act directly on the parent widget, while closing is only
 * passed on as sgnCloseWin for the owner to carry out.
 */
#include "demo_widgets/page_title.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>

#include "demo_widgets/icon_btn.h"

namespace {
const char kMaxIcon[] = "Skin/conmmon_icon_max";
const char kRestoreIcon[] = "Skin/conmmon_icon_huanyuan";
}  // namespace

PageTitle::PageTitle(QWidget* parent) : QWidget(parent) {}

PageTitle::~PageTitle() = default;  // the children go with the bar

int PageTitle::init()
{
    // Without this the Window colour set below would not be painted on a child widget.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(44, 45, 48));
    setPalette(pal);

    min_ = new IconBtn(this, QStringLiteral("Skin/conmmon_icon_mini"), 7);
    max_ = new IconBtn(this, QLatin1String(kMaxIcon), 7);
    close_ = new IconBtn(this, QStringLiteral("Skin/conmmon_icon_close"), 7);
    connect(min_, &IconBtn::clicked, this, &PageTitle::slotShowMinimize);
    connect(max_, &IconBtn::clicked, this, &PageTitle::slotShowMaxRestore);
    connect(close_, &IconBtn::clicked, this, &PageTitle::slotCloseWin);

    title_ = new QLabel(this);
    title_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Normal, false));
    title_->setStyleSheet(QStringLiteral("color:#aaaaaa;"));

    layout_ = new QHBoxLayout(this);
    layout_->addWidget(title_);
    layout_->addWidget(min_);
    layout_->addWidget(max_);
    layout_->addWidget(close_);
    // Index 1 lies between the title and the minimise icon, so the spare width goes there and the
    // icons stay at the right edge.
    layout_->insertStretch(1, 500);
    layout_->setSpacing(0);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(10);
    return 0;
}

void PageTitle::setTitle(const QString& title)
{
    if (title_) {
        title_->setText(title);
    }
}

void PageTitle::setMaxBtnVisible(bool visible)
{
    if (max_) {
        max_->setVisible(visible);
    }
}

void PageTitle::slotShowMinimize()
{
    if (parentWidget()) {
        parentWidget()->showMinimized();
    }
}

// maximised_ decides the direction, and the icon shows what the next click will do. Without a
// parent the icon and the flag still change.
void PageTitle::slotShowMaxRestore()
{
    QWidget* window = parentWidget();
    if (maximised_) {
        max_->setIconPath(QLatin1String(kMaxIcon));
        if (window) {
            window->showNormal();
        }
        maximised_ = false;
    } else {
        max_->setIconPath(QLatin1String(kRestoreIcon));
        if (window) {
            window->showMaximized();
        }
        maximised_ = true;
    }
}

void PageTitle::slotCloseWin() { emit sgnCloseWin(); }
