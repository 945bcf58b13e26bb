/*
 * Holds the device channel records and fetches their cover pictures, one at a time.
 * slotGetChannelPic starts a download, whose signal comes back through the event queue, is decoded
 * by coverImage and goes out as a pixmap. waitingFor_ is the sequence of the one download still
 * wanted, or 0 for none; other answers are dropped.
 */
#include "demo_ctrl/devices_list_ctrl.h"

#include <QCoreApplication>

#include "demo_ctrl/cover_picture.h"
#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/openapi_ctrl.h"

DevicesListCtrl* DevicesListCtrl::getInstance()
{
    // Destroyed with the application object: its download thread must end
    // while Qt is still there.
    static DevicesListCtrl* instance = nullptr;
    if (!instance) {
        instance = new DevicesListCtrl;
        if (QCoreApplication::instance()) {
            QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
                delete instance;
                instance = nullptr;
            });
        }
    }
    return instance;
}

DevicesListCtrl::DevicesListCtrl() : pngBuffer(kCoverPngCapacity)
{
    curlDownload = new CurlDownload(this);
    // The signal is emitted on the download thread; queueing it runs the slot on this object's
    // thread, where the list and the QPixmap may be used.
    connect(curlDownload, &CurlDownload::sgnFinished, this, &DevicesListCtrl::slotCurlDownloadFinished,
            Qt::QueuedConnection);
}

DevicesListCtrl::~DevicesListCtrl()
{
    delete curlDownload;  // ends the thread before the list goes
    curlDownload = nullptr;
    qDeleteAll(devicesList);
}

DeviceChannelInfo* DevicesListCtrl::getDeviceInfo(int index) const
{
    return index >= 0 && index < devicesList.size() ? devicesList.at(index) : nullptr;
}

// The list owns its records, so pointers from getDeviceInfo are dangling after this.
void DevicesListCtrl::clearDevicesList()
{
    qDeleteAll(devicesList);
    devicesList.clear();
}

void DevicesListCtrl::setPicEnabled(bool enabled)
{
    picEnabled = enabled;
    if (!enabled) {
        // Forgets the running download, so its late answer is ignored even if pictures are
        // switched on again before it arrives.
        waitingFor_ = 0;
    }
}

QString DevicesListCtrl::getDecryptKey(const QString& deviceId) const
{
    for (const DeviceChannelInfo* d : devicesList) {
        if (d && d->deviceId == deviceId) {
            return d->decryptKey;
        }
    }
    return QString();
}

void DevicesListCtrl::slotGetChannelPic(int deviceIndex)
{
    const DeviceChannelInfo* d = getDeviceInfo(deviceIndex);
    if (!d) {
        return;
    }
    currentIndex = deviceIndex;
    // The device id stays empty because the slot ignores it and finds the record through
    // currentIndex.
    waitingFor_ = curlDownload->startDownload(d->channelPicUrl, QString());
}

void DevicesListCtrl::slotCurlDownloadFinished(QByteArray data, QString /*deviceId*/, quint64 sequence)
{
    if (!picEnabled || sequence == 0 || sequence != waitingFor_) {
        return;  // switched off, or a download of an older list
    }
    // Cleared before the signal below, so a receiver that asks for the next picture at once keeps
    // its new sequence.
    waitingFor_ = 0;
    QPixmap pixmap;
    const DeviceChannelInfo* d = getDeviceInfo(currentIndex);
    if (d && !data.isEmpty()) {
        const QImage image = coverImage(data, d->mode == 4, d->decryptKey.toLatin1(),
                                        OpenApiCtrl::getInstance()->getToken().toLatin1(), d->deviceId.toLatin1(),
                                        &pngBuffer);
        if (!image.isNull()) {
            pixmap = QPixmap::fromImage(image);
        }
    }
    // Also sent with a null pixmap when the download or the decoding failed, so the receiver
    // learns that this index is done.
    emit sgnGetChannelPicFinished(currentIndex, pixmap);
}
