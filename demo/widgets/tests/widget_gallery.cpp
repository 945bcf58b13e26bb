// Every common widget in every state on one window, captured from the
// display it runs on. For each widget it checks that its rectangle in the
// capture is not one flat colour (the widget was drawn) and writes its
// logical rectangle, so runs at two scale factors can be compared.
//   widget_gallery <output folder>    (run from the skins' folder)
// Writes gallery.png and rects.txt; exits 1 when a widget was not drawn.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTextStream>
#include <QWindow>

#include <cstdio>
#include <vector>

#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/page_title.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "widget_events.h"

namespace {

// Builds one window with the common widgets in fixed states, shows it, captures it from the screen
// and looks for widgets that left no trace in the capture. main() creates each widget as a child
// of the window, or hands it over through embedded(), and Gallery places it and remembers its name
// and pointer. Only when all are placed is the window sized and shown, as its height follows from
// the rows. After the capture the remembered entries are walked once, to write the logical
// rectangles and to search the matching pixels for a second colour.
struct Entry {
    QString name;
    QWidget* widget;
};

// Lays widgets out left to right in rows, each row as high as its tallest widget. It keeps bare
// pointers: the widgets belong to the window through their Qt parents and must live until the
// entries have been read.
class Gallery {
public:
    explicit Gallery(QWidget* window) : window_(window) {}

    // Places w at the next free spot of the current row.
    void add(const QString& name, QWidget* w)
    {
        // Resizes to the widget's size hint if it has a valid one, so a size set before add()
        // stays only where no such hint replaces it.
        w->adjustSize();
        // Gives an empty widget a real rectangle. At ratio 1 that is a single pixel, which can
        // hold only one colour, so the widget is still reported as not drawn.
        if (w->width() < 1 || w->height() < 1) {
            w->resize(qMax(w->width(), 1), qMax(w->height(), 1));
        }
        // The right limit is 1100 - 8 = 1092. At x 900 a widget 200 wide would end at 1100, so it
        // starts a new row at x 8; if the old row began at y 8 and was 34 high, the new one begins
        // at 8 + 34 + 8 = 50.
        if (x_ + w->width() > kWidth - kGap) {
            x_ = kGap;
            y_ += rowHeight_ + kGap;
            rowHeight_ = 0;
        }
        w->move(x_, y_);
        x_ += w->width() + kGap;
        rowHeight_ = qMax(rowHeight_, w->height());
        entries_.push_back({name, w});
    }
    // Bottom of the current row plus a gap, so it is the full height only after the last add().
    int height() const { return y_ + rowHeight_ + kGap; }
    const std::vector<Entry>& entries() const { return entries_; }

    static constexpr int kWidth = 1100;
    static constexpr int kGap = 8;

private:
    QWidget* window_;
    int x_ = kGap;
    int y_ = kGap;
    int rowHeight_ = 0;
    std::vector<Entry> entries_;
};

IconBtn* iconIn(QWidget* w, const char* base, int flags) { return new IconBtn(w, QString::fromUtf8(base), flags); }

// A dialog's frame and body shown inside the gallery window.
template <class Dialog>
Dialog* embedded(QWidget* parent, Dialog* d)
{
    // The dialogs are created without a parent, as windows of their own. As plain children they
    // are shown with the gallery, appear in its capture and can be mapped to its coordinates. The
    // window also becomes their owner.
    d->setParent(parent);
    d->setWindowFlags(Qt::Widget);
    return d;
}

}  // namespace

// Returns 2 for a wrong argument count, and 1 when the window is never exposed, rects.txt cannot
// be opened or a widget is flat; otherwise 0.
int main(int argc, char** argv)
{
    // Counted before QApplication takes its own options out of argv, so a Qt option on the command
    // line is refused too.
    if (argc != 2) {
        std::fprintf(stderr, "usage: widget_gallery <output folder>\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    QWidget window;
    window.setWindowTitle(QStringLiteral("widget gallery"));
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    // One plain colour behind everything: where a widget paints nothing, its rectangle holds only
    // this colour, and the check at the end finds it.
    pal.setColor(QPalette::Window, QColor(32, 34, 36));
    window.setPalette(pal);
    Gallery g(&window);

    const struct {
        const char* name;
        const char* base;
        int flags;
        int state;  // 0 normal, 1 hover, 2 pressed, 3 disabled, 4 in progress
    } icons[] = {
        {"IconBtn7-normal", "Skin/conmmon_icon_close", 7, 0},
        {"IconBtn7-hover", "Skin/conmmon_icon_close", 7, 1},
        {"IconBtn7-pressed", "Skin/conmmon_icon_close", 7, 2},
        {"IconBtn15-disabled", "Skin/real-time vedio/video_icon_screenshot", 15, 3},
        {"IconBtn31-progress", "Skin/real-time vedio/video_icon_takevideo", 31, 4},
        {"IconBtn167-masked", "Skin/real-time vedio/PTZ/upl", 167, 0},
        {"IconBtn96-opaque", "Skin/common_icon_btn_play", 96, 0},
    };
    for (const auto& i : icons) {
        IconBtn* b = iconIn(&window, i.base, i.flags);
        // Placed first and put into its state afterwards, so the pointer events reach a button
        // that has its final size and position.
        g.add(QString::fromLatin1(i.name), b);
        switch (i.state) {
        case 1: sendEnter(b); break;
        // No release follows, so the button is still held down when the capture is taken.
        case 2: QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, QPoint(2, b->height() / 2)); break;
        case 3: b->setBtnEnabled(false); break;
        case 4: b->setInProgress(true); break;
        default: break;
        }
    }

    for (int hover = 0; hover < 2; ++hover) {
        auto* b = new BgColorBtn(&window);
        b->setText(QStringLiteral("OK"));
        b->setColors(QColor(50, 52, 54), QColor(5, 160, 255), QColor(255, 255, 255), 10);
        b->resize(100, 30);
        g.add(hover ? QStringLiteral("BgColorBtn-hover") : QStringLiteral("BgColorBtn-normal"), b);
        if (hover) {
            sendEnter(b);
        }
    }
    // The states add up: 0 is untouched, 1 is hovered, 2 is hovered and pressed.
    for (int state = 0; state < 3; ++state) {
        auto* b = new IconTextBtn(&window);
        b->setParams(QStringLiteral("Skin/vedio_icon_search"), QStringLiteral("Query"), 11, QColor(176, 175, 175),
                     QStringLiteral("Microsoft YaHei"));
        g.add(QStringLiteral("IconTextBtn-%1").arg(state), b);
        if (state >= 1) {
            sendEnter(b);
        }
        if (state == 2) {
            QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        }
    }
    for (int hover = 0; hover < 2; ++hover) {
        auto* b = new RoundRectTextBtn(&window);
        b->setParams(QStringLiteral("Skin/bind_device"), QColor(255, 255, 255), QColor(5, 160, 255), 10);
        b->setText(QStringLiteral("Bind"));
        g.add(QStringLiteral("RoundRectTextBtn-%1").arg(hover), b);
        if (hover) {
            sendEnter(b);
        }
    }
    auto* check = new CheckBtn(&window);
    check->setText(QStringLiteral("Alarm on"));
    check->setStyleSheet(QStringLiteral("color:#ffffff;"));
    g.add(QStringLiteral("CheckBtn"), check);
    auto* base = new BaseWidget(&window);
    base->setText(QStringLiteral("hover area"));
    base->setStyleSheet(QStringLiteral("color:#a8a9a9;background-color:#424446;"));
    g.add(QStringLiteral("BaseWidget"), base);

    // The holder is what gets placed and measured; the title bar fills it from inside.
    auto* titleHolder = new QWidget(&window);
    titleHolder->resize(420, 40);
    auto* title = new PageTitle(titleHolder);
    title->init();
    title->setTitle(QStringLiteral("Home Page"));
    title->resize(420, 40);
    g.add(QStringLiteral("PageTitle"), titleHolder);

    // Dialogs are initialised while they still have no parent and only then moved into the window
    // by embedded().
    auto* edit = new MyEditBox(nullptr);
    edit->init(QStringLiteral("Device key"));
    g.add(QStringLiteral("MyEditBox"), embedded(&window, edit));
    auto* edit2 = new MyEditBox2(nullptr);
    edit2->init(QStringLiteral("Password"), QStringLiteral("Old:"), QStringLiteral("New password:"));
    edit2->lineEdit1()->setText(QStringLiteral("secret"));
    g.add(QStringLiteral("MyEditBox2"), embedded(&window, edit2));
    auto* message = new MyMessageBox(nullptr);
    message->init(QStringLiteral("Confirm"), QStringLiteral("Delete the device?"));
    // The entry keeps a pointer to the box, and the window owns it, so a close must not delete it.
    message->setAttribute(Qt::WA_DeleteOnClose, false);
    g.add(QStringLiteral("MyMessageBox"), embedded(&window, message));

    auto* scroll = new BaseScrollView(&window);
    scroll->resize(200, 120);
    // Taller than the 120 given to the view, so there is content to scroll. updateContent() comes
    // after the height is set, as it fits the content to the view.
    scroll->contentWidget()->setFixedHeight(300);
    auto* row = new QLabel(QStringLiteral("row"), scroll->contentWidget());
    row->setStyleSheet(QStringLiteral("color:#ffffff;"));
    scroll->updateContent();
    g.add(QStringLiteral("BaseScrollView"), scroll);

    auto* lineHolder = new QWidget(&window);
    lineHolder->resize(200, 8);
    // Owned by its holder, so the pointer is not kept. Black and light grey give the rectangle two
    // colours by themselves.
    new SplitLine(lineHolder, QColor(0, 0, 0), QColor(200, 200, 200), 6);
    g.add(QStringLiteral("SplitLine"), lineHolder);

    auto* slider = new ProgressSlider(Qt::Horizontal, &window);
    slider->setRange(0, 100);
    slider->setValue(30);
    slider->resize(200, 24);
    g.add(QStringLiteral("ProgressSlider"), slider);

    auto* search = new SearchBar(&window);
    search->init();
    search->setText(QStringLiteral("2017-03-05"));
    g.add(QStringLiteral("SearchBar"), search);
    auto* searchDevice = new SearchDeviceBar(&window);
    searchDevice->init();
    g.add(QStringLiteral("SearchDeviceBar"), searchDevice);
    auto* calendar = new Calendar(&window);
    calendar->init();
    // A fixed date keeps the shown month independent of the day of the run, so captures can be
    // compared.
    calendar->setSelectedDate(QDate(2017, 3, 5));
    calendar->resize(300, 200);
    g.add(QStringLiteral("Calendar"), calendar);

    window.resize(Gallery::kWidth, g.height());
    window.show();
    // Until the window is exposed the display has nothing of it to capture, and every widget would
    // count as flat.
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "widget_gallery: the window was never exposed\n");
        return 1;
    }
    // Let every pending paint reach the display before the capture.
    QApplication::processEvents();
    QApplication::sync();
    // Taken from the screen, not rendered by the widgets, so it holds device pixels. RGB32 has no
    // alpha, so pixels differ only by colour.
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    shot.save(out + QStringLiteral("/gallery.png"));
    // Measured on the capture itself: 2200 pixels for a window 1100 wide gives 2.
    const double ratio = static_cast<double>(shot.width()) / window.width();

    QFile rects(out + QStringLiteral("/rects.txt"));
    if (!rects.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return 1;
    }
    QTextStream text(&rects);
    int flat = 0;
    for (const Entry& e : g.entries()) {
        const QRect r(e.widget->mapTo(&window, QPoint(0, 0)), e.widget->size());
        // Logical units, so the lines should agree between scale factors. The names contain no
        // spaces, which keeps each line at five fields.
        text << e.name << ' ' << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height() << '\n';
        // At ratio 1.5 a rectangle at 8,8 of 100x30 becomes 12,12 of 150x45.
        const QRect px(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio),
                       qRound(r.height() * ratio));
        QSet<QRgb> colours;
        // Stops as soon as a second colour turns up; a flat widget is searched to its last pixel.
        // bottom() and right() are the last row and column inside the rectangle, hence <=.
        for (int y = px.top(); y <= px.bottom() && colours.size() < 2; ++y) {
            for (int x = px.left(); x <= px.right() && colours.size() < 2; ++x) {
                // Rounding or a capture smaller than the window can put a pixel outside the image,
                // where pixel() has no valid result.
                if (shot.rect().contains(x, y)) {
                    colours.insert(shot.pixel(x, y));
                }
            }
        }
        if (colours.size() < 2) {
            std::fprintf(stderr, "widget_gallery: %s is one flat colour at %d,%d %dx%d (ratio %.2f)\n",
                         qPrintable(e.name), px.x(), px.y(), px.width(), px.height(), ratio);
            // Counted instead of returning at once, so one run names every flat widget and still
            // writes all rectangles.
            ++flat;
        }
    }
    std::printf("widget_gallery: %d widgets, capture %dx%d, ratio %.2f, %d not drawn\n",
                static_cast<int>(g.entries().size()), shot.width(), shot.height(), ratio, flat);
    return flat == 0 ? 0 : 1;
}
