// One card of the devices list page: cover picture, channel name, the
// channel's actions, the offline look, the decrypt-key shade and the removal
// of the device from the account. Every action goes to the page as a signal
// with the card's index; the removal runs its Open API request off the GUI
// thread and asks the page to refresh when it succeeded.
#pragma once

#include <QPixmap>
#include <QWidget>

class CheckBtn;
class IconBtn;
class QLabel;
class RoundRectTextBtn;

class DeviceView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceView(QWidget* parent);

    int init();
    void setDeviceIndex(int index) { deviceIndex_ = index; }
    int deviceIndex() const { return deviceIndex_; }
    void setDeviceName(const QString& name);
    void setCoverPixmap(const QPixmap& pixmap);
    void setOffline();
    void showDecryptShade(bool show);

    // For tests and the page's checks.
    QLabel* cover() const { return cover_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* offlineLabel() const { return offline_; }
    IconBtn* playButton() const { return play_; }
    IconBtn* deleteButton() const { return delete_; }
    RoundRectTextBtn* actionButton(int i) const { return i >= 0 && i < 4 ? actions_[i] : nullptr; }
    QWidget* coverShade() const { return coverShade_; }
    QWidget* buttonShade() const { return buttonShade_; }
    CheckBtn* decryptShade() const { return decryptShade_; }
    bool unbinding() const { return unbinding_; }

signals:
    void sgnPlay(int deviceIndex);
    void sgnShowLocalRecord(int deviceIndex);
    void sgnShowCloudRecord(int deviceIndex);
    void sgnShowAlarmMsgsListView(int deviceIndex);
    void sgnShowDeviceOperate(int deviceIndex);
    void sgnDecryptShadeClicked(int deviceIndex);
    void sgnGetDevicesList();

public slots:
    void slotPlay();
    void slotShowLocalRecord();
    void slotShowCloudRecord();
    void slotShowAlarmMsgsListView();
    void slotShowDeviceOperate();
    void slotDecryptShadeClicked();
    void slotDeviceRemove();

private:
    void release();

    QLabel* cover_ = nullptr;
    IconBtn* play_ = nullptr;
    QLabel* offline_ = nullptr;
    QLabel* name_ = nullptr;
    IconBtn* delete_ = nullptr;
    RoundRectTextBtn* actions_[4] = {nullptr, nullptr, nullptr, nullptr};
    QWidget* coverShade_ = nullptr;
    QWidget* buttonShade_ = nullptr;
    CheckBtn* decryptShade_ = nullptr;
    int deviceIndex_ = -1;
    bool unbinding_ = false;
};
