// The device setting page: one device channel's alarm switch and cloud
// storage switch, the device password (international mode only) and the
// cloud upgrade, each through the Open API.
//
// Requests run off the GUI thread, one at a time: the page keeps painting,
// and a click while one runs starts nothing. A typed password goes into the
// request only; the box is emptied at once and nothing keeps or logs it.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class CheckBtn;
class IconBtn;
class IconTextBtn;
class MyEditBox2;
class QLabel;

class DeviceSetView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceSetView(QWidget* parent);

    int init();
    void setDeviceIndex(int index) { deviceIndex = index; }
    int getDeviceIndex() const { return deviceIndex; }
    void showDeviceSetView();
    void setAlarmSwitch(bool on);
    void setCloudStorageSwitch(bool on);

    // For tests and the main window's checks.
    QLabel* statusLabel() const { return statusInfo; }
    CheckBtn* alarmSwitch() const { return alarmBtn; }
    CheckBtn* storageSwitch() const { return storageBtn; }
    QLabel* passwordRow() const { return passwordLabel; }
    IconBtn* passwordButton() const { return passwordBtn; }
    MyEditBox2* passwordBox() const { return passwordEdit; }
    QLabel* upgradeRow() const { return upgradeLabel; }
    IconBtn* upgradeButton() const { return upgradeBtn; }
    IconTextBtn* backButton() const { return backBtn; }
    bool alarmOn() const { return alarmShownOn; }
    bool storageOn() const { return storageShownOn; }
    bool busy() const { return busy_; }

signals:
    void sgnReturnToDevicesList(bool refreshDevicesList);

public slots:
    void slotChangeAlarmStatus();
    void slotChangeCloudStorageStatus();
    void slotModifyPassword();
    void slotModifyPasswordBoxOK(QString oldPwd, QString newPwd);
    void slotCloudUpgrade();
    void slotReturnToDevicesList();

private:
    struct Outcome {
        QString status;
        int alarm = 0;
        bool storageOn = false;
        bool upgradable = false;
    };
    using Job = std::function<Outcome(const QString& deviceId, int channelId)>;
    using Done = std::function<void(const Outcome&)>;
    // Runs job for the shown channel off the GUI thread and done on it, when
    // the channel is still the one shown; false when none or one runs.
    bool run(Job job, Done done);
    void setStatus(const QString& text);

    QLabel* topLine = nullptr;
    QWidget* toolBar = nullptr;
    IconTextBtn* backBtn = nullptr;
    QLabel* statusInfo = nullptr;
    QWidget* body = nullptr;
    QLabel* alarmLabel = nullptr;
    CheckBtn* alarmBtn = nullptr;
    QLabel* storageLabel = nullptr;
    CheckBtn* storageBtn = nullptr;
    QLabel* passwordLabel = nullptr;
    IconBtn* passwordBtn = nullptr;
    MyEditBox2* passwordEdit = nullptr;
    QLabel* upgradeLabel = nullptr;
    IconBtn* upgradeBtn = nullptr;
    int deviceIndex = -1;
    bool alarmShownOn = false;
    bool storageShownOn = false;
    bool busy_ = false;
};
