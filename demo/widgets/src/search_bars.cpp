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

const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kFieldStyle[] =
    "border: 0px;background: transparent;selection-background-color: white;color:#a8a9a9;Microsoft YaHei;"
    "font-size: 14px;";

void setImageBackground(QWidget* w, const char* file)
{
    QPalette pal = w->palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(QLatin1String(file))));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// The strip both bars share; the field and the button are returned.
void buildStrip(QWidget* bar, const QString& placeholder, bool readOnly, QLineEdit** edit, QWidget** holder,
                IconTextBtn** query)
{
    bar->resize(348, 34);
    bar->setLayoutDirection(Qt::LeftToRight);
    setImageBackground(bar, "Skin/alarm-message_search_bg_n.png");
    *edit = new QLineEdit(bar);
    (*edit)->installEventFilter(bar);
    (*edit)->setGeometry(30, 0, 238, 34);
    (*edit)->setPlaceholderText(placeholder);
    (*edit)->setAlignment(Qt::AlignHCenter);
    (*edit)->setStyleSheet(QLatin1String(kFieldStyle));
    (*edit)->setReadOnly(readOnly);
    *holder = new QWidget(bar);
    setImageBackground(*holder, "Skin/alarm-message_add_bg_n.png");
    *query = new IconTextBtn(*holder);
    (*query)->setParams(QStringLiteral("Skin/vedio_icon_search"), QObject::tr("Query"), 11, QColor(176, 175, 175),
                        QStringLiteral("Microsoft YaHei"));
    (*holder)->move(266, 3);
    (*holder)->setFixedWidth(78);
}

// Mouse release in the field asks for the picker, focus-out reports it; the
// event always goes on.
template <class Bar>
void filterField(Bar* bar, QObject* watched, QEvent* event, QLineEdit* edit)
{
    if (watched != edit) {
        return;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        emit bar->sgnFocusIn();
    } else if (event->type() == QEvent::FocusOut) {
        emit bar->sgnFocusOut();
    }
}

}  // namespace

// ---- SearchBar ----

SearchBar::SearchBar(QWidget* parent) : QWidget(parent) {}

int SearchBar::init()
{
    buildStrip(this, tr("--Please Choose--"), true, &edit_, &holder_, &query_);
    connect(query_, &IconTextBtn::clicked, this, &SearchBar::slotSearch);
    return 0;
}

void SearchBar::setText(const QString& text) { edit_->setText(text); }
QString SearchBar::text() const { return edit_->text(); }
void SearchBar::slotSearch() { emit sgnSearch(edit_->text()); }

bool SearchBar::eventFilter(QObject* watched, QEvent* event)
{
    filterField(this, watched, event, edit_);
    return QWidget::eventFilter(watched, event);
}

// ---- SearchDeviceBar ----

SearchDeviceBar::SearchDeviceBar(QWidget* parent) : QWidget(parent) {}

int SearchDeviceBar::init()
{
    buildStrip(this, tr("--Please Input DeviceID--"), false, &edit_, &holder_, &query_);
    connect(query_, &IconTextBtn::clicked, this, &SearchDeviceBar::slotSearchDevice);
    return 0;
}

void SearchDeviceBar::setText(const QString& text) { edit_->setText(text); }
QString SearchDeviceBar::text() const { return edit_->text(); }

void SearchDeviceBar::slotSearchDevice()
{
    const QString id = edit_->text();
    std::printf("==SearchDeviceBar::slotSearchDevice deviceID=%s\n", id.toUtf8().constData());
    std::fflush(stdout);
    emit sgnSearchDevice(id);
    edit_->clear();
}

bool SearchDeviceBar::eventFilter(QObject* watched, QEvent* event)
{
    filterField(this, watched, event, edit_);
    return QWidget::eventFilter(watched, event);
}

// ---- Calendar ----

Calendar::Calendar(QWidget* parent) : QCalendarWidget(parent) {}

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
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
}

QString getCurrentTime() { return QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat)); }

unsigned int getCurrentTimeT() { return static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()); }

QString timeTToString(unsigned int seconds)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toString(QLatin1String(kTimeFormat));
}
