// The live video page's picture: a render sink of the kit, registered while
// the widget lives, whose decoded pictures Qt paints (scaled into the widget,
// black around them). Pictures arrive on the kit's threads; the widget keeps
// the latest one and repaints on the GUI thread.
#pragma once

#include <QImage>
#include <QWidget>

#include <atomic>
#include <mutex>

#include "qzopensdk/qzopensdk.h"

class VideoWidget : public QWidget {
    Q_OBJECT
public:
    explicit VideoWidget(QWidget* parent);
    // Unregisters first: no picture arrives once this has begun.
    ~VideoWidget() override;

    // What the kit's play object is given as its window.
    void* window() { return &sink_; }
    bool registered() const { return registered_; }
    int frames() const { return frames_.load(); }
    // Paints that showed a picture (GUI thread).
    int picturesPainted() const { return painted_; }
    QImage lastPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static void onFrame(const QZOpenSDK_RenderFrame* frame, void* user);
    static void onClear(float red, float green, float blue, float alpha, void* user);

    QZOpenSDK_RenderSink sink_{};
    bool registered_ = false;
    mutable std::mutex lock_;
    QImage picture_;  // guarded by lock_
    std::atomic<int> frames_{0};
    int painted_ = 0;
};
