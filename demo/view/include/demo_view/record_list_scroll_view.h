// The grid of record tiles. The page hands it one RecordThumbInfo per record
// of the day; showRecords lays out the tiles, relays their buttons to the page
// and the page's download signals to them, and fetches the thumbnails one
// after another: downloaded, decrypted with the device's key, JPEG to PNG.
// Each batch waits for the result of its own download only, so a late
// picture of an earlier day never lands on a tile of the new one.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <vector>

#include "demo_view/record_thumb_view.h"
#include "demo_widgets/scroll_view.h"

class CurlDownload;

class RecordListScrollView : public BaseScrollView {
    Q_OBJECT
public:
    static constexpr int kBufferBytes = 5 * 1024 * 1024;
    static constexpr int kLeft = 20;

    explicit RecordListScrollView(QWidget* parent);
    ~RecordListScrollView() override;

    void setViewRect(const QRect& rect);
    void setGrid(int cellWidth, int cellHeight, int columns, int spacing);
    void addRecord(RecordThumbInfo* info);
    void clearRecords();
    void showRecords(const QString& decryptKey, const QString& deviceId);

    // For tests and the page.
    const std::vector<RecordThumbInfo*>& records() const { return records_; }
    bool fetching() const { return downloading_; }
    CurlDownload* downloader() const { return downloader_; }

signals:
    void sgnPlayBtnClicked(int index);
    void sgnDownloadBtnClicked(int index);
    void sgnCancelBtnClicked(int index);
    void sgnDownloadPercent(int index, int percent);
    void sgnCancelDownload(int index);
    void sgnSetDownloadUI(int index, bool flag);

public slots:
    void slotCurlDownloadFinished(QByteArray data, QString deviceId, quint64 sequence);

private:
    void fetch();

    int cellWidth_ = 0;
    int cellHeight_ = 0;
    int columns_ = 0;
    int spacing_ = 0;
    std::vector<RecordThumbInfo*> records_;
    std::vector<char> decryptBuffer_;
    QString decryptKey_;
    QString deviceId_;
    CurlDownload* downloader_ = nullptr;
    std::vector<char> pngBuffer_;
    unsigned int downloadIndex_ = 0;
    bool downloading_ = false;
    quint64 waitingFor_ = 0;  // the download this batch waits for; 0: none
};
