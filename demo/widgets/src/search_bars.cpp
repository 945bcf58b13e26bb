/*
 * Search strips made of a background picture, a text field and a query button, together with a
 * styled calendar and a few time helpers. Each strip's init calls build, which creates the
 * children, and then connects the button to its own slot, so init must run before setText, text or
 * any search. One strip has a read-only field filled through setText; the other takes typed input
 * and empties it after each search. Clicks in the field and loss of focus are reported through an
 * event filter.
 */
#include "demo_widgets/search_bars.h"

#include <QDateTime>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QTextCharFormat>

#include <cstdio>

#include "demo_widgets/text_buttons.h"

namespace {

// Without an AM/PM mark, hh counts from 00 to 23.
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kFieldStyle[] =
    "border: 0px;background: transparent;selection-background-color: white;color:#a8a9a9;Microsoft YaHei;"
    "font-size: 14px;";

// The picture becomes the Window brush of the palette, which is painted only with autofill on.
void setImageBackground(QWidget* w, const char* file)
{
    QPalette pal = w->palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(QLatin1String(file))));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

}  // namespace

// ---- the shared strip ----

SearchStrip::SearchStrip(QWidget* parent) : QWidget(parent) {}

// Creates edit_ and query_, which the other methods use without a null test.
void SearchStrip::build(const QString& placeholder, bool readOnly)
{
    resize(348, 34);
    setLayoutDirection(Qt::LeftToRight);
    setImageBackground(this, "Skin/alarm-message_search_bg_n.png");
    edit_ = new QLineEdit(this);
    edit_->installEventFilter(this);
    edit_->setGeometry(30, 0, 238, 34);
    edit_->setPlaceholderText(placeholder);
    edit_->setAlignment(Qt::AlignHCenter);
    edit_->setStyleSheet(QLatin1String(kFieldStyle));
    edit_->setReadOnly(readOnly);
    holder_ = new QWidget(this);
    setImageBackground(holder_, "Skin/alarm-message_add_bg_n.png");
    query_ = new IconTextBtn(holder_);
    query_->setParams(QStringLiteral("Skin/vedio_icon_search"), tr("Query"), 11, QColor(176, 175, 175),
                      QStringLiteral("Microsoft YaHei"));
    // The field ends at x 268 and the holder starts at 266. The holder was created later and so
    // lies on top in the overlap; it ends at 344 of 348.
    holder_->move(266, 3);
    holder_->setFixedWidth(78);
}

void SearchStrip::setText(const QString& text) { edit_->setText(text); }
QString SearchStrip::text() const { return edit_->text(); }

bool SearchStrip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == edit_) {
        // Reported on a mouse release, not on a focus event, so reaching the field by keyboard
        // does not send sgnFocusIn, and a second click in a focused field sends it again.
        if (event->type() == QEvent::MouseButtonRelease) {
            emit sgnFocusIn();
        } else if (event->type() == QEvent::FocusOut) {
            emit sgnFocusOut();
        }
    }
    return QWidget::eventFilter(watched, event);  // never consumed
}

// ---- SearchBar ----

SearchBar::SearchBar(QWidget* parent) : SearchStrip(parent) {}

int SearchBar::init()
{
    // Must come before the connect, since query_ does not exist until build has run.
    build(tr("--Please Choose--"), true);
    connect(query_, &IconTextBtn::clicked, this, &SearchBar::slotSearch);
    return 0;
}

void SearchBar::slotSearch() { emit sgnSearch(edit_->text()); }

// ---- SearchDeviceBar ----

SearchDeviceBar::SearchDeviceBar(QWidget* parent) : SearchStrip(parent) {}

int SearchDeviceBar::init()
{
    build(tr("--Please Input DeviceID--"), false);
    connect(query_, &IconTextBtn::clicked, this, &SearchDeviceBar::slotSearchDevice);
    return 0;
}

void SearchDeviceBar::slotSearchDevice()
{
    // Copied because the field is cleared below. Clearing comes after the signal, so a slot that
    // calls text() still finds the ID.
    const QString id = edit_->text();
    std::printf("==SearchDeviceBar::slotSearchDevice deviceID=%s\n", id.toUtf8().constData());
    // Output to a pipe or file is buffered, so the line is pushed out before the slots run.
    std::fflush(stdout);
    emit sgnSearchDevice(id);
    edit_->clear();
}

// ---- Calendar ----

Calendar::Calendar(QWidget* parent) : QCalendarWidget(parent) {}

// Call once per calendar: a second call would connect the signal again and each click would be
// reported twice.
void Calendar::init()
{
    connect(this, &QCalendarWidget::clicked, this, &Calendar::sgnClicked);
    setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    setLocale(QLocale(QLocale::Chinese, QLocale::China));
    setHorizontalHeaderFormat(QCalendarWidget::SingleLetterDayNames);
    setMinimumDate(QDate(2010, 1, 1));
    QTextCharFormat header;
    header.setBackground(QColor(44, 45, 48));
    header.setFontPointSize(11);
    setHeaderTextFormat(header);
    setStyleSheet(QStringLiteral("background-color:#2C2D30;Microsoft YaHei;font-size: 14px;"));
}

// ---- date helpers ----

QString getTodayBeginTime()
{
    // Local midnight in the same layout as kTimeFormat, so the two texts can be compared:
    // "2024-05-01 00:00:00" sorts before "2024-05-01 08:30:00".
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
}

QString getCurrentTime() { return QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat)); }

// Seconds since 1970 in UTC; 32 unsigned bits last until 2106.
unsigned int getCurrentTimeT() { return static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()); }

QString timeTToString(unsigned int seconds)
{
    // Shown in local time, so 0 reads 1970-01-01 00:00:00 only where the zone had no offset from
    // UTC.
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toString(QLatin1String(kTimeFormat));
}
