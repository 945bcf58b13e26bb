/*
 * Lays out record tiles in a scrolling grid and loads their cover pictures one at a time. The
 * owner calls setGrid once, then clearRecords, addRecord for each record, and showRecords, which
 * builds the tiles and starts the first fetch; each accepted reply starts the next until the list
 * ends. waitingFor_ holds the number of the awaited download, so late replies can be told apart.
 * Records belong to this view from addRecord on.
 */
#include "demo_view/record_list_scroll_view.h"

#include <QImage>

#include "demo_ctrl/cover_picture.h"
#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "qzopensdk/qzopensdk_class.h"

RecordListScrollView::RecordListScrollView(QWidget* parent)
    : BaseScrollView(parent), decryptBuffer_(kBufferBytes), pngBuffer_(kBufferBytes)
{
    downloader_ = new CurlDownload(this);
    connect(downloader_, &CurlDownload::sgnFinished, this, &RecordListScrollView::slotCurlDownloadFinished,
            Qt::QueuedConnection);
}

RecordListScrollView::~RecordListScrollView()
{
    clearRecords();
    // Ends a download in flight and waits for its thread.
    delete downloader_;
    downloader_ = nullptr;
}

void RecordListScrollView::setViewRect(const QRect& rect)
{
    setFixedSize(rect.size());
    move(rect.topLeft());
    updateContent();
}

// Only stores the numbers; they take effect at the next showRecords.
void RecordListScrollView::setGrid(int cellWidth, int cellHeight, int columns, int spacing)
{
    cellWidth_ = cellWidth;
    cellHeight_ = cellHeight;
    columns_ = columns;
    spacing_ = spacing;
}

void RecordListScrollView::addRecord(RecordThumbInfo* info) { records_.push_back(info); }

void RecordListScrollView::clearRecords()
{
    // Makes slotCurlDownloadFinished drop a reply that is still queued, which would otherwise be
    // applied to a newer list.
    downloading_ = false;
    waitingFor_ = 0;
    while (!records_.empty()) {
        RecordThumbInfo* r = records_.back();
        records_.pop_back();
        if (r && r->view) {
            // The tile was built on this record, so it goes before the record does.
            r->view->hide();
            delete r->view;
            r->view = nullptr;
        }
        delete r;
    }
}

void RecordListScrollView::showRecords(const QString& decryptKey, const QString& deviceId)
{
    decryptKey_ = decryptKey;
    deviceId_ = deviceId;
    if (columns_ < 1 || !content_) {
        return;
    }
    const int count = static_cast<int>(records_.size());
    // Rounds up: 9 records in 4 columns make (9 + 3) / 4 = 3 rows. With cells 188 high and a
    // spacing of 18, the content is 3 * 188 + 4 * 18 = 636 high.
    const int rows = (count + columns_ - 1) / columns_;
    int contentHeight = rows * cellHeight_ + (rows + 1) * spacing_;
    if (contentHeight < height()) {
        contentHeight = height();
    }
    content_->setFixedSize(width() - kScrollBarWidth, contentHeight);
    int left = kLeft;
    int top = spacing_;
    int placed = 0;
    for (RecordThumbInfo* r : records_) {
        if (!r) {
            continue;
        }
        auto* tile = new RecordThumbView(content_, left, top, cellWidth_, cellHeight_, r);
        connect(tile, &RecordThumbView::sgnPlayBtnClicked, this, &RecordListScrollView::sgnPlayBtnClicked);
        connect(tile, &RecordThumbView::sgnDownloadBtnClicked, this, &RecordListScrollView::sgnDownloadBtnClicked);
        connect(tile, &RecordThumbView::sgnCancelBtnClicked, this, &RecordListScrollView::sgnCancelBtnClicked);
        // These signals reach all tiles; the index they carry names the record meant.
        connect(this, &RecordListScrollView::sgnDownloadPercent, tile, &RecordThumbView::slotDownloadPercent);
        connect(this, &RecordListScrollView::sgnCancelDownload, tile, &RecordThumbView::slotCancelDownload);
        connect(this, &RecordListScrollView::sgnSetDownloadUI, tile, &RecordThumbView::slotSetDownloadUI);
        ++placed;
        // Counts tiles, not list entries, so a skipped null leaves no gap.
        if (placed % columns_ != 0) {
            left += cellWidth_ + spacing_;
        } else {
            left = kLeft;
            top += cellHeight_ + spacing_;
        }
    }
    if (count > 0) {
        downloadIndex_ = 0;
        downloading_ = true;
        fetch();
    }
}

void RecordListScrollView::fetch()
{
    const RecordThumbInfo* r = records_[downloadIndex_];
    waitingFor_ = downloader_->startDownload(r ? r->thumbUrl : QString(), deviceId_);
}

void RecordListScrollView::slotCurlDownloadFinished(QByteArray data, QString, quint64 sequence)
{
    if (!downloading_ || sequence != waitingFor_) {
        return;
    }
    waitingFor_ = 0;
    if (downloadIndex_ >= records_.size()) {
        return;
    }
    // Empty data or an unreadable picture leaves the tile as it is, and the batch still moves on.
    if (!data.isEmpty()) {
        const QImage image = sealedOrPlainImage(data, decryptKey_.toLatin1(),
                                                OpenApiCtrl::getInstance()->getToken().toLatin1(),
                                                deviceId_.toLatin1(), &decryptBuffer_, &pngBuffer_);
        RecordThumbInfo* r = records_[downloadIndex_];
        if (!image.isNull() && r && r->view) {
            r->view->setPicture(QPixmap::fromImage(image));
        }
    }
    ++downloadIndex_;
    // A failed download carries no device id: the batch keeps its own.
    if (downloadIndex_ < records_.size()) {
        fetch();
    }
}
