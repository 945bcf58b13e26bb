// The record playback page: one record of the record list, from the cloud or
// from the device's storage, with a progress slider between the record's
// begin and end, the play position, a play button over the picture and full
// screen. A click on the picture pauses or resumes, a click on the slider
// seeks; a cloud record's wrong key opens a dialog that asks for the key and
// plays the record again with it. The record play controller does the work.
#pragma once

#include <QDateTime>
#include <QRect>
#include <QString>
#include <QWidget>

class BaseWidget;
class IconBtn;
class IconTextBtn;
class ProgressSlider;
class QLabel;
class RecordPlayCtrl;
class SplitLine;
class VideoWidget;

class RecordPlayView : public QWidget {
    Q_OBJECT
public:
    explicit RecordPlayView(QWidget* parent);
    ~RecordPlayView() override;

    // 0; the controller's init error; -1 when a child cannot be made.
    int init();
    void refreshLayout();
    void showDeviceRecordPlayView(int recordIndex);
    void showCloudRecordPlayView(int recordIndex);
    void refreshChannelName();
    void refreshRecordTime();
    void stopPlay();
    virtual void hidePage();
    virtual void showPage();
    void setShowInfo(const QString& info);
    void setFullScreen(bool full);
    void setViewRect(const QRect& rect);
    void onPlayerStatusChanged(int status);

    // For tests and the main window.
    RecordPlayCtrl* controller() const { return recordPlayCtrl; }
    BaseWidget* videoArea() const { return videoBase; }
    VideoWidget* picture() const { return videoWidget; }
    IconBtn* playButton() const { return playBtn; }
    IconBtn* fullScreenButton() const { return fullBtn; }
    IconTextBtn* backButton() const { return backBtn; }
    ProgressSlider* slider() const { return progress; }
    QLabel* statusLabel() const { return statusLbl; }
    QLabel* channelLabel() const { return channelLbl; }
    QLabel* beginLabel() const { return beginLbl; }
    QLabel* endLabel() const { return endLbl; }
    bool fullScreen() const { return isFullScreen; }
    int currentRecordIndex() const { return recordIndex; }
    QDateTime recordBegin() const { return beginTime; }
    QDateTime recordEnd() const { return endTime; }
    QDateTime position() const { return playTime; }

signals:
    // 1 back to the cloud records list, 0 to the device records list.
    void sgnBackToRecordList(int recordType);

public slots:
    void slotBackBtnClicked();
    void slotPlayerStatusChanged(int status);
    void slotPlayerTime(long time);
    void slotPlayerKeyError(int status);
    void slotFullScreenBtnClicked();
    void slotProgressSeek(int value);
    void slotPlayBtnClicked();
    void slotVideoBaseClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    // The page's controller, made by init (tests give one whose kit is replaced).
    virtual RecordPlayCtrl* makeController();

private:
    void placeTimeLabel(QLabel* label, int x);
    int bottomRowY(int height) const;

    bool isInit = false;
    BaseWidget* videoBase = nullptr;
    VideoWidget* videoWidget = nullptr;  // the kit's picture, inside the video area
    RecordPlayCtrl* recordPlayCtrl = nullptr;
    QLabel* channelLbl = nullptr;
    IconTextBtn* backBtn = nullptr;
    int recordIndex = -1;
    SplitLine* topLine = nullptr;
    SplitLine* bandLine = nullptr;
    ProgressSlider* progress = nullptr;
    QLabel* beginLbl = nullptr;
    QLabel* endLbl = nullptr;
    IconBtn* fullBtn = nullptr;
    IconBtn* playBtn = nullptr;
    bool isFullScreen = false;
    QDateTime beginTime;
    QDateTime endTime;
    QDateTime playTime;
    QString channelName;
    QLabel* statusLbl = nullptr;
    bool askingKey = false;
};
