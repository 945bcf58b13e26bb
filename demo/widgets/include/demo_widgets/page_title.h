// The title strip of the frameless main window: the title at the left, the
// minimise, maximise/restore and close buttons at the right. Closing is the
// owner's decision; the bar only reports the click.
#pragma once

#include <QWidget>

class IconBtn;
class QHBoxLayout;
class QLabel;

class PageTitle : public QWidget {
    Q_OBJECT
public:
    explicit PageTitle(QWidget* parent);
    ~PageTitle() override;

    int init();
    void setTitle(const QString& title);
    void setMaxBtnVisible(bool visible);

    IconBtn* minButton() const { return min_; }
    IconBtn* maxButton() const { return max_; }
    IconBtn* closeButton() const { return close_; }
    QLabel* titleLabel() const { return title_; }
    bool isMaximised() const { return maximised_; }

signals:
    void sgnCloseWin();

public slots:
    void slotShowMinimize();
    void slotShowMaxRestore();
    void slotCloseWin();

private:
    IconBtn* min_ = nullptr;
    IconBtn* max_ = nullptr;
    IconBtn* close_ = nullptr;
    QLabel* title_ = nullptr;
    QHBoxLayout* layout_ = nullptr;
    // Follows only this bar's own requests, not the window's real state.
    bool maximised_ = false;
};
