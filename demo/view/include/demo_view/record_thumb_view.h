// One tile of the record list: the record's picture with its begin and end
// time. Hovering the picture shows play and download; a download covers it
// with a shade, a cancel button and (outside international mode) a progress
// bar. The tile knows its record only by list index and ignores the page's
// download signals for other indexes.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

class BaseWidget;
class IconBtn;
class QLabel;
class QProgressBar;
class RecordThumbView;

// One item of the grid, built by the page and owned by the grid.
struct RecordThumbInfo {
    QString beginTime;
    QString endTime;
    QString thumbUrl;
    RecordThumbView* view = nullptr;
    int recordType = 0;  // 0 device, 1 cloud
    int index = -1;
};

class RecordThumbView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPictureHeight = 132;
    static constexpr int kLabelHeight = 28;

    RecordThumbView(QWidget* parent, int x, int y, int width, int height, RecordThumbInfo* info);

    void refreshLayout();
    void setPicture(const QPixmap& picture);

    int index() const { return index_; }
    // For tests and the grid's checks.
    BaseWidget* picture() const { return picture_; }
    IconBtn* playButton() const { return play_; }
    IconBtn* downloadButton() const { return download_; }
    QWidget* shade() const { return shade_; }
    IconBtn* cancelButton() const { return cancel_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* beginLabel() const { return beginLabel_; }
    QLabel* endLabel() const { return endLabel_; }
    bool hasThumbnail() const { return hasThumbnail_; }

signals:
    void sgnPlayBtnClicked(int index);
    void sgnDownloadBtnClicked(int index);
    void sgnCancelBtnClicked(int index);

public slots:
    void slotPlayBtnClicked();
    void slotDownloadBtnClicked();
    void slotCancelBtnClicked();
    void slotMouseEvent(void* widget, bool isEnter);
    void slotDownloadPercent(int index, int percent);
    void slotCancelDownload(int index);
    void slotSetDownloadUI(int index, bool flag);

private:
    bool initialised_ = false;
    QRect geometry_;
    QString beginTime_;
    QString endTime_;
    QString thumbUrl_;
    int index_ = -1;
    int recordType_ = 0;
    bool hasThumbnail_ = false;
    BaseWidget* picture_ = nullptr;
    IconBtn* play_ = nullptr;
    IconBtn* download_ = nullptr;
    QWidget* shade_ = nullptr;
    IconBtn* cancel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* beginLabel_ = nullptr;
    QLabel* endLabel_ = nullptr;
};
