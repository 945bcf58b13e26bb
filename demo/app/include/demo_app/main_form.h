// The one window of sdkdemo: frameless, a title bar on top and the pages
// below, one visible at a time. Pages hide themselves and signal; the window
// sets the title and size and shows the next page.
#pragma once

#include <QFrame>
#include <QPoint>

class AlarmMsgsListView;
class DeviceAddView;
class DeviceSetView;
class DevicesListView;
class LoginSelectView;
class PageTitle;
class RealPlayView;
class RecordListView;
class RecordPlayView;
class UserLoginView;

// Works as the switchboard of the pages: a page's signal ends in one of the slots here, which sets
// the title, sets the size where it changes and calls the next page. The slots use the pages
// without null checks, so init must have returned 0 before one of them runs.
class MainForm : public QFrame {
    Q_OBJECT
public:
    explicit MainForm(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MainForm() override;

    // Builds the title bar and the pages and connects their signals. Returns 0, or -1 when a part
    // fails to start; by then the parts already built are deleted and the getters below give null.
    int init();

    LoginSelectView* homePage() const { return loginSelectView; }
    UserLoginView* userLoginPage() const { return userLoginView; }
    DevicesListView* devicesListPage() const { return devicesListView; }
    RealPlayView* realPlayPage() const { return realPlayView; }
    DeviceAddView* deviceAddPage() const { return deviceAddView; }
    DeviceSetView* deviceSetPage() const { return deviceSetView; }
    AlarmMsgsListView* alarmPage() const { return alarmMsgsListView; }
    RecordListView* recordListPage() const { return recordListView; }
    RecordPlayView* recordPlayPage() const { return recordPlayView; }
    PageTitle* titleBar() const { return pageTitle; }
    QWidget* content() const { return contentWidget; }
    bool isUserModel() const { return userModel; }
    bool isDragging() const { return dragging; }

signals:
    // Asks the device list page to fetch its list; emitted after that page is shown.
    void sgnGetDevicesList();
    void sgnGetCurrentAlarmMsgs();

public slots:
    void slotShowDevicesList();
    void slotShowUserLogin();
    void slotReturnToHomePage();
    void slotReturnToLogin();
    void slotCloseWin();
    void slotShowAddDevice();
    void slotShowDeviceOperate(int deviceIndex);
    void slotPlay(int deviceIndex);
    void slotShowLocalRecordList(int deviceIndex);
    void slotShowCloudRecordList(int deviceIndex);
    void slotShowAlarmMsgsListView(int deviceIndex);
    // With refreshDevicesList false the list is shown as it was, without a new fetch.
    void slotReturnToDevicesList(bool refreshDevicesList);
    void slotPlayCloudRecord(int index);
    void slotPlayDeviceRecord(int index);
    // recordType 0 reopens the device's own records, any other value the cloud records.
    void slotBackToRecordList(int recordType);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void releasePages();
    void setWindowSize(int width, int height, bool adjust);
    void centre();

    LoginSelectView* loginSelectView = nullptr;
    UserLoginView* userLoginView = nullptr;
    DevicesListView* devicesListView = nullptr;
    DeviceAddView* deviceAddView = nullptr;
    DeviceSetView* deviceSetView = nullptr;
    AlarmMsgsListView* alarmMsgsListView = nullptr;
    RealPlayView* realPlayView = nullptr;
    RecordListView* recordListView = nullptr;
    RecordPlayView* recordPlayView = nullptr;
    // True from the opening of the user login page until the return to the home page; it decides
    // where slotReturnToLogin leads.
    bool userModel = false;
    PageTitle* pageTitle = nullptr;
    QWidget* contentWidget = nullptr;
    // The last press, in window coordinates; a drag moves the window by the distance from it.
    QPoint dragPosition;
    bool dragging = false;
};
