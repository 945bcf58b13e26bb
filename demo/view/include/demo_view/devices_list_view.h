// The devices list page: the account's device channels as up to ten cards
// in three columns, their cover pictures fetched one after another, a search
// by serial number, the decrypt key of a channel, and the ways to the other
// pages.
//
// One list or search query runs at a time on the page's task thread. A
// refresh or search asked for while one runs waits for it; only the newest
// such request is kept, and the result of the query it replaced is dropped.
// The device list is cleared and read only while no query runs.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "demo_ctrl/demo_records.h"

class BaseScrollView;
class DeviceView;
class DevicesListCtrl;
class IconTextBtn;
class MyEditBox;
class QLabel;
class SearchDeviceBar;
class ThreadCtrl;

class DevicesListView : public QWidget {
    Q_OBJECT
public:
    explicit DevicesListView(QWidget* parent);

    int init();

    // For tests and the main window's checks.
    IconTextBtn* back() const { return backButton; }
    IconTextBtn* bindButton() const { return bindBtn; }
    SearchDeviceBar* searchBar() const { return searchDeviceBar; }
    QLabel* errorLabel() const { return errorPrompt; }
    QLabel* hintIcon() const { return hintIconLabel; }
    BaseScrollView* scrollView() const { return scrollArea; }
    MyEditBox* decryptKeyBox() const { return decryptKeyEdit; }
    const QList<DeviceView*>& cards() const { return deviceViews; }
    bool queryRunning() const { return running_ != Query::None; }
    int reloads() const { return reloads_; }
    int gridsBuilt() const { return gridsBuilt_; }

signals:
    void sgnReturnToLogin();
    void sgnShowAddDevice();
    void sgnShowDeviceOperate(int deviceIndex);
    void sgnPlay(int deviceIndex);
    void sgnShowLocalRecord(int deviceIndex);
    void sgnShowCloudRecord(int deviceIndex);
    void sgnShowAlarmMsgsListView(int deviceIndex);
    void sgnGetChannelPic(int deviceIndex);

public slots:
    void slotGetDevicesList();
    void slotReturnToLogin();
    void slotShowAddDevice();
    void slotShowDeviceOperate(int deviceIndex);
    void slotPlay(int deviceIndex);
    void slotShowLocalRecord(int deviceIndex);
    void slotShowCloudRecord(int deviceIndex);
    void slotShowAlarmMsgsListView(int deviceIndex);
    void slotHandleResult(int result);
    void slotGetChannelPicFinished(int deviceIndex, QPixmap pixmap);
    void slotShowDecryptKeyBox(int decryptKeyIndex);
    void slotDecryptKeyBoxOK(QString decryptKey);
    void slotSearchDevice(QString deviceID);
    void slotSearchResult(int result);

private:
    enum class Query { None, List, Search };
    void release();
    void deleteCards();
    void showError(const QString& text);
    void hideError();
    // Starts the query, or keeps it as the one to run next.
    void request(Query query, const QString& deviceId);
    void startQuery(Query query, const QString& deviceId);
    void buildGrid();

    QLabel* topLine = nullptr;
    QWidget* toolBar = nullptr;
    IconTextBtn* backButton = nullptr;
    IconTextBtn* bindBtn = nullptr;
    QWidget* searchArea = nullptr;
    SearchDeviceBar* searchDeviceBar = nullptr;
    QLabel* errorPrompt = nullptr;
    QLabel* hintIconLabel = nullptr;
    QLabel* splitLine1 = nullptr;
    QLabel* splitLine2 = nullptr;
    BaseScrollView* scrollArea = nullptr;
    QList<DeviceView*> deviceViews;
    DevicesListCtrl* devicesListCtrl = nullptr;
    QList<DeviceChannelInfo*>* devicesList = nullptr;
    ThreadCtrl* threadCtrl = nullptr;
    MyEditBox* decryptKeyEdit = nullptr;
    int decryptKeyIndex = -1;

    Query running_ = Query::None;
    Query next_ = Query::None;
    QString nextDeviceId_;
    int reloads_ = 0;
    int gridsBuilt_ = 0;
};
