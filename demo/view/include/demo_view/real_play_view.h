// The live video page: the picture of one devices list channel, with
// snapshot, local recording, definition (HD/SD), two-way audio, sound, full
// screen, the pan-tilt-zoom panel and a one-line status message. The live
// play controller does the work; the page turns its status numbers into
// messages and button states.
#pragma once

#include <QRect>
#include <QWidget>

class IconBtn;
class IconTextBtn;
class PtzControlView;
class QLabel;
class RealPlayCtrl;
class SplitLine;
class VideoWidget;

class RealPlayView : public QWidget {
    Q_OBJECT
public:
    explicit RealPlayView(QWidget* parent);
    ~RealPlayView() override;

    int init();
    void refreshLayout();
    void showRealPlayView(int deviceIndex, int definition);
    void stopPlay();
    virtual void hidePage();
    virtual void showPage();
    void setShowInfo(const QString& info);
    void setFullScreen(bool full);
    void onPlayerStatusChanged(int status);
    void onTalkerStatusChanged(int status);
    void setViewRect(const QRect& rect);

    // For tests and the main window.
    RealPlayCtrl* controller() const { return realPlayCtrl; }
    VideoWidget* videoArea() const { return videoWidget; }
    QLabel* statusLabel() const { return status_; }
    IconTextBtn* backButton() const { return back_; }
    IconBtn* snapButton() const { return snap_; }
    IconBtn* recordButton() const { return record_; }
    IconBtn* definitionButton() const { return definition_; }
    IconBtn* talkButton() const { return talk_; }
    IconBtn* soundButton() const { return sound_; }
    IconBtn* fullScreenButton() const { return full_; }
    PtzControlView* ptzView() const { return ptz_; }
    bool fullScreen() const { return isFullScreen; }
    int currentDefinition() const { return definition; }

signals:
    void sgnReturnToDevicesList(bool refreshDevicesList);

public slots:
    void slotBackBtnClicked();
    void slotSnapBtnClicked();
    void slotRecordBtnClicked();
    void slotDefinitionBtnClicked();
    void slotTalkBtnClicked();
    void slotAudioBtnClicked();
    void slotFullScreenBtnClicked();
    void slotPlayerStatusChanged(int status);
    void slotRecorderStatusChanged(int status);
    void slotTalkerStatusChanged(int status);
    void slotPtzViewState(bool isShow);
    void slotPtzControl(int ptzCtrl, int ptzCtrlType);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString startPlayText() const;

    VideoWidget* videoWidget = nullptr;
    RealPlayCtrl* realPlayCtrl = nullptr;
    int deviceIndex = -1;
    int definition = 0;
    bool isInit = false;
    bool isFullScreen = false;
    PtzControlView* ptz_ = nullptr;
    SplitLine* split_ = nullptr;
    IconTextBtn* back_ = nullptr;
    IconBtn* snap_ = nullptr;
    IconBtn* record_ = nullptr;
    IconBtn* definition_ = nullptr;
    IconBtn* talk_ = nullptr;
    IconBtn* sound_ = nullptr;
    IconBtn* full_ = nullptr;
    QLabel* status_ = nullptr;
};
