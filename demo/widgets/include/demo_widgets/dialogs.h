// The frameless dialogs in the demo's dark look: one input line, two
// labelled input lines, and an OK/Cancel question. Each has a 30-pixel title
// strip with a close button; only a left press on that strip drags the
// dialog. Input lines echo as passwords: keys and passwords are never shown.
#pragma once

#include <QDialog>
#include <QPoint>

class BgColorBtn;
class IconBtn;
class QLabel;
class QLineEdit;

// The frame the three dialogs share: title strip, title, close button, body.
class FramelessDialog : public QDialog {
    Q_OBJECT
public:
    QWidget* titleBar() const { return titleBar_; }
    QLabel* titleLabel() const { return titleLabel_; }
    IconBtn* closeButton() const { return close_; }
    QWidget* body() const { return body_; }
    BgColorBtn* okButton() const { return ok_; }
    BgColorBtn* cancelButton() const { return cancel_; }
    void setTitle(const QString& title);

protected:
    explicit FramelessDialog(QWidget* parent);
    // Size, flags, title strip, close button and body.
    void buildFrame(int width, int height, const QString& title);
    // OK and Cancel, each half the body wide, at y in the body.
    void buildButtons(int y);
    QLineEdit* makeLineEdit(int x, int y, int width);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    QWidget* titleBar_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    IconBtn* close_ = nullptr;
    QWidget* body_ = nullptr;
    BgColorBtn* ok_ = nullptr;
    BgColorBtn* cancel_ = nullptr;
    QPoint dragStart_;
    bool dragging_ = false;
};

class MyEditBox : public FramelessDialog {
    Q_OBJECT
public:
    explicit MyEditBox(QWidget* parent);
    int init(const QString& title);
    void showBox();
    QLineEdit* lineEdit() const { return edit_; }

signals:
    void sgnOK(QString editText);

public slots:
    void slotClose();
    void slotOK();
    void slotCancel();

private:
    QLineEdit* edit_ = nullptr;
};

class MyEditBox2 : public FramelessDialog {
    Q_OBJECT
public:
    explicit MyEditBox2(QWidget* parent);
    int init(const QString& title, const QString& label1, const QString& label2);
    void showBox();
    QLabel* label1() const { return label1_; }
    QLabel* label2() const { return label2_; }
    QLineEdit* lineEdit1() const { return edit1_; }
    QLineEdit* lineEdit2() const { return edit2_; }

signals:
    void sgnOK(QString edit1Text, QString edit2Text);

public slots:
    void slotClose();
    void slotOK();
    void slotCancel();

private:
    QLabel* label1_ = nullptr;
    QLabel* label2_ = nullptr;
    QLineEdit* edit1_ = nullptr;
    QLineEdit* edit2_ = nullptr;
};

class MyMessageBox : public FramelessDialog {
    Q_OBJECT
public:
    // 1 when OK ended the modal run, 0 for Cancel or the close button.
    static int confirm(QWidget* parent, const QString& title, const QString& message);

    explicit MyMessageBox(QWidget* parent);
    int init(const QString& title, const QString& message);
    QLabel* messageLabel() const { return message_; }

public slots:
    void slotClose();

private:
    QLabel* message_ = nullptr;
};
