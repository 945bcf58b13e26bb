// The small clickable widgets besides the picture button: a style-sheet push
// button with a hover colour, an icon with a caption, a caption on a skin
// image, a clickable label and a label that reports enter, leave and clicks.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>

// "#rrggbb" with two lower-case hexadecimal digits per component.
QString colorText(const QColor& color);

// The colours are kept as members because the look changes after setup: enter and leave each need
// a style sheet for their own background, with the same text colour and font size.
class BgColorBtn : public QPushButton {
    Q_OBJECT
public:
    explicit BgColorBtn(QWidget* parent);
    void setColors(const QColor& normal, const QColor& hover, const QColor& text, int fontSize);
    QString styleFor(const QColor& background) const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QColor normal_;
    QColor hover_;
    QColor text_;
    // Zero until setColors() is called; the constructor takes no look.
    int fontSize_ = 0;
};

class IconTextBtn : public QLabel {
    Q_OBJECT
public:
    explicit IconTextBtn(QWidget* parent);
    void setParams(const QString& iconPath, const QString& text, int fontSize, const QColor& color,
                   const QString& family);
    QLabel* iconLabel() const { return icon_; }
    QLabel* textLabel() const { return text_; }
    QString shownFile() const { return shownFile_; }

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The suffix selects the state's image from the one base path, so callers give a single path
    // for all states.
    void showIcon(const char* suffix);

    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QString iconPath_;
    QString shownFile_;
};

class RoundRectTextBtn : public QLabel {
    Q_OBJECT
public:
    explicit RoundRectTextBtn(QWidget* parent);
    void setParams(const QString& iconPath, const QColor& textColor, const QColor& hoverTextColor, int fontSize);
    QString shownFile() const { return shownFile_; }

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Takes image suffix and text colour together, so the two change in one step and cannot show
    // different states.
    void applyLook(const char* suffix, const QColor& textColor);

    QString iconPath_;
    QColor textColor_;
    QColor hoverTextColor_;
    int fontSize_ = 0;
    // Press and release arrive as separate events; this carries the press from one handler to the
    // other.
    bool pressed_ = false;
    QString shownFile_;
};

class CheckBtn : public QLabel {
    Q_OBJECT
public:
    explicit CheckBtn(QWidget* parent);

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // There is no press handler or pressed state here, unlike in RoundRectTextBtn, so a click is
    // judged from the release alone.
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class BaseWidget : public QLabel {
    Q_OBJECT
public:
    explicit BaseWidget(QWidget* parent);

signals:
    // The pointer is untyped, so a receiver may cast it back only to the type that was emitted. It
    // lets one slot serve several widgets.
    void sgnMouseEvent(void* widget, bool isEnter);
    void sgnClicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
