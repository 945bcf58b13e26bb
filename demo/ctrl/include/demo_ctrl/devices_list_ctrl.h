// The process-wide owner of the device channel list that the devices list
// page shows and later pages look up by index, and the cover pictures of its
// channels: downloaded one at a time, decrypted when encrypted, converted
// from JPEG and reported as a pixmap (null when anything failed).
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <vector>

#include "demo_ctrl/demo_records.h"

class CurlDownload;

class DevicesListCtrl : public QObject {
    Q_OBJECT
public:
    static DevicesListCtrl* getInstance();

    // The list a task thread fills; the owner reads or clears it only while
    // no task runs.
    QList<DeviceChannelInfo*>* getDevicesList() { return &devicesList; }
    // Null for an index outside the list.
    DeviceChannelInfo* getDeviceInfo(int index) const;
    void clearDevicesList();
    // Off: results of downloads already started are dropped, also when
    // delivery is switched on again before they arrive.
    void setPicEnabled(bool enabled);
    // The key of the first record of that device; empty when there is none.
    QString getDecryptKey(const QString& deviceId) const;

    CurlDownload* downloader() const { return curlDownload; }

signals:
    void sgnGetChannelPicFinished(int deviceIndex, QPixmap pixmap);

public slots:
    void slotGetChannelPic(int deviceIndex);
    void slotCurlDownloadFinished(QByteArray data, QString deviceId, quint64 sequence);

private:
    DevicesListCtrl();
    ~DevicesListCtrl() override;

    QList<DeviceChannelInfo*> devicesList;
    CurlDownload* curlDownload = nullptr;
    int currentIndex = 0;
    bool picEnabled = false;
    quint64 waitingFor_ = 0;  // the download whose result is wanted; 0: none
    std::vector<char> pngBuffer;
};
