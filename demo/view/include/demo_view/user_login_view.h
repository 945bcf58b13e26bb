// The user model's page: a user's phone number or account on top of the home
// page's identity; binds it to the application or signs it in.
#pragma once

#include <QString>
#include <QWidget>

class BgColorBtn;
class IconTextBtn;
class OpenApiCtrl;
class QLabel;
class QLineEdit;
class TokenTask;
struct LoginInfo;
struct TokenResult;

class UserLoginView : public QWidget {
    Q_OBJECT
public:
    explicit UserLoginView(QWidget* parent);
    ~UserLoginView() override;

    int init();
    void showUserLoginView();
    // The four setters only store a copy, so a later edit on the home page reaches this page only
    // when they are called again.
    void setHost(const QString& host) { host_ = host; }
    void setPort(int port) { port_ = port; }
    void setAppId(const QString& appId) { appId_ = appId; }
    void setAppSecret(const QString& appSecret) { appSecret_ = appSecret; }
    QString getPhone() const;

    QLineEdit* phoneField() const { return phoneEdit; }
    QLabel* message() const { return messageLabel; }
    QLabel* hint() const { return hintIcon; }
    BgColorBtn* bindButton() const { return userBindButton; }
    BgColorBtn* enter() const { return enterButton; }
    IconTextBtn* back() const { return backButton; }
    bool busy() const;

signals:
    void sgnShowDevicesList();
    void sgnReturnToHomePage();

public slots:
    void slotReturnToHomePage();
    void slotUserBind();
    void slotEnterDevicesList();

private:
    // The job runs off the GUI thread, so it has to capture copies of the identity and the phone
    // text, not this page or its widgets.
    bool startRequest(bool bind);
    // The result does not say which kind of request it answers; binding_ holds that.
    void answered(const TokenResult& result);
    void showMessage(const QString& text);
    void setBusy(bool busy);

    IconTextBtn* backButton = nullptr;
    QLabel* inputFrame = nullptr;
    QLabel* userIcon = nullptr;
    QLineEdit* phoneEdit = nullptr;
    QLabel* messageLabel = nullptr;
    QLabel* hintIcon = nullptr;
    BgColorBtn* userBindButton = nullptr;
    BgColorBtn* enterButton = nullptr;
    QString host_;
    // Stays -1, which is no valid port, until setPort is called.
    int port_ = -1;
    QString appId_;
    QString appSecret_;  // memory only
    OpenApiCtrl* openApiCtrl = nullptr;
    // Runs one job at a time: its start() returns false and starts nothing while a job runs.
    TokenTask* task_ = nullptr;
    // One flag is enough because task_ never runs two requests at once; changing it mid-request
    // would make the answer count as the wrong kind.
    bool binding_ = false;  // the running request is a binding
};
