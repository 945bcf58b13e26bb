// The device binding page: finds the typed serial number on the local
// network, initialises a device never set up (or, in international mode,
// checks the key against it), then asks the Open API whether the device is
// bound, waits until it is online and binds it with the key, a safe code or
// nothing, as the device's abilities ask.
//
// Search, initialisation, the online wait and the requests run off the GUI
// thread: the page shows what it is doing, and "Back" abandons a running
// step (the online wait ends at once; a result that comes later is
// dropped). Typed keys and codes go into the calls only; the boxes are
// emptied at once and nothing logs them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "qzopensdk/qzopensdk_class.h"

class IconBtn;
class IconTextBtn;
class MyEditBox;
class QLabel;
class QLineEdit;

class DeviceAddView : public QWidget {
    Q_OBJECT
public:
    using InitInfo = QZOpenSDK_DeviceInit::_DEVICE_INIT_INFO_;
    // The device side of the binding; the kit's device-initialisation service
    // unless a test puts its own in. Any thread.
    struct DeviceSide {
        std::function<int(const QByteArray& serial, InitInfo* info, int timeoutMs)> search;
        std::function<int(const QByteArray& mac, const QByteArray& key, const QByteArray& ip)> init;
        std::function<int(const QByteArray& serial, const QByteArray& ip, int port, const QByteArray& key)> check;
    };
    static constexpr int kSearchMs = 60000;
    static constexpr int kOnlineWaitMs = 5000;
    static constexpr int kOnlineAttempts = 12;

    explicit DeviceAddView(QWidget* parent);
    ~DeviceAddView() override;

    int init();
    void showDeviceAddView();
    // The search time-out and the pause between online checks.
    void setTimings(int searchMs, int onlineWaitMs);
    void setDeviceSide(DeviceSide side);

    // For tests and the main window's checks.
    QLineEdit* serialEdit() const { return serialEdit_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* hintIcon() const { return hintIcon_; }
    MyEditBox* keyBox() const { return keyBox_; }
    MyEditBox* safeCodeBox() const { return safeCodeBox_; }
    IconBtn* bindButton() const { return bindBtn_; }
    IconTextBtn* backButton() const { return backBtn_; }
    bool busy() const { return busy_; }
    int initStatus() const { return info_.status; }

signals:
    void sgnReturnToDevicesList(bool refreshDevicesList);

public slots:
    void slotAddDevice();
    void slotReturnToDevicesList();
    void slotDecryptKeyBoxOK(QString key);
    void slotDevSafeCodeBox(QString code);

private:
    struct Cancel;
    struct Outcome {
        int rc = 0;
        InitInfo info{};
        QString message;  // empty: no message
        bool askSafeCode = false;
    };
    using Job = std::function<Outcome()>;
    // Runs job off the GUI thread and done with its outcome on it, unless
    // the page was left meanwhile.
    void run(const QString& progress, Job job, std::function<void(const Outcome&)> done);
    // The Open API part; runs on the worker.
    static Outcome bindDeviceToAccount(const QString& serial, const QString& key, bool international,
                                       int onlineWaitMs, const std::shared_ptr<Cancel>& cancel);
    void showMessage(const QString& text);
    void hideMessage();
    void finish(const Outcome& o);

    QLabel* topLine_ = nullptr;
    QWidget* toolBar_ = nullptr;
    IconTextBtn* backBtn_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* prompt_ = nullptr;
    QLabel* searchBox_ = nullptr;
    QLineEdit* serialEdit_ = nullptr;
    MyEditBox* keyBox_ = nullptr;
    IconBtn* bindBtn_ = nullptr;
    MyEditBox* safeCodeBox_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* hintIcon_ = nullptr;
    QString serial_;
    InitInfo info_{};
    DeviceSide side_;
    int searchMs_ = kSearchMs;
    int onlineWaitMs_ = kOnlineWaitMs;
    bool busy_ = false;
    std::shared_ptr<Cancel> cancel_;
};
