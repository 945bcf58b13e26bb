// The record playback controller: plays one record of the record list, from
// the cloud (HLS) or from the device's own storage, with seek, pause and
// resume. Status numbers as the play controller's; the play time and a cloud
// record's wrong key have signals of their own, so that the page can move its
// slider and ask the user for the key.
//
// The record is copied when a play starts: a new query of the record list
// deletes the list's entries while this page still plays and shows them.
#pragma once

#include <QByteArray>
#include <QString>

#include "demo_ctrl/play_ctrl.h"

class RecordPlayCtrl : public PlayCtrl {
    Q_OBJECT
public:
    RecordPlayCtrl();
    ~RecordPlayCtrl() override;

    // key null: the device's stored key. 0; -1 before init; -2 no record has
    // that list index; or the kit's refusal.
    int playCloudRecord(int recordIndex, const char* key);
    int playDeviceRecord(int recordIndex);
    // Stops the play of the current record type (0 device, else cloud).
    int stopPlay();
    // offset: seconds after the record's begin.
    int seek(int offset);
    int pause();
    int resume();

    void setRecordType(int type) { recordType = type; }
    int getRecordType() const { return recordType; }
    // "yyyy-MM-dd HH:mm:ss", empty without a record.
    QString getRecordBeginTime() const;
    QString getRecordEndTime() const;
    bool hasRecord() const { return hasRecord_; }

    // A record time text read as local time: seconds since 1970 UTC, or -1
    // when it does not match "yyyy-MM-dd HH:mm:ss" (or lies outside an int).
    static long long localSeconds(const QString& text);

    // On the kit's threads.
    void onPlayCloudRecordResult(int index, int code, int resultSource) override;
    void onPlayFinished(int index) override;
    void onPlayerTime(int index, long time) override;

signals:
    // The play position, seconds since 1970-01-01 00:00 UTC.
    void sgnPlayerTime(long time);
    // A cloud record's key error: 11 or 14.
    void sgnPlayerError(int status);

protected:
    // The kit's play object; tests replace these to see the arguments.
    virtual int kitPlayCloud(const QByteArray& token, const QByteArray& deviceId, int channel, const QByteArray& key,
                             const QByteArray& recordId, int offset, int recordType, int timeout);
    virtual int kitPlayDeviceRecord(const QByteArray& token, const QByteArray& deviceId, const QByteArray& key,
                                    int channel, const QByteArray& fileName, int beginTime, int endTime, int offset,
                                    bool flag);
    virtual int kitStop(bool device);
    virtual int kitSeek(int offset);
    virtual int kitPause();
    virtual int kitResume();

private:
    int beginPlay(const char* fn, int playType, int recordIndex);
    bool takeRecord(int recordIndex);
    void reportStart(const char* fn, const char* line, int r);

    int recordType = 0;
    bool hasRecord_ = false;
    RecordInfo recordCopy_;
};
