// The query strips of the list pages (a read-only date field or an editable
// serial field with a "Query" button), the date picker, and the date and
// time texts ("yyyy-MM-dd hh:mm:ss", local time) of the alarm queries.
#pragma once

#include <QCalendarWidget>
#include <QString>
#include <QWidget>

class IconTextBtn;
class QLineEdit;

// The strip both search bars share: the field, the "Query" button and its
// holder. A mouse release in the field reports sgnFocusIn (the page opens
// its picker), a focus-out sgnFocusOut.
class SearchStrip : public QWidget {
    Q_OBJECT
public:
    void setText(const QString& text);
    QString text() const;
    QLineEdit* lineEdit() const { return edit_; }
    IconTextBtn* queryButton() const { return query_; }

signals:
    void sgnFocusIn();
    void sgnFocusOut();

protected:
    explicit SearchStrip(QWidget* parent);
    void build(const QString& placeholder, bool readOnly);
    bool eventFilter(QObject* watched, QEvent* event) override;

    QLineEdit* edit_ = nullptr;
    IconTextBtn* query_ = nullptr;
    QWidget* holder_ = nullptr;
};

// A read-only date field; "Query" hands its text to the page.
class SearchBar : public SearchStrip {
    Q_OBJECT
public:
    explicit SearchBar(QWidget* parent);
    int init();

signals:
    void sgnSearch(QString dateTime);

public slots:
    void slotSearch();
};

// An editable serial number field; "Query" hands it over and empties it.
class SearchDeviceBar : public SearchStrip {
    Q_OBJECT
public:
    explicit SearchDeviceBar(QWidget* parent);
    int init();

signals:
    void sgnSearchDevice(QString deviceID);

public slots:
    void slotSearchDevice();
};

class Calendar : public QCalendarWidget {
    Q_OBJECT
public:
    explicit Calendar(QWidget* parent);
    void init();

signals:
    void sgnClicked(QDate date);
};

QString getTodayBeginTime();
QString getCurrentTime();
unsigned int getCurrentTimeT();
QString timeTToString(unsigned int seconds);
