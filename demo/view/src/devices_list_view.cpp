#include "demo_view/devices_list_view.h"

#include <QLabel>

#include "demo_widgets/text_buttons.h"
#include "page_look.h"

DevicesListView::DevicesListView(QWidget* parent) : QWidget(parent) {}

int DevicesListView::init()
{
    setGeometry(0, 0, 1022, 616);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    fillBackground(this, QColor(32, 34, 36));
    backButton = backTo(this, tr("Back to Login"));
    connect(backButton, &IconTextBtn::clicked, this, &DevicesListView::slotReturnToLogin);
    note = new QLabel(this);
    note->setStyleSheet(QStringLiteral("color:#a8a9a9;font:12pt;font-family:Microsoft YaHei;"));
    note->setText(tr("Signed in. The devices list is not built yet."));
    note->adjustSize();
    note->move(22, 60);
    return 0;
}

void DevicesListView::slotGetDevicesList() { ++reloads_; }

void DevicesListView::slotReturnToLogin()
{
    hide();
    emit sgnReturnToLogin();
}
