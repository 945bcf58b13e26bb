// The demo's picture button: a label showing the skin image of its state
// (base path + "_n.png" normal, "_p.png" hover, "_h.png" pressed, "_d.png"
// disabled, "_ing.png" in progress), sized to the image, reporting clicks and,
// with ICON_LONG_PRESS, long presses of 450 ms.
//
// Every long press that was reported started ends with exactly one
// longPressTrigger(false): on release anywhere with any button, on leave,
// hide, disable and destruction. Callers that start a movement on true rely
// on it to stop.
#pragma once

#include <QLabel>
#include <QString>

class QTimer;

enum IconFlags {
    ICON_NORMAL = 0x01,
    ICON_HOVER = 0x02,
    ICON_PRESSED = 0x04,
    ICON_DISABLED = 0x08,
    ICON_ACTIVE = 0x10,
    ICON_MASK = 0x20,
    ICON_OPAQUE = 0x40,
    ICON_LONG_PRESS = 0x80,
};

class IconBtn : public QLabel {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 450;

    IconBtn(QWidget* parent, const QString& iconPath, int flags);
    ~IconBtn() override;

    void setIconPath(const QString& iconPath);
    void setBtnEnabled(bool enabled);
    void setInProgress(bool inProgress);
    void setPos(const QPoint& pos);
    void refreshIconStatu();

    QString iconPath() const { return iconPath_; }
    bool isBtnEnabled() const { return enabled_; }
    // The file of the image shown last (tests and diagnostics).
    QString shownFile() const { return shownFile_; }

signals:
    void clicked();
    void longPressTrigger(bool isPress);

public slots:
    void longPressTimeOut();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Ends a reported long press once; stops a pending one.
    void endLongPress();

    int flags_;
    QString iconPath_;
    bool enabled_ = true;
    bool inProgress_ = false;
    bool hovered_ = false;
    bool pressed_ = false;
    QTimer* longPressTimer_ = nullptr;
    bool longPressFired_ = false;
    QString shownFile_;
};
