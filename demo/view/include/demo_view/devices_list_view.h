// The devices list page. For now a stand-in with the page's way back to the
// sign-in pages; the list itself comes with its own change.
#pragma once

#include <QWidget>

class IconTextBtn;
class QLabel;

class DevicesListView : public QWidget {
    Q_OBJECT
public:
    explicit DevicesListView(QWidget* parent);

    int init();
    IconTextBtn* back() const { return backButton; }
    int reloads() const { return reloads_; }

signals:
    void sgnReturnToLogin();

public slots:
    void slotGetDevicesList();
    void slotReturnToLogin();

private:
    IconTextBtn* backButton = nullptr;
    QLabel* note = nullptr;
    int reloads_ = 0;
};
