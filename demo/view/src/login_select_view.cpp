/*
 * Shows the start page, where host, port, app ID and app secret are entered and a way of logging
 * in is chosen. loadSettings() fills the fields when the page is built and release() saves them,
 * the secret into the secret store and the rest into a file. The administrator button asks for an
 * access token through a TokenTask, whose answer arrives in adminAnswered() and leads to the
 * devices list or to a message. The user button, left out when g_isInternational is set, checks
 * the fields and hands over to another page. Message and mode buttons share the lower part of the
 * page, so they take turns being visible.
 */
#include "demo_view/login_select_view.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_settings/demo_settings.h"
#include "demo_settings/login_file.h"
#include "page_look.h"
#include "demo_view/secret_store.h"
#include "demo_view/token_task.h"
#include "demo_widgets/text_buttons.h"

namespace {

const char kLoginFile[] = "LoginInfo.cfg";
const char kCaptionStyle[] = "color:#ffffff;font:12pt;font-family:Microsoft YaHei;";
const char kEditStyle[] = "background-color:#202224;color:#a8a9a9;font:12pt;border:0px;font-family:Microsoft YaHei;";
const char kPromptStyle[] = "color:#fe3e3e;font:11pt;font-family:Microsoft YaHei;";

// A caption at (x, y), 24 high and as wide as its text, and its field to the
// right of it, together `width` wide.
QLineEdit* captionedField(QWidget* page, QLabel** caption, const char* text, int x, int y, int width)
{
    *caption = new QLabel(page);
    (*caption)->setStyleSheet(QLatin1String(kCaptionStyle));
    (*caption)->setText(QLatin1String(text));
    (*caption)->setFixedHeight(24);
    (*caption)->adjustSize();
    (*caption)->move(x, y);
    auto* edit = new QLineEdit(page);
    edit->setStyleSheet(QLatin1String(kEditStyle));
    // Caption and field add up to the given width: a caption 50 wide at x 0 with a width of 323
    // puts the field at 50 and makes it 273 wide.
    edit->setGeometry(x + (*caption)->width(), y, width - (*caption)->width(), 24);
    return edit;
}

}  // namespace

LoginSelectView::LoginSelectView(QWidget* parent) : QWidget(parent) {}

// Destroying the page saves the fields, whether or not a login took place.
LoginSelectView::~LoginSelectView() { release(); }

int LoginSelectView::init()
{
    setGeometry(0, 0, 646, 376);
    fillBackground(this, QColor(32, 34, 36));

    logoLabel = new QLabel(this);
    const QPixmap logo(g_isInternational ? QStringLiteral("Skin/home_logo_en.png") : QStringLiteral("Skin/home_logo.png"));
    logoLabel->setPixmap(logo);
    logoLabel->resize(logo.size());
    logoLabel->move((646 - logo.width()) / 2, 54);

    // Host and port share a row, 323 + 323 = 646. The two fields below are centred, since 138 +
    // 370 + 138 = 646.
    hostEdit = captionedField(this, &hostLabel, "HOST:", 0, 149, 323);
    portEdit = captionedField(this, &portLabel, "PORT:", 323, 149, 323);
    appIdEdit = captionedField(this, &appIdLabel, "APP ID:", 138, 184, 370);
    appSecretEdit = captionedField(this, &appSecretLabel, "APP SECRET:", 138, 224, 370);
    appSecretEdit->setEchoMode(QLineEdit::Password);
    // Has to follow the four fields, because it writes into them.
    loadSettings();

    promptLabel = new QLabel(this);
    promptLabel->setStyleSheet(QLatin1String(kPromptStyle));
    promptLabel->setText(tr("Prompt: "));
    promptLabel->adjustSize();
    promptLabel->move(24, 298);
    promptLabel->hide();
    messageLabel = new QLabel(this);
    messageLabel->setStyleSheet(QLatin1String(kPromptStyle));
    const int messageX = promptLabel->x() + promptLabel->width();
    // The right edge at 622 leaves 24 pixels to the page's edge, the same margin as on the left.
    messageLabel->setGeometry(messageX, 298, 622 - messageX, 60);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageLabel->setWordWrap(true);
    messageLabel->hide();

    buttonBar = new QWidget(this);
    // Overlaps the message from y 304 on, so showPrompt() hides the mode buttons while a message
    // is up.
    buttonBar->setGeometry(0, 304, 646, 72);
    buttonLayout = new QHBoxLayout(buttonBar);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(2);
    adminButton = modelButton(buttonBar, tr("Click to Enter Administrator Model"));
    buttonLayout->addWidget(adminButton);
    connect(adminButton, &BgColorBtn::clicked, this, &LoginSelectView::slotAdminModel);
    // userButton is created in this branch alone, so the other methods test it before use.
    if (!g_isInternational) {
        userButton = modelButton(buttonBar, tr("Click to Enter User Model"));
        buttonLayout->addWidget(userButton);
        connect(userButton, &BgColorBtn::clicked, this, &LoginSelectView::slotUserModel);
    }
    backButton = backTo(this, tr("Back"));
    backButton->hide();
    connect(backButton, &IconTextBtn::clicked, this, &LoginSelectView::slotResume);

    task_ = new TokenTask(this);
    connect(task_, &TokenTask::finished, this, &LoginSelectView::adminAnswered);
    return 0;
}

// The four fields from "LoginInfo.cfg", the secret from the store. An older
// file's secret moves into the store and out of the file.
void LoginSelectView::loadSettings()
{
    QFile file{QString::fromLatin1(kLoginFile)};
    // Without a readable file the default host and port 443 are filled in and the app ID is not
    // set.
    if (!file.open(QIODevice::ReadOnly)) {
        hostEdit->setText(DemoSettings::defaultHost(g_isInternational));
        portEdit->setText(QStringLiteral("443"));
        QString secret;
        SecretStore::current()->read(secretKey(QString()), &secret);
        appSecretEdit->setText(secret);
        return;
    }
    // Reads at most 64 KB, whatever the size of the file.
    const LoginFileContent c = parseLoginFile(file.read(64 * 1024));
    file.close();
    hostEdit->setText(c.host);
    portEdit->setText(c.hasPort ? QString::number(c.port) : QStringLiteral("443"));
    appIdEdit->setText(c.appId);
    if (c.secretInFile) {
        appSecretEdit->setText(c.appSecret);
        // The store comes first, and the file is rewritten without the secret only after the store
        // has accepted it; the other way round, a refusal would lose the secret.
        if (SecretStore::current()->write(secretKey(c.appId), c.appSecret)) {
            QFile rewrite{QString::fromLatin1(kLoginFile)};
            if (rewrite.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                rewrite.write(formatLoginFile(c.host, c.port, c.appId));
            }
        } else {
            // Remembered so that release() can write it back into the file it came from.
            clearSecretOfFile_ = c.appSecret;
        }
        return;
    }
    QString secret;
    SecretStore::current()->read(secretKey(c.appId), &secret);
    appSecretEdit->setText(secret);
}

// Saves the fields (the secret into the store) and drops the children.
void LoginSelectView::release()
{
    // Skipped when the fields do not exist, as on a second call after they were dropped; otherwise
    // empty values would replace the saved ones. Saving has to come before the deletion below,
    // because it reads the fields.
    if (hostEdit && portEdit && appIdEdit && appSecretEdit) {
        const QString secret = appSecretEdit->text();
        const bool stored = SecretStore::current()->write(secretKey(appIdEdit->text()), secret);
        // Without a store a secret never goes into the file; an older file's
        // own clear secret stays where it was rather than being lost.
        const QString fourth = !stored && !clearSecretOfFile_.isEmpty() && secret == clearSecretOfFile_
                                   ? clearSecretOfFile_
                                   : QString();
        QFile file{QString::fromLatin1(kLoginFile)};
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(formatLoginFile(hostEdit->text(), getPort(), appIdEdit->text(), fourth));
        }
    }
    for (QObject* child : children()) {
        if (child != task_) {
            delete child;
        }
    }
    logoLabel = hostLabel = portLabel = appIdLabel = appSecretLabel = promptLabel = messageLabel = nullptr;
    hostEdit = portEdit = appIdEdit = appSecretEdit = nullptr;
    buttonBar = nullptr;
    buttonLayout = nullptr;
    adminButton = userButton = nullptr;
    backButton = nullptr;
}

// These getters answer with an empty text or 0 when the fields do not exist.
QString LoginSelectView::getHost() const { return hostEdit ? hostEdit->text() : QString(); }
int LoginSelectView::getPort() const { return portEdit ? portNumber(portEdit->text()) : 0; }
QString LoginSelectView::getAppId() const { return appIdEdit ? appIdEdit->text() : QString(); }
QString LoginSelectView::getAppSecret() const { return appSecretEdit ? appSecretEdit->text() : QString(); }
bool LoginSelectView::busy() const { return task_ && task_->running(); }

// Returns true when app ID and secret are both filled in. Otherwise it shows the prompt and puts
// the cursor into the empty field, the app ID first if both are empty. Host and port are not
// looked at.
bool LoginSelectView::checkIdentity()
{
    QLineEdit* empty = appIdEdit->text().isEmpty() ? appIdEdit : appSecretEdit->text().isEmpty() ? appSecretEdit : nullptr;
    if (!empty) {
        return true;
    }
    showPrompt(tr("The appId or appSecret isn't configured correctly, please login open platform website, create "
                  "application and you will get the appId and appSecret."));
    empty->setFocus();
    return false;
}

// Swaps the mode buttons for the message and a Back button, through which slotResume() restores
// them.
void LoginSelectView::showPrompt(const QString& text)
{
    messageLabel->setText(text);
    promptLabel->show();
    messageLabel->show();
    backButton->show();
    adminButton->hide();
    if (userButton) {
        userButton->hide();
    }
}

void LoginSelectView::slotResume()
{
    promptLabel->hide();
    messageLabel->hide();
    backButton->hide();
    adminButton->show();
    if (userButton) {
        userButton->show();
    }
}

// Disables the mode buttons alone; the fields can still be edited while a request is out.
void LoginSelectView::setBusy(bool busy)
{
    adminButton->setEnabled(!busy);
    if (userButton) {
        userButton->setEnabled(!busy);
    }
}

void LoginSelectView::slotAdminModel()
{
    // checkIdentity() is reached only when no request is out, so a second click cannot put a
    // prompt over a running login.
    if (busy() || !checkIdentity()) {
        return;
    }
    OpenApiInitInfo init;
    init.host = getHost();
    init.port = getPort();
    init.caFile = DemoSettings::caFile(QString());
    // Set up before the token request, which goes through the same OpenApiCtrl instance.
    OpenApiCtrl::getInstance()->initOpenApi(&init);

    LoginInfo login;
    login.host = getHost();
    login.port = getPort();
    login.appId = getAppId();
    login.appSecret = getAppSecret();
    login.caFile = init.caFile;
    setBusy(true);
    // The job holds its own copy of login and reads no widget, so edits made while the request is
    // out do not reach it.
    task_->start([login] {
        TokenResult r;
        r.rc = OpenApiCtrl::getInstance()->getAccessToken(&login, &r.errCode, &r.errMsg, &r.httpStatus);
        return r;
    });
}

void LoginSelectView::adminAnswered(const TokenResult& result)
{
    // Done for both outcomes, so the buttons work again when the page is next shown.
    setBusy(false);
    if (result.rc == 0) {
        hide();
        emit sgnShowDevicesList();
        return;
    }
    showPrompt(failureText(result, getHost(), getPort()));
}

// No token is requested here; after the same checks as for the administrator, the page hides and
// leaves the login to the receiver of the signal.
void LoginSelectView::slotUserModel()
{
    if (busy() || !checkIdentity()) {
        return;
    }
    hide();
    emit sgnShowUserLogin();
}
