/*
 * Takes an account and either binds it or fetches a token for it through the Open API. init builds
 * the children and must run before the view is shown or used. Both buttons lead to startRequest,
 * which disables the buttons and hands the blocking call to a TokenTask; answered then uses
 * binding_ to tell which request the result belongs to.
 */
#include "demo_view/user_login_view.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_settings/demo_settings.h"
#include "demo_view/token_task.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// The label takes the pixmap's size, and the layout below measures the label. A file that cannot
// be loaded gives a size of 0 by 0.
QLabel* picture(QWidget* parent, const char* file)
{
    auto* label = new QLabel(parent);
    const QPixmap pixmap{QString::fromLatin1(file)};
    label->setPixmap(pixmap);
    label->resize(pixmap.size());
    return label;
}

// "cert.pem" (or "cert_en.pem") of the working folder; the system store
// when that file is not there; the CA-file setting before both.
QString userCaFile()
{
    const QString file = g_isInternational ? QStringLiteral("cert_en.pem") : QStringLiteral("cert.pem");
    return DemoSettings::caFile(QFileInfo::exists(file) ? file : QString());
}

}  // namespace

UserLoginView::UserLoginView(QWidget* parent) : QWidget(parent) {}

UserLoginView::~UserLoginView()
{
    // Without init there is no field, and the stored account must stay as it is.
    if (phoneEdit) {
        DemoSettings::setAccount(phoneEdit->text());
    }
}

int UserLoginView::init()
{
    setGeometry(0, 0, 646, 376);
    fillBackground(this, QColor(32, 34, 36));

    backButton = backTo(this, tr("Back to Home Page"));
    connect(backButton, &IconTextBtn::clicked, this, &UserLoginView::slotReturnToHomePage);

    inputFrame = picture(this, "Skin/home_input_n.png");
    // Centres the frame in the 646 by 376 view: a 400 by 40 frame lands at (123, 168).
    inputFrame->move((646 - inputFrame->width()) / 2, (376 - inputFrame->height()) / 2);
    const int frameH = inputFrame->height();
    userIcon = picture(inputFrame, "Skin/home_icon_user_n.png");
    userIcon->move(frameH / 2, (frameH - userIcon->height()) / 2);

    phoneEdit = new QLineEdit(inputFrame);
    phoneEdit->setStyleSheet(QStringLiteral(
        "background-color:#202224;color:#a8a9a9;font:11pt;font-family:Microsoft YaHei;border:0px;"));
    phoneEdit->setPlaceholderText(tr("User Account Number"));
    // Leaves half the frame's height free at each end. In a 400 by 40 frame with a 20 pixel icon,
    // the field starts at 40 and is 340 wide, ending 20 before the edge.
    phoneEdit->setGeometry(userIcon->width() + frameH / 2, (frameH - 18) / 2,
                           inputFrame->width() - userIcon->width() - frameH, 18);
    phoneEdit->setText(DemoSettings::account());

    messageLabel = new QLabel(this);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageLabel->setWordWrap(true);
    messageLabel->setStyleSheet(QStringLiteral("color:#fe3e3e;font:9pt;font-family:Microsoft YaHei;"));
    // The label belongs to the view and the field to the frame, so the frame's position is added
    // to line up their left edges.
    messageLabel->setGeometry(inputFrame->x() + frameH / 2 + userIcon->width(), inputFrame->y() + frameH + 6,
                              inputFrame->width() - frameH - userIcon->width(), 60);
    messageLabel->hide();
    hintIcon = picture(this, "Skin/home_fault_hint.png");
    hintIcon->move(messageLabel->x() - hintIcon->width() - 8, messageLabel->y());
    hintIcon->hide();

    userBindButton = modelButton(this, tr("User Bind"));
    // The two buttons share the bottom row: 322 + 2 + 322 = 646 across, and 304 + 72 = 376 down.
    userBindButton->setGeometry(0, 304, 322, 72);
    connect(userBindButton, &BgColorBtn::clicked, this, &UserLoginView::slotUserBind);
    enterButton = modelButton(this, tr("Enter the Devices List"));
    enterButton->setGeometry(324, 304, 322, 72);
    connect(enterButton, &BgColorBtn::clicked, this, &UserLoginView::slotEnterDevicesList);

    task_ = new TokenTask(this);
    connect(task_, &TokenTask::finished, this, &UserLoginView::answered);
    openApiCtrl = OpenApiCtrl::getInstance();
    return 0;
}

void UserLoginView::showUserLoginView()
{
    messageLabel->hide();
    hintIcon->hide();
    show();
}

QString UserLoginView::getPhone() const { return phoneEdit ? phoneEdit->text() : QString(); }
bool UserLoginView::busy() const { return task_ && task_->running(); }

void UserLoginView::showMessage(const QString& text)
{
    messageLabel->setText(text);
    messageLabel->show();
    hintIcon->show();
}

// Back is disabled too, because a successful answer hides this view and opens the devices list.
void UserLoginView::setBusy(bool busy)
{
    userBindButton->setEnabled(!busy);
    enterButton->setEnabled(!busy);
    backButton->setEnabled(!busy);
}

void UserLoginView::slotReturnToHomePage()
{
    // Checked here as well, since the slot can be called without the button.
    if (busy()) {
        return;
    }
    hide();
    emit sgnReturnToHomePage();
}

void UserLoginView::slotUserBind() { startRequest(true); }

void UserLoginView::slotEnterDevicesList() { startRequest(false); }

// Returns true only when a job was started; a running job or an empty account gives false.
bool UserLoginView::startRequest(bool bind)
{
    if (busy()) {
        return false;
    }
    if (phoneEdit->text().isEmpty()) {
        showMessage(tr("Please input valid mobile phone number!"));
        return false;
    }
    messageLabel->hide();
    hintIcon->hide();

    OpenApiInitInfo init;
    init.host = host_;
    init.port = port_;
    // Looked up for each request, so a certificate file added since the last one is found.
    init.caFile = userCaFile();
    openApiCtrl->initOpenApi(&init);

    LoginInfo login;
    login.host = host_;
    login.port = port_;
    login.appId = appId_;
    login.appSecret = appSecret_;
    login.account = phoneEdit->text();
    login.caFile = init.caFile;
    // Set before the job starts because answered reads it; the busy check above keeps it unchanged
    // until then.
    binding_ = bind;
    setBusy(true);
    // The job runs on a pool thread and may outlive this view, so it captures the controller
    // pointer and copies, not this.
    OpenApiCtrl* ctrl = openApiCtrl;
    task_->start([ctrl, login, bind] {
        TokenResult r;
        r.rc = bind ? ctrl->userBind(&login, &r.errCode, &r.errMsg, &r.httpStatus)
                    : ctrl->getUserToken(&login, &r.errCode, &r.errMsg, &r.httpStatus);
        return r;
    });
    return true;
}

void UserLoginView::answered(const TokenResult& result)
{
    setBusy(false);
    if (binding_) {
        // For a bind, TK1001 gets the same message as success: the account is bound and the user
        // can go on.
        if (result.rc == 0 || result.errCode == QLatin1String("TK1001")) {
            showMessage(tr("The mobile phone number has been bound to your application, please click \"Enter the "
                           "Devices List\"!"));
        } else {
            showMessage(failureText(result, host_, port_));
        }
        return;
    }
    if (result.rc == 0) {
        hide();
        emit sgnShowDevicesList();
        return;
    }
    // TK1004 sends the user to the other button instead of showing the general failure text.
    if (result.errCode == QLatin1String("TK1004")) {
        showMessage(tr("The mobile phone number hasn't been bound to your application, please click \"User Bind\"!"));
    } else {
        showMessage(failureText(result, host_, port_));
    }
}
