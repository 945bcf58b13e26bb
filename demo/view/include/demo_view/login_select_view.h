// The home page: the Open API endpoint and the application identity, kept
// between runs in "LoginInfo.cfg" (the secret in the secret store), and the
// two ways in: the administrator model and the user model.
#pragma once

#include <QString>
#include <QWidget>

class BgColorBtn;
class IconTextBtn;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class TokenTask;
struct TokenResult;

class LoginSelectView : public QWidget {
    Q_OBJECT
public:
    explicit LoginSelectView(QWidget* parent);
    ~LoginSelectView() override;

    int init();
    QString getHost() const;
    int getPort() const;
    QString getAppId() const;
    QString getAppSecret() const;

    // For tests and the main window.
    QLineEdit* hostField() const { return hostEdit; }
    QLineEdit* portField() const { return portEdit; }
    QLineEdit* appIdField() const { return appIdEdit; }
    QLineEdit* appSecretField() const { return appSecretEdit; }
    QLabel* prompt() const { return promptLabel; }
    QLabel* message() const { return messageLabel; }
    BgColorBtn* admin() const { return adminButton; }
    BgColorBtn* user() const { return userButton; }
    IconTextBtn* back() const { return backButton; }
    bool busy() const;

signals:
    void sgnShowDevicesList();
    void sgnShowUserLogin();

public slots:
    void slotAdminModel();
    void slotUserModel();
    void slotResume();

private:
    bool checkIdentity();
    void showPrompt(const QString& text);
    void setBusy(bool busy);
    void adminAnswered(const TokenResult& result);
    void loadSettings();
    void release();

    QLabel* logoLabel = nullptr;
    QLabel* hostLabel = nullptr;
    QLineEdit* hostEdit = nullptr;
    QLabel* portLabel = nullptr;
    QLineEdit* portEdit = nullptr;
    QLabel* appIdLabel = nullptr;
    QLineEdit* appIdEdit = nullptr;
    QLabel* appSecretLabel = nullptr;
    QLineEdit* appSecretEdit = nullptr;
    QLabel* promptLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QWidget* buttonBar = nullptr;
    QHBoxLayout* buttonLayout = nullptr;
    BgColorBtn* adminButton = nullptr;
    BgColorBtn* userButton = nullptr;
    IconTextBtn* backButton = nullptr;
    TokenTask* task_ = nullptr;
    // The secret an older file held in the clear: kept there while no store takes it.
    QString clearSecretOfFile_;
};
