// The query strips of the list pages (a read-only date field or an editable
// serial field with a "Query" button), the date picker, and the date and
// time texts ("yyyy-MM-dd hh:mm:ss", local time) of the alarm queries.
#pragma once

#include <QCalendarWidget>
#include <QString>
#include <QWidget>

class IconTextBtn;
class QLineEdit;

class SearchBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchBar(QWidget* parent);
    int init();
    void setText(const QString& text);
    QString text() const;
    QLineEdit* lineEdit() const { return edit_; }
    IconTextBtn* queryButton() const { return query_; }

signals:
    void sgnFocusIn();
    void sgnFocusOut();
    void sgnSearch(QString dateTime);

public slots:
    void slotSearch();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edit_ = nullptr;
    IconTextBtn* query_ = nullptr;
    QWidget* holder_ = nullptr;
};

class SearchDeviceBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchDeviceBar(QWidget* parent);
    int init();
    void setText(const QString& text);
    QString text() const;
    QLineEdit* lineEdit() const { return edit_; }
    IconTextBtn* queryButton() const { return query_; }

signals:
    void sgnFocusIn();
    void sgnFocusOut();
    void sgnSearchDevice(QString deviceID);

public slots:
    void slotSearchDevice();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edit_ = nullptr;
    IconTextBtn* query_ = nullptr;
    QWidget* holder_ = nullptr;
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
