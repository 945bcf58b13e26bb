// Building blocks of the dark list pages: a vertical scroll view whose
// content spans its width less the scroll bar and at least its height; a
// one- or two-colour horizontal rule; and the playback time bar, which jumps
// where it is clicked.
#pragma once

#include <QScrollArea>
#include <QSlider>

class BaseScrollView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kScrollBarWidth = 8;

    explicit BaseScrollView(QWidget* parent);
    ~BaseScrollView() override;

    virtual void updateContent();
    virtual void setWidgetBackground(QWidget* widget, const QColor& color);
    virtual int init();
    virtual void release();
    virtual void setScrollBarStyle();

    QWidget* contentWidget() const { return content_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

    QWidget* content_ = nullptr;
    bool initialised_ = false;
};

class SplitLine : public QWidget {
    Q_OBJECT
public:
    explicit SplitLine(QWidget* parent);
    SplitLine(QWidget* parent, const QColor& top, const QColor& bottom, int thickness);
    SplitLine(QWidget* parent, const QColor& color, int thickness);

    QWidget* firstStrip() const { return first_; }
    QWidget* secondStrip() const { return second_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* makeStrip(const QColor& color, int y, int height);

    QWidget* first_ = nullptr;
    QWidget* second_ = nullptr;
};

class ProgressSlider : public QSlider {
    Q_OBJECT
public:
    ProgressSlider(Qt::Orientation orientation, QWidget* parent);

signals:
    void sgnProgressSeek(int value);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};
