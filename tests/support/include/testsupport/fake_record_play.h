// A record play controller whose kit play object is replaced: it writes
// down each call with its arguments and answers with the result a test set.
#pragma once

#include <string>
#include <vector>

#include "demo_ctrl/record_play_ctrl.h"

// The overridden kit hooks append one text entry per call to a shared list and return a preset
// number, so a test can drive the inherited controller and then compare the entries in call order.
// The list is never emptied here, so entries add up over the object's life.
class FakeKitRecordPlay : public RecordPlayCtrl {
public:
    // Arguments are joined by single spaces, so an empty one leaves two spaces in a row.
    std::vector<std::string> calls;
    int answer = 0;
    // Kept apart from answer so that a resume can end differently from the pause before it.
    int resumeAnswer = 0;

protected:
    int kitPlayCloud(const QByteArray& token, const QByteArray& deviceId, int channel, const QByteArray& key,
                     const QByteArray& recordId, int offset, int recordType, int timeout) override
    {
        calls.push_back("playCloud " + token.toStdString() + " " + deviceId.toStdString() + " " +
                        std::to_string(channel) + " " + key.toStdString() + " " + recordId.toStdString() + " " +
                        std::to_string(offset) + " " + std::to_string(recordType) + " " + std::to_string(timeout));
        return answer;
    }
    int kitPlayDeviceRecord(const QByteArray& token, const QByteArray& deviceId, const QByteArray& key, int channel,
                            const QByteArray& fileName, int beginTime, int endTime, int offset, bool flag) override
    {
        // Key comes before channel here, the reverse of the playCloud entry.
        calls.push_back("playDeviceRecord " + token.toStdString() + " " + deviceId.toStdString() + " " +
                        key.toStdString() + " " + std::to_string(channel) + " " + fileName.toStdString() + " " +
                        std::to_string(beginTime) + " " + std::to_string(endTime) + " " + std::to_string(offset) +
                        (flag ? " true" : " false"));
        return answer;
    }
    int kitStop(bool device) override
    {
        // The flag shows only in the name: true gives "stopDeviceRecord".
        calls.push_back(device ? "stopDeviceRecord" : "stopCloud");
        return answer;
    }
    int kitSeek(int offset) override
    {
        calls.push_back("seek " + std::to_string(offset));
        return answer;
    }
    int kitPause() override
    {
        calls.push_back("pause");
        return answer;
    }
    int kitResume() override
    {
        calls.push_back("resume");
        return resumeAnswer;
    }
};
