/*
 * Fixed-size dialogs without a system frame, which draw their own title bar and can be dragged by
 * it. The base class builds the parts in order: buildFrame makes titleBar_ and body_, then
 * makeLineEdit and buildButtons place children in that body. Each init follows this order and
 * connects the buttons, so it has to run before the dialog is shown. The edit boxes are hidden and
 * reused and hand over their text by signal, while the message box blocks in confirm and returns 1
 * or 0.
 */
#include "demo_widgets/dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>

#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"

namespace {
constexpr int kTitleHeight = 30;
const char kTitleStyle[] = "color:#ffffff;font:10pt;font-family:Microsoft YaHei;";
const char kLabelStyle[] = "color:#ffffff;font:11pt;font-family:Microsoft YaHei;";
const char kEditStyle[] =
    "background-color:#424446;color:#a8a9a9;font:11pt;font-family:Microsoft YaHei;border:0px;";
}  // namespace

// ---- the shared frame ----

FramelessDialog::FramelessDialog(QWidget* parent) : QDialog(parent) {}

// Does nothing until buildFrame has made the label. The width follows the text, while the height
// is put back to that of the bar so that the text stays vertically centred.
void FramelessDialog::setTitle(const QString& title)
{
    if (titleLabel_) {
        titleLabel_->setText(title);
        titleLabel_->adjustSize();
        titleLabel_->setFixedHeight(kTitleHeight);
    }
}

// The size given is that of the whole dialog. The body gets what the title bar leaves: 250 by 120
// gives a body of 250 by 90, starting at y 30.
void FramelessDialog::buildFrame(int width, int height, const QString& title)
{
    setFixedSize(width, height);
    // Changing window flags hides a visible widget, so this belongs before the first show.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    titleBar_ = new QWidget(this);
    titleBar_->setGeometry(0, 0, width, kTitleHeight);
    titleBar_->setAttribute(Qt::WA_StyledBackground);
    titleBar_->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));

    titleLabel_ = new QLabel(titleBar_);
    titleLabel_->setStyleSheet(QLatin1String(kTitleStyle));
    titleLabel_->move(0, 0);
    setTitle(title);

    close_ = new IconBtn(titleBar_, QStringLiteral("Skin/conmmon_icon_close"), 7);
    // IconBtn takes the size of its picture in its constructor, so its width is already known
    // here.
    close_->move(titleBar_->width() - close_->width(), 0);

    body_ = new QWidget(this);
    body_->setGeometry(0, kTitleHeight, width, height - kTitleHeight);
    body_->setAttribute(Qt::WA_StyledBackground);
    body_->setStyleSheet(QStringLiteral("background-color:#323436;"));
}

// Needs body_, and y is counted from the top of the body. In a 250 wide body each button is 125
// wide, so the two fill the row side by side.
void FramelessDialog::buildButtons(int y)
{
    const int half = body_->width() / 2;
    ok_ = new BgColorBtn(body_);
    cancel_ = new BgColorBtn(body_);
    for (BgColorBtn* b : {ok_, cancel_}) {
        b->setColors(QColor(50, 52, 54), QColor(66, 68, 70), QColor(255, 255, 255), 10);
        b->resize(half, 30);
    }
    ok_->setText(tr("OK"));
    cancel_->setText(tr("Cancel"));
    ok_->move(0, y);
    cancel_->move(half, y);
}

// Each field made here masks its input. The coordinates are those of the body, so buildFrame must
// have run.
QLineEdit* FramelessDialog::makeLineEdit(int x, int y, int width)
{
    auto* edit = new QLineEdit(body_);
    edit->setGeometry(x, y, width, 20);
    edit->setStyleSheet(QLatin1String(kEditStyle));
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

void FramelessDialog::mousePressEvent(QMouseEvent* event)
{
    dragStart_ = event->position().toPoint();
    // The title label ignores mouse presses, so they arrive here in dialog coordinates. An enabled
    // IconBtn accepts its own press, which keeps the close icon from starting a drag.
    if (event->button() == Qt::LeftButton && titleBar_ && titleBar_->geometry().contains(dragStart_)) {
        dragging_ = true;
    }
    QDialog::mousePressEvent(event);
}

void FramelessDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        const QPoint p = event->position().toPoint();
        // Positions are relative to the dialog, so dragStart_ needs no update. Pressed at (40,10)
        // and moved to (45,12), the dialog shifts by (5,2), which puts the cursor back at (40,10)
        // inside it.
        move(x() + p.x() - dragStart_.x(), y() + p.y() - dragStart_.y());
    }
    QDialog::mouseMoveEvent(event);
}

void FramelessDialog::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

// ---- MyEditBox ----

MyEditBox::MyEditBox(QWidget* parent) : FramelessDialog(parent) {}

int MyEditBox::init(const QString& title)
{
    setModal(true);
    buildFrame(250, 120, title);
    connect(close_, &IconBtn::clicked, this, &MyEditBox::slotClose);
    edit_ = makeLineEdit(10, 20, body_->width() - 20);
    buildButtons(body_->height() - 30);
    connect(ok_, &QPushButton::clicked, this, &MyEditBox::slotOK);
    connect(cancel_, &QPushButton::clicked, this, &MyEditBox::slotCancel);
    return 0;
}

// The same dialog is shown again and again, so the previous entry is cleared first. show() returns
// at once; the answer comes later through sgnOK.
void MyEditBox::showBox()
{
    edit_->clear();
    show();
}

// Closing and cancelling emit nothing, so the caller only hears of an OK.
void MyEditBox::slotClose() { hide(); }
void MyEditBox::slotCancel() { hide(); }

void MyEditBox::slotOK()
{
    // Hidden before the signal, so that a slot which opens another window does not find this one
    // in front. Hiding leaves the text readable.
    hide();
    emit sgnOK(edit_->text());
}

// ---- MyEditBox2 ----

MyEditBox2::MyEditBox2(QWidget* parent) : FramelessDialog(parent) {}

// The body is 130 high here: rows at 20 and 60, buttons at 100.
int MyEditBox2::init(const QString& title, const QString& label1, const QString& label2)
{
    setModal(true);
    buildFrame(250, 160, title);
    connect(close_, &IconBtn::clicked, this, &MyEditBox2::slotClose);
    label1_ = new QLabel(label1, body_);
    label2_ = new QLabel(label2, body_);
    int y = 20;
    for (QLabel* l : {label1_, label2_}) {
        l->setStyleSheet(QLatin1String(kLabelStyle));
        l->adjustSize();
        l->setFixedHeight(20);
        l->move(10, y);
        y += 40;
    }
    // Both fields start after the wider label. With a widest label of 60 they begin at x 70 and
    // are 170 wide, which leaves 10 free at the right edge of 250.
    const int longest = qMax(label1_->width(), label2_->width());
    edit1_ = makeLineEdit(longest + 10, 20, body_->width() - (longest + 20));
    edit2_ = makeLineEdit(longest + 10, 60, body_->width() - (longest + 20));
    buildButtons(body_->height() - 30);
    connect(ok_, &QPushButton::clicked, this, &MyEditBox2::slotOK);
    connect(cancel_, &QPushButton::clicked, this, &MyEditBox2::slotCancel);
    return 0;
}

void MyEditBox2::showBox()
{
    edit1_->clear();
    edit2_->clear();
    show();
}

void MyEditBox2::slotClose() { hide(); }
void MyEditBox2::slotCancel() { hide(); }

void MyEditBox2::slotOK()
{
    hide();
    emit sgnOK(edit1_->text(), edit2_->text());
}

// ---- MyMessageBox ----

MyMessageBox::MyMessageBox(QWidget* parent) : FramelessDialog(parent) {}

int MyMessageBox::init(const QString& title, const QString& message)
{
    setAttribute(Qt::WA_DeleteOnClose);
    buildFrame(250, 120, title);
    connect(close_, &IconBtn::clicked, this, &MyMessageBox::slotClose);
    message_ = new QLabel(message, body_);
    message_->setGeometry(0, 0, width(), 60);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setStyleSheet(QLatin1String(kTitleStyle));
    buildButtons(60);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    return 0;
}

// QDialog treats a close as a rejection, so confirm returns 0 for it.
void MyMessageBox::slotClose() { close(); }

int MyMessageBox::confirm(QWidget* parent, const QString& title, const QString& message)
{
    QPointer<MyMessageBox> box = new MyMessageBox(parent);
    if (box->init(title, message) != 0) {
        delete box;
        return 0;
    }
    // exec() deletes the dialog itself when its loop ends, because init set WA_DeleteOnClose; a
    // delete here would be a second one. The result code is taken before that.
    return box->exec() == QDialog::Accepted ? 1 : 0;
}
