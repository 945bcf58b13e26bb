// The devices list: the picture downloader against the simulator's plain
// answers (sizes, refusals, time-out, superseded downloads), the list
// controller's covers (plain, encrypted with the right and a wrong key,
// error pages, garbage, stale results) and the page with its cards against
// the kit and the Open API simulator (grid, cover chain, search, keys,
// queries that overlap, readable failures, unbinding).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/demo_api_fixture.h"
#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_view/device_view.h"
#include "demo_view/devices_list_view.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/peer_required.h"
#include "testsupport/picture_frame.h"
#include "testsupport/qt_wait.h"
#include "testsupport/demo_pictures.h"

namespace {

using testsupport::pictureAnswer;
using testsupport::sealedPicture;

using testsupport::waitForEvents;

// A JPEG as Qt's libjpeg writer makes it: a solid colour with a cross, so
// sizes and colours can be told apart.
QByteArray jpeg(int w, int h, const QColor& colour, int quality = 90)
{
    // A new QImage holds undefined pixels, so fill() has to come before the drawing.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setPen(QPen(Qt::white, 3));
    p.drawLine(0, 0, w, h);
    p.drawLine(0, h, w, 0);
    // The painter lets go of the image before the image is encoded.
    p.end();
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "JPG", quality);
    return out;
}

// Noise compresses badly: at 1000 x 1000 a JPEG of more than a mebibyte
// whose PNG still fits the 5 MiB room; at 1800 x 1400 a PNG beyond it.
QByteArray noiseJpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    // The fixed seed gives the same noise in each run, so the sizes the tests count on do not
    // change from run to run.
    uint32_t seed = 7;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // A linear congruential step; the unsigned product wraps modulo 2^32, which is well
            // defined.
            seed = seed * 1103515245u + 12345u;
            // Shifting by 8 leaves 24 bits of colour and cannot touch the opaque alpha byte. From
            // seed 7 the first step gives 0xcc6c5534, so the first pixel is 0xffcc6c55.
            line[x] = 0xff000000u | (seed >> 8);
        }
    }
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "JPG", 100);
    return out;
}

// Samples the middle column a fifth of the way down. In a 320 x 180 picture that is (160, 36),
// where the two diagonals pass at x = 64 and x = 256, far enough away for their white not to bleed
// into the sample.
QColor colourAt(const QPixmap& p)
{
    // Away from the cross.
    return p.toImage().pixelColor(p.width() / 2, p.height() / 5);
}

// JPEG is lossy, so a colour comes back slightly changed. Each channel may be off by up to 23; the
// test pictures' colours lie much further apart than that.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// The picture server: plain files over HTTP on 127.0.0.1.
class Pictures {
public:
    // The port the simulator reports goes into the addresses url() builds, so tests check that it
    // is above 0 before they rely on them.
    Pictures() { port = sim.startHttp(0); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    QString qurl(const std::string& path) const { return QString::fromStdString(url(path)); }
    // Copies the requested paths in the order the simulator recorded them; tests compare both the
    // order and the number of requests, so repeated paths stay in.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (const auto& r : sim.requests()) out.push_back(r.path);
        return out;
    }
    qzsim::OpenApiSimulator sim;
    int port = -1;
};

// One sgnFinished of the downloader. Null data marks a failed download, which is not the same as
// an empty byte array.
struct Result {
    QByteArray data;
    QString tag;
    quint64 sequence = 0;
};

// Collects what a downloader reports for as long as the object lives. The results pile up, so
// indexes and counts run on over several downloads.
class Downloads {
public:
    explicit Downloads(CurlDownload* d)
    {
        // With context as the receiver the lambda runs in the thread that created this object,
        // even if the signal comes from another one, and the connection ends when context is
        // destroyed.
        QObject::connect(d, &CurlDownload::sgnFinished, &context,
                         [this](QByteArray data, QString tag, quint64 seq) { results.push_back({data, tag, seq}); });
    }
    // Waits for n results since construction, not for n further ones.
    bool waitCount(size_t n) { return waitForEvents([&] { return results.size() >= n; }); }
    QObject context;
    std::vector<Result> results;
};

}  // namespace

// ---- the downloader ----

TEST(CurlDownload, DeliversCopiesAndRefusesWhatItMustNot)
{
    Pictures pics;
    ASSERT_GT(pics.port, 0);
    const QByteArray small = jpeg(64, 48, Qt::red);
    QByteArray large(3 * 1024 * 1024 + 17, '\0');
    // The factor 31 makes neighbouring bytes differ, and i >> 11 shifts the pattern by one every 2
    // KiB. A 2 KiB block that is lost or delivered twice therefore changes the comparison, which a
    // plain repeating pattern would hide.
    for (int i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 11));
    // This body and the next one stand on either side of the limit: kMaxBytes itself is still
    // accepted, one byte more is refused.
    const QByteArray tooLarge(static_cast<int>(CurlDownload::kMaxBytes) + 1, 'x');
    const QByteArray atCap(static_cast<int>(CurlDownload::kMaxBytes), 'y');
    pics.sim.setAnswer("/small.jpg", pictureAnswer(small));
    pics.sim.setAnswer("/large.bin", pictureAnswer(large));
    pics.sim.setAnswer("/too-large.bin", pictureAnswer(tooLarge));
    pics.sim.setAnswer("/at-cap.bin", pictureAnswer(atCap));
    pics.sim.setAnswer("/error.html", pictureAnswer("<html>not here</html>", 404, "text/html"));
    // The redirect points at a picture that exists, so following it would succeed and deliver
    // other bytes than "moved".
    qzsim::SimAnswer moved = pictureAnswer("moved", 302, "text/plain");
    moved.headers.emplace_back("Location", pics.url("/small.jpg"));
    pics.sim.setAnswer("/moved", moved);

    // When ok is false the data has to be null and the tag empty; expected is then a null array as
    // well.
    struct Case {
        const char* name;
        QString url;
        bool ok;
        QByteArray expected;
    };
    const Case cases[] = {
        {"small picture", pics.qurl("/small.jpg"), true, small},
        {"over a mebibyte, whole", pics.qurl("/large.bin"), true, large},
        {"exactly the cap", pics.qurl("/at-cap.bin"), true, atCap},
        {"one byte over the cap", pics.qurl("/too-large.bin"), false, QByteArray()},
        // The status is not judged: the error page goes on to the decoder, which refuses it.
        {"error page", pics.qurl("/error.html"), true, "<html>not here</html>"},
        {"redirect not followed", pics.qurl("/moved"), true, "moved"},
        {"file address", QStringLiteral("file:///etc/hostname"), false, QByteArray()},
        {"ftp address", QStringLiteral("ftp://127.0.0.1:%1/x").arg(pics.port), false, QByteArray()},
        {"no address", QString(), false, QByteArray()},
        {"nobody listening", QStringLiteral("http://127.0.0.1:1/x.jpg"), false, QByteArray()},
    };
    // One downloader runs all the cases, so a failed download must not spoil the next one.
    CurlDownload d;
    Downloads got(&d);
    size_t n = 0;
    for (const Case& c : cases) {
        const quint64 seq = d.startDownload(c.url, QStringLiteral("tag-%1").arg(n));
        // Waiting for this case's result before the next start matters: a new download would
        // supersede the one still running.
        ASSERT_TRUE(got.waitCount(n + 1)) << c.name;
        const Result& r = got.results[n];
        EXPECT_EQ(seq, r.sequence) << c.name;
        // Checked apart from the contents because a null and an empty QByteArray compare equal.
        EXPECT_EQ(c.ok, !r.data.isNull()) << c.name;
        EXPECT_EQ(c.expected, r.data) << c.name;
        // The tag comes back only with data; a failure is recognised by its sequence number.
        EXPECT_EQ(c.ok ? QStringLiteral("tag-%1").arg(n) : QString(), r.tag) << c.name;
        ++n;
    }
    // The first case asked for /small.jpg once. A second request for it could only come from the
    // redirect.
    const auto paths = pics.paths();
    EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/small.jpg")) << "the redirect was followed";
}

TEST(CurlDownload, TimeOutAndUntrustedCertificateFail)
{
    Pictures pics;
    qzsim::SimAnswer slow = pictureAnswer("late");
    // The answer takes ten times the limit set below, so the time-out has to strike first.
    slow.delayMs = 3000;
    pics.sim.setAnswer("/slow", slow);
    CurlDownload d;
    d.setTimeoutMs(300);
    Downloads got(&d);
    d.startDownload(pics.qurl("/slow"), QStringLiteral("t"));
    ASSERT_TRUE(got.waitCount(1));
    EXPECT_TRUE(got.results[0].data.isNull());

    // TLS verification is on: a server whose CA the system does not know is refused.
    qzsim::HttpsSimulator https;
    ASSERT_TRUE(https.start("x", "y"));
    https.sim.setAnswer("/p.jpg", pictureAnswer(jpeg(8, 8, Qt::blue)));
    // Back to the normal limit, so that the failure below is not owed to the 300 ms of the first
    // half.
    d.setTimeoutMs(CurlDownload::kDefaultTimeoutMs);
    d.startDownload(QStringLiteral("https://127.0.0.1:%1/p.jpg").arg(https.port), QStringLiteral("t"));
    // The result of the time-out is still in the list, so this download's result is the second, at
    // index 1.
    ASSERT_TRUE(got.waitCount(2));
    EXPECT_TRUE(got.results[1].data.isNull());
}

TEST(CurlDownload, ANewDownloadSupersedesTheOneInFlight)
{
    Pictures pics;
    qzsim::SimAnswer slow = pictureAnswer("old picture");
    slow.delayMs = 1500;
    pics.sim.setAnswer("/old", slow);
    pics.sim.setAnswer("/new", pictureAnswer("new picture"));
    CurlDownload d;
    Downloads got(&d);
    const quint64 first = d.startDownload(pics.qurl("/old"), QStringLiteral("a"));
    // Without this wait the second start could come before the first request has left, and nothing
    // would be superseded in flight.
    ASSERT_TRUE(waitForEvents([&] { return !pics.paths().empty(); }));  // on the wire
    const quint64 second = d.startDownload(pics.qurl("/new"), QStringLiteral("b"));
    EXPECT_GT(second, first);
    // Waits until the newest result is the second download's; a result of the first may or may not
    // stand before it.
    ASSERT_TRUE(waitForEvents([&] {
        return !got.results.empty() && got.results.back().sequence == second;
    }));
    // The first download may report its end, but only without data.
    for (const Result& r : got.results) {
        if (r.sequence == first) {
            EXPECT_TRUE(r.data.isNull()) << "a superseded download delivered";
        }
    }
    EXPECT_EQ(QByteArray("new picture"), got.results.back().data);
}

// ---- the list controller's covers ----

class CoverTest : public ::testing::Test {
protected:
    // The controller is a singleton, so the switch and the list left by an earlier test are still
    // there. Both are put back before a test adds its own records.
    void SetUp() override
    {
        ASSERT_GT(pics.port, 0);
        ctrl = DevicesListCtrl::getInstance();
        ctrl->setPicEnabled(false);
        ctrl->clearDevicesList();
    }
    // Switching off first drops the result of a download that is still running, then the list is
    // emptied for whoever uses the controller next.
    void TearDown() override
    {
        ctrl->setPicEnabled(false);
        ctrl->clearDevicesList();
    }
    // Appends a record whose cover lies at the given path of the picture server. The pointer
    // returned is the one in the list, so a test can still set the key afterwards, but it should
    // not be used once the list has been cleared.
    DeviceChannelInfo* add(const QString& id, const std::string& path, int mode = 0)
    {
        auto* d = new DeviceChannelInfo(id);
        d->channelPicUrl = pics.qurl(path);
        d->mode = mode;
        ctrl->getDevicesList()->append(d);
        return d;
    }
    // The cover of one record as the controller reports it.
    QPixmap coverOf(int index)
    {
        // The spy has to exist before the request, or a quick answer could be missed.
        QSignalSpy spy(ctrl, &DevicesListCtrl::sgnGetChannelPicFinished);
        // Needed before the request is made: while the switch is off the controller drops the
        // result and the wait below would run out.
        ctrl->setPicEnabled(true);
        ctrl->slotGetChannelPic(index);
        EXPECT_TRUE(waitForEvents([&] { return spy.count() > 0; }));
        // EXPECT_TRUE does not leave the function, so a missing signal has to end here, before the
        // spy's first entry is read. The null pixmap returned looks the same to the caller as a
        // refused cover.
        if (spy.isEmpty()) return QPixmap();
        EXPECT_EQ(index, spy.at(0).at(0).toInt());
        return spy.at(0).at(1).value<QPixmap>();
    }
    Pictures pics;
    DevicesListCtrl* ctrl = nullptr;
};

// Two records share the device id SN1, as two channels of one device would. The key look-up by id
// returns the first record's key, and an unknown id gives an empty string.
TEST_F(CoverTest, LookUpsByIndexAndDevice)
{
    EXPECT_EQ(nullptr, ctrl->getDeviceInfo(0));
    add(QStringLiteral("SN1"), "/a")->decryptKey = QStringLiteral("first");
    add(QStringLiteral("SN1"), "/b")->decryptKey = QStringLiteral("second");
    EXPECT_EQ(nullptr, ctrl->getDeviceInfo(-1));
    EXPECT_EQ(nullptr, ctrl->getDeviceInfo(2));
    EXPECT_NE(nullptr, ctrl->getDeviceInfo(1));
    EXPECT_EQ(QStringLiteral("first"), ctrl->getDecryptKey(QStringLiteral("SN1")));
    EXPECT_TRUE(ctrl->getDecryptKey(QStringLiteral("SN2")).isEmpty());

    // An index outside the list starts nothing and reports nothing.
    QSignalSpy spy(ctrl, &DevicesListCtrl::sgnGetChannelPicFinished);
    ctrl->setPicEnabled(true);
    ctrl->slotGetChannelPic(-1);
    ctrl->slotGetChannelPic(2);
    // Gives queued signals a chance to arrive, so that the zero below means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(0, spy.count());
    EXPECT_TRUE(pics.paths().empty());
}

TEST_F(CoverTest, PlainEncryptedAndBrokenCovers)
{
    const QByteArray red = jpeg(320, 180, QColor(200, 30, 30));
    const QByteArray green = jpeg(160, 90, QColor(30, 200, 30));
    pics.sim.setAnswer("/plain.jpg", pictureAnswer(red));
    pics.sim.setAnswer("/sealed.pic", pictureAnswer(sealedPicture(green, "UserKey-77")));
    pics.sim.setAnswer("/error.html", pictureAnswer("<html>500</html>", 500, "text/html"));
    pics.sim.setAnswer("/garbage", pictureAnswer(QByteArray(5000, '\x5a')));
    pics.sim.setAnswer("/truncated.jpg", pictureAnswer(red.left(red.size() / 3)));
    pics.sim.setAnswer("/empty", pictureAnswer(QByteArray()));
    const QByteArray big = noiseJpeg(1000, 1000);
    // Guards the test itself: a noise picture of a mebibyte or less would not exercise the case it
    // is meant for.
    ASSERT_GT(big.size(), 1024 * 1024);
    pics.sim.setAnswer("/big.jpg", pictureAnswer(big));
    pics.sim.setAnswer("/huge.jpg", pictureAnswer(noiseJpeg(1800, 1400)));

    // size is what the controller should report; colour is compared only where it is valid, since
    // noise has no single colour to expect.
    struct Case {
        const char* name;
        std::string path;
        int mode;
        QString key;
        QSize size;  // empty: the default cover stays
        QColor colour;
    };
    // The sealed picture is asked for with mode 4 and with mode 0, and the plain one too. A mode
    // that does not match the bytes yields no cover in either direction: the controller goes by
    // the record and does not try the other way.
    const Case cases[] = {
        {"plain JPEG", "/plain.jpg", 0, QString(), QSize(320, 180), QColor(200, 30, 30)},
        {"encrypted, right key", "/sealed.pic", 4, QStringLiteral("UserKey-77"), QSize(160, 90), QColor(30, 200, 30)},
        {"encrypted, wrong key", "/sealed.pic", 4, QStringLiteral("UserKey-78"), QSize(), QColor()},
        {"encrypted, the device id as key", "/sealed.pic", 4, QString(), QSize(), QColor()},
        {"encrypted but not marked so", "/sealed.pic", 0, QString(), QSize(), QColor()},
        {"marked encrypted, plain JPEG", "/plain.jpg", 4, QStringLiteral("UserKey-77"), QSize(), QColor()},
        {"error page", "/error.html", 0, QString(), QSize(), QColor()},
        {"garbage", "/garbage", 0, QString(), QSize(), QColor()},
        {"truncated JPEG", "/truncated.jpg", 0, QString(), QSize(), QColor()},
        {"empty body", "/empty", 0, QString(), QSize(), QColor()},
        {"over a mebibyte", "/big.jpg", 0, QString(), QSize(1000, 1000), QColor()},
        {"PNG beyond its room", "/huge.jpg", 0, QString(), QSize(), QColor()},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh list of one record, so its cover is at index 0.
        ctrl->clearDevicesList();
        DeviceChannelInfo* d = add(QStringLiteral("SN7"), c.path, c.mode);
        // With no key in the case, the record keeps the key it was constructed with.
        if (!c.key.isEmpty()) d->decryptKey = c.key;
        const QPixmap p = coverOf(0);
        // The size of a null pixmap is 0 x 0 while QSize() is -1 x -1, so a null cover has to be
        // turned into QSize() before the comparison.
        EXPECT_EQ(c.size, p.isNull() ? QSize() : p.size()) << c.name;
        if (!p.isNull() && c.colour.isValid()) {
            EXPECT_TRUE(near(c.colour, colourAt(p))) << c.name << " " << colourAt(p).name().toStdString();
        }
    }
}

namespace {

// Runs ffmpeg with the given arguments. -y lets it overwrite the files of an earlier round, which
// reuse the same names. A program that cannot be started, runs longer than 60 seconds, crashes or
// exits with another code than 0 gives false.
bool ffmpeg(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Mean absolute difference per channel of two pictures of one size.
double meanDifference(const QImage& a, const QImage& b)
{
    // Both pictures are brought to one pixel format before they are compared. The loops run over
    // the first one's size and read the second at the same places, so the sizes must agree.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    // Divided by three channels per pixel: pictures that differ by 3 in red alone have a mean
    // difference of 1.
    return sum / (3.0 * x.width() * x.height());
}

}  // namespace

// Covers as ffmpeg writes JPEGs (its default and other chroma layouts),
// plain and sealed: the shown picture matches ffmpeg's own decode.
TEST_F(CoverTest, FfmpegCoversMatchFfmpegsDecode)
{
    // Asking for the version is a cheap way to find out whether the program can be run at all.
    if (!ffmpeg({QStringLiteral("-version")})) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    QTemporaryDir dir;
    for (const char* pixFmt : {"yuvj420p", "yuvj422p", "yuvj444p"}) {
        const QString jpg = dir.filePath(QStringLiteral("c.jpg")), png = dir.filePath(QStringLiteral("c.png"));
        ASSERT_TRUE(ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("testsrc2=size=320x180:rate=1"), QStringLiteral("-frames:v"),
                            QStringLiteral("1"), QStringLiteral("-pix_fmt"), QLatin1String(pixFmt), jpg}));
        // PNG is lossless, so this file holds exactly what ffmpeg decodes from the JPEG.
        ASSERT_TRUE(ffmpeg({QStringLiteral("-i"), jpg, png}));
        QFile f(jpg);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const QImage reference(png);
        ASSERT_FALSE(reference.isNull());
        pics.sim.setAnswer("/ffmpeg.jpg", pictureAnswer(bytes));
        pics.sim.setAnswer("/ffmpeg.sealed", pictureAnswer(sealedPicture(bytes, "Key-of-ffmpeg")));
        // The same bytes are shown twice, first as they are with mode 0, then sealed with mode 4.
        // Both have to match the one reference.
        for (const bool seal : {false, true}) {
            ctrl->clearDevicesList();
            DeviceChannelInfo* d = add(QStringLiteral("SN8"), seal ? "/ffmpeg.sealed" : "/ffmpeg.jpg", seal ? 4 : 0);
            // Set in both rounds, though it only counts for the sealed one.
            d->decryptKey = QStringLiteral("Key-of-ffmpeg");
            const QPixmap p = coverOf(0);
            ASSERT_EQ(QSize(320, 180), p.size()) << pixFmt << seal;
            // Decoders may round and scale up the chroma differently, so a small average
            // difference is allowed where equality would be too strict.
            EXPECT_LT(meanDifference(p.toImage(), reference), 3.0) << pixFmt << seal;
        }
    }
}

// Covers two ways a result can become unwanted: the switch is off when it arrives, or the list it
// was asked for has been replaced.
TEST_F(CoverTest, NothingIsReportedWhileSwitchedOffNorFromAnOlderList)
{
    pics.sim.setAnswer("/a.jpg", pictureAnswer(jpeg(40, 30, Qt::red)));
    add(QStringLiteral("SN1"), "/a.jpg");
    QSignalSpy covers(ctrl, &DevicesListCtrl::sgnGetChannelPicFinished);
    // Listens to the controller's own downloader, below the switch. It shows that a download has
    // ended even when the controller reports nothing.
    Downloads raw(ctrl->downloader());
    // Off: the download runs, its result is dropped.
    ctrl->slotGetChannelPic(0);
    ASSERT_TRUE(raw.waitCount(1));
    // The downloader's result is in; this lets a cover signal that might follow from it arrive
    // before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(0, covers.count());
    EXPECT_EQ(1u, pics.paths().size());

    // A slow cover of the old list, then a refresh (off, on) and the new
    // list's first cover: only the new one arrives, on the new index.
    qzsim::SimAnswer slow = pictureAnswer(jpeg(40, 30, Qt::green));
    slow.delayMs = 800;
    pics.sim.setAnswer("/slow.jpg", slow);
    pics.sim.setAnswer("/b.jpg", pictureAnswer(jpeg(50, 20, Qt::blue)));
    ctrl->clearDevicesList();
    add(QStringLiteral("OLD"), "/slow.jpg");
    ctrl->setPicEnabled(true);
    ctrl->slotGetChannelPic(0);
    // The second path is the slow one, after /a.jpg from the first half. Only now is the old cover
    // really under way.
    ASSERT_TRUE(waitForEvents([&] { return pics.paths().size() == 2; }));
    ctrl->setPicEnabled(false);
    ctrl->clearDevicesList();
    add(QStringLiteral("NEW0"), "/b.jpg");
    add(QStringLiteral("NEW1"), "/b.jpg");
    ctrl->setPicEnabled(true);
    // Index 1 rather than 0, because the old cover was asked for as index 0: a stale result would
    // give itself away by its index as well as by its size.
    ctrl->slotGetChannelPic(1);
    ASSERT_TRUE(waitForEvents([&] { return covers.count() >= 1; }));
    // Three results: the one dropped while switched off, the superseded slow one and the new one.
    // Checking the covers earlier could miss a late signal from the old download.
    ASSERT_TRUE(raw.waitCount(3));  // the old download has ended too
    QCoreApplication::processEvents();
    ASSERT_EQ(1, covers.count());
    EXPECT_EQ(1, covers.at(0).at(0).toInt());
    // The new picture is 50 x 20, the two others 40 x 30.
    EXPECT_EQ(QSize(50, 20), covers.at(0).at(1).value<QPixmap>().size());
}

// ---- the page ----

namespace {

// One device with one channel, as an entry of the device list. The texts go in without escaping,
// so they must not contain quotes or backslashes.
std::string channelJson(int i, bool online, int encryptMode, const std::string& ability, const std::string& picUrl)
{
    return "{\"deviceId\":\"SN" + std::to_string(i) + "\",\"deviceTag\":\"t\",\"deviceAbility\":\"" + ability +
           "\",\"encryptMode\":" + std::to_string(encryptMode) + ",\"mode\":0,\"channels\":[{\"channelName\":\"Cam " +
           std::to_string(i) + "\",\"channelPicUrl\":\"" + picUrl + "\",\"channelId\":0,\"online\":" +
           (online ? "1" : "0") + "}]}";
}

}  // namespace

// The page under test talks to two servers: the Open API simulator of the base class answers the
// queries, and pics serves the covers. The tests therefore count API requests with seen() and
// cover requests with pics.paths().
class DevicesPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        // A fatal failure in the base class's SetUp only returns from that function, so it has to
        // be looked for here before the kit is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        ASSERT_GT(pics.port, 0);
        // Shared and authorised devices are empty unless a test says otherwise, so the cards come
        // from the answer to deviceList alone.
        kit_->sim.setAnswer("/openapi/shareDeviceList", reply("0", "{\"devices\":[]}"));
        kit_->sim.setAnswer("/openapi/beAuthDeviceList", reply("0", "{\"devices\":[]}"));
        DevicesListCtrl::getInstance()->setPicEnabled(false);
        // The page has no parent, so TearDown has to delete it.
        page = new DevicesListView(nullptr);
        ASSERT_EQ(0, page->init());
        page->show();
    }
    void TearDown() override
    {
        // page is still null when SetUp stopped early. Otherwise a running query is given time to
        // end before the page it reports to is deleted.
        if (page) {
            waitForEvents([&] { return !page->queryRunning(); });
        }
        delete page;
        // The controller outlives the page; its switch and records would otherwise carry over into
        // the next test.
        DevicesListCtrl::getInstance()->setPicEnabled(false);
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    // n devices of one channel each; device i's cover at /pic/i.jpg.
    void serveDevices(int n, const std::function<std::string(int)>& channel = nullptr)
    {
        // Builds the list as text. Without a channel function each device is online and not
        // encrypted. For n = 0 the loop adds nothing and the answer is an empty list, which is a
        // valid one.
        std::string list = "{\"devices\":[";
        for (int i = 0; i < n; ++i) {
            if (i) list += ",";
            list += channel ? channel(i) : channelJson(i, true, 0, "", pics.url("/pic/" + std::to_string(i) + ".jpg"));
        }
        list += "]}";
        kit_->sim.setAnswer("/openapi/deviceList", reply("0", list));
    }
    void servePictures(int n)
    {
        // The 64 x 36 pictures are told from the default cover by their size, which coverSeen()
        // relies on.
        for (int i = 0; i < n; ++i) {
            pics.sim.setAnswer("/pic/" + std::to_string(i) + ".jpg", pictureAnswer(jpeg(64, 36, QColor(20 * i, 100, 200))));
        }
    }
    // Starts a refresh and waits for the query to end. True says nothing about its success, as a
    // failed list ends the query too, and the covers may still be loading.
    bool refreshed()
    {
        page->slotGetDevicesList();
        return waitForEvents([&] { return !page->queryRunning(); });
    }
    // Every card's cover request has been answered and handled.
    bool coversDone(int n)
    {
        // First n cover requests, then the picture on the last card. Covers are fetched in card
        // order, so the last one showing means that those before it have been dealt with. The last
        // cover must be a good one, and the request list must have been cleared before the
        // refresh.
        return waitForEvents([&] { return static_cast<int>(pics.paths().size()) >= n; }) &&
               waitForEvents([&] { return coverSeen(n - 1); });
    }
    bool coverSeen(int k)
    {
        // Also false while the card does not exist yet, so it can be polled.
        if (k < 0 || k >= page->cards().size()) return false;
        const QPixmap* p = nullptr;
        const QPixmap shown = page->cards().at(k)->cover()->pixmap();
        (void)p;
        // The default cover is a pixmap as well, so a cover counts as seen once its size differs
        // from the default's.
        return !shown.isNull() && shown.size() != defaultCover().size();
    }
    QPixmap defaultCover() const
    {
        // The path is relative to the working directory, and the file depends on the edition set
        // at the moment of the call.
        return QPixmap(g_isInternational ? QStringLiteral("Skin/big_morenfengmian_en.png")
                                         : QStringLiteral("Skin/big_morenfengmian.png"));
    }
    std::vector<std::string> listQueries() const
    {
        // The paths of the Open API requests since they were last cleared; cover requests go to
        // the other server and are not among them.
        std::vector<std::string> out;
        for (const auto& r : seen()) out.push_back(r.path);
        return out;
    }

    DemoRunFolder run;
    Pictures pics;
    DevicesListView* page = nullptr;
};

TEST_F(DevicesPage, FourteenRecordsGiveTenCardsInRowsOfThree)
{
    for (const bool international : {false, true}) {
        g_isInternational = international;
        serveDevices(14);
        servePictures(14);
        // Forgets the previous round's covers, which would satisfy coversDone() too early and
        // spoil the comparison of the paths.
        pics.sim.clearRequests();
        ASSERT_TRUE(refreshed());
        // The list holds 14 records, but a page shows ten of them.
        ASSERT_EQ(10, page->cards().size());
        const int step = international ? 288 : 256;
        for (int k = 0; k < 10; ++k) {
            const DeviceView* c = page->cards().at(k);
            // Three columns, 326 apart, with a margin of 28. Card 7 is in column 1 of row 2, at x
            // = 326 + 28 = 354 and y = 2 * 256 + 28 = 540, or 604 in the international edition.
            EXPECT_EQ(QPoint((k % 3) * 326 + 28, (k / 3) * step + 28), c->pos()) << k;
            EXPECT_EQ(QSize(306, international ? 268 : 236), c->size());
            EXPECT_EQ(k, c->deviceIndex());
            EXPECT_EQ(QStringLiteral("Cam %1").arg(k), c->nameLabel()->text());
        }
        // Ten cards need four rows: 4 * 256 + 28 = 1052, and 4 * 288 + 28 = 1180 with the taller
        // cards.
        EXPECT_EQ(international ? 1180 : 1052, page->scrollView()->contentWidget()->height());
        const DeviceView* c = page->cards().at(0);
        const QPoint alarm = c->actionButton(2)->pos();
        EXPECT_EQ(international ? QPoint(12, 236) : QPoint(160, 204), alarm);
        EXPECT_EQ(international ? QPoint(157, 236) : QPoint(234, 204), c->actionButton(3)->pos());
        // The shade starts at 200 and reaches the card's lower edge: 200 + 36 = 236, or 200 + 68 =
        // 268 in the international edition.
        EXPECT_EQ(QRect(0, 200, 306, international ? 68 : 36), c->buttonShade()->geometry());
        ASSERT_TRUE(coversDone(10));
        // Pictures strictly in card order, only those of the ten cards.
        std::vector<std::string> expected;
        for (int k = 0; k < 10; ++k) expected.push_back("/pic/" + std::to_string(k) + ".jpg");
        EXPECT_EQ(expected, pics.paths());
        // The international list skips shared and authorised devices; the
        // rest asks for all three lists.
        const auto q = listQueries();
        // Cleared after the paths were copied, so that the second round counts its own queries.
        kit_->sim.clearRequests();
        EXPECT_EQ(international ? 1u : 3u, q.size());
    }
}

// Card 2 fails in three ways, and cards 3 and 4 have to get their pictures all the same.
TEST_F(DevicesPage, AFailedThirdCoverKeepsItsDefaultAndTheChainGoesOn)
{
    qzsim::SimAnswer late = pictureAnswer(jpeg(64, 36, Qt::red));
    late.delayMs = 3000;
    const std::vector<std::pair<const char*, qzsim::SimAnswer>> failures = {
        {"error page", pictureAnswer("<html>oops</html>", 500, "text/html")},
        {"garbage", pictureAnswer(QByteArray(4096, '\x07'))},
        {"time-out", late},
    };
    for (const auto& [name, answer] : failures) {
        // Only the time-out case gets a limit below the 3000 ms of the late answer; the other two
        // must fail by their content.
        DevicesListCtrl::getInstance()->downloader()->setTimeoutMs(std::string(name) == "time-out" ? 300 : 10000);
        serveDevices(5);
        servePictures(5);
        // Has to follow servePictures(), which sets a good picture for the same path.
        pics.sim.setAnswer("/pic/2.jpg", answer);
        pics.sim.clearRequests();
        ASSERT_TRUE(refreshed()) << name;
        ASSERT_EQ(5, page->cards().size());
        // Waits for card 4, which comes after the failing one, so passing here already shows that
        // the chain went on.
        ASSERT_TRUE(coversDone(5)) << name;
        for (int k = 0; k < 5; ++k) {
            const QPixmap shown = page->cards().at(k)->cover()->pixmap();
            if (k == 2) {
                EXPECT_EQ(defaultCover().toImage(), shown.toImage()) << name;
            } else {
                EXPECT_EQ(QSize(64, 36), shown.size()) << name << " card " << k;
            }
        }
        // Each path appears once and in order: a failed cover is not asked for again.
        EXPECT_EQ((std::vector<std::string>{"/pic/0.jpg", "/pic/1.jpg", "/pic/2.jpg", "/pic/3.jpg", "/pic/4.jpg"}),
                  pics.paths())
            << name;
    }
    // The downloader belongs to the singleton, so a changed limit would outlast this test.
    DevicesListCtrl::getInstance()->downloader()->setTimeoutMs(CurlDownload::kDefaultTimeoutMs);
}

TEST_F(DevicesPage, EmptyListOfflineChannelsAndDecryptShades)
{
    // An empty list is a success: no cards, and no error message either.
    serveDevices(0);
    pics.sim.clearRequests();
    ASSERT_TRUE(refreshed());
    EXPECT_TRUE(page->cards().isEmpty());
    EXPECT_FALSE(page->errorLabel()->isVisible());

    // encryptMode 1 without "TCM" asks for a key; with it, or any other mode, not.
    struct Row {
        bool online;
        int encryptMode;
        const char* ability;
        bool shade;
    };
    // The shade needs an online channel, encryptMode 1 and an ability without "TCM". The third row
    // shows that the match is case-sensitive, the last that an offline channel is not asked for a
    // key.
    const Row rows[] = {
        {true, 1, "PTZ", true}, {true, 1, "PTZ,TCM", false}, {true, 1, "tcm", true},
        {true, 2, "", false},   {true, 0, "", false},        {false, 1, "PTZ", false},
    };
    const int n = static_cast<int>(std::size(rows));
    serveDevices(n, [&](int i) {
        return channelJson(i, rows[i].online, rows[i].encryptMode, rows[i].ability,
                           pics.url("/pic/" + std::to_string(i) + ".jpg"));
    });
    servePictures(n);
    ASSERT_TRUE(refreshed());
    ASSERT_EQ(n, page->cards().size());
    for (int i = 0; i < n; ++i) {
        const DeviceView* c = page->cards().at(i);
        // isVisible() is true only while the page itself is shown, which SetUp has seen to.
        EXPECT_EQ(rows[i].shade, c->decryptShade()->isVisible()) << i;
        EXPECT_EQ(rows[i].online, !c->offlineLabel()->isVisible()) << i;
        EXPECT_EQ(rows[i].online && !rows[i].shade, c->playButton()->isVisible()) << i;
        // The exact opposite of the line above: the buttons are shaded whenever the card cannot be
        // played.
        EXPECT_EQ(!rows[i].online || rows[i].shade, c->buttonShade()->isVisible()) << i;
    }
    // The offline card's cover is still fetched, and its delete button answers.
    ASSERT_TRUE(coversDone(n));
    EXPECT_EQ(QSize(64, 36), page->cards().at(n - 1)->cover()->pixmap().size());
    EXPECT_TRUE(page->cards().at(n - 1)->deleteButton()->isVisible());

    // The shade asks for the key: an empty one changes nothing, a typed one
    // lives in the record until the next refresh.
    QSignalSpy asked(page->cards().at(0), &DeviceView::sgnDecryptShadeClicked);
    // Emits the signal directly, without a mouse event.
    page->cards().at(0)->decryptShade()->clicked();
    ASSERT_EQ(1, asked.count());
    EXPECT_EQ(0, asked.at(0).at(0).toInt());
    ASSERT_TRUE(page->decryptKeyBox()->isVisible());
    // Confirms the box with no text typed.
    page->decryptKeyBox()->slotOK();
    EXPECT_TRUE(page->cards().at(0)->decryptShade()->isVisible());
    page->cards().at(0)->decryptShade()->clicked();
    page->decryptKeyBox()->lineEdit()->setText(QStringLiteral("typed-key"));
    page->decryptKeyBox()->slotOK();
    EXPECT_FALSE(page->cards().at(0)->decryptShade()->isVisible());
    EXPECT_TRUE(page->cards().at(0)->playButton()->isVisible());
    // The key is found by the device's id, so it is the controller's record that holds it and not
    // just the card.
    EXPECT_EQ(QStringLiteral("typed-key"), DevicesListCtrl::getInstance()->getDecryptKey(QStringLiteral("SN0")));
    // The refresh builds new records, whose key is the device id again, so the typed key is gone
    // and the shade is back.
    ASSERT_TRUE(refreshed());
    EXPECT_TRUE(page->cards().at(0)->decryptShade()->isVisible());
    EXPECT_EQ(QStringLiteral("SN0"), DevicesListCtrl::getInstance()->getDecryptKey(QStringLiteral("SN0")));
}

TEST_F(DevicesPage, SearchShowsTheMessageOrBuildsTheGridOnce)
{
    // Captured up to the end of the two searches, because the lines printed for each result are
    // counted below.
    testing::internal::CaptureStdout();
    page->slotSearchDevice(QString());
    EXPECT_TRUE(page->errorLabel()->isVisible());
    EXPECT_TRUE(page->hintIcon()->isVisible());
    EXPECT_EQ(QStringLiteral("Please input the device serial number!"), page->errorLabel()->text());
    // An empty serial number is turned down by the page itself, without a request.
    EXPECT_TRUE(seen().empty());

    kit_->sim.setAnswer("/openapi/bindDeviceInfo",
                        reply("0", "{\"deviceId\":\"SN9\",\"deviceTag\":\"t9\",\"deviceAbility\":\"PTZ\","
                                   "\"encryptMode\":0,\"mode\":1,\"channels\":[{\"channelName\":\"A\",\"channelId\":0,"
                                   "\"online\":1},{\"channelName\":\"B\",\"channelId\":1,\"online\":1}]}"));
    // The second round catches handlers that pile up: if each search connected the result once
    // more, round 2 would build two grids and print more than one line.
    for (int round = 1; round <= 2; ++round) {
        const int grids = page->gridsBuilt();
        // Goes through the search bar, so its connection to the page is tested too.
        page->searchBar()->findChild<QLineEdit*>()->setText(QStringLiteral("SN9"));
        page->searchBar()->slotSearchDevice();
        ASSERT_TRUE(waitForEvents([&] { return !page->queryRunning(); }));
        EXPECT_FALSE(page->errorLabel()->isVisible());
        EXPECT_EQ(grids + 1, page->gridsBuilt()) << round;
        // One device with two channels gives two cards.
        ASSERT_EQ(2, page->cards().size());
        EXPECT_EQ(QStringLiteral("B"), page->cards().at(1)->nameLabel()->text());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    // Counts the occurrences; searching on from at + 1 keeps the same one from being found again.
    for (size_t at = out.find("slotSearchResult channelNum = 2"); at != std::string::npos;
         at = out.find("slotSearchResult channelNum = 2", at + 1)) {
        ++lines;
    }
    // One line for each of the two rounds.
    EXPECT_EQ(2u, lines);
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN9\"}", seen().back().paramsJson);

    // A failed search: an empty page and the reason.
    kit_->sim.setAnswer("/openapi/bindDeviceInfo", reply("20007"));
    // The cards of the last good search have to disappear as well.
    page->slotSearchDevice(QStringLiteral("SN404"));
    ASSERT_TRUE(waitForEvents([&] { return !page->queryRunning(); }));
    EXPECT_TRUE(page->cards().isEmpty());
    EXPECT_TRUE(page->errorLabel()->isVisible());
    EXPECT_TRUE(page->errorLabel()->text().contains(QStringLiteral("service code 20007")))
        << page->errorLabel()->text().toStdString();
}

// While a query runs, the page keeps a single waiting request, and a newer one takes its place.
TEST_F(DevicesPage, RequestsDuringAQueryWaitAndOnlyTheNewestRuns)
{
    serveDevices(2);
    servePictures(2);
    qzsim::SimAnswer slow = reply("0", "{\"devices\":[" + channelJson(7, true, 0, "", pics.url("/pic/0.jpg")) + "]}");
    slow.delayMs = 700;
    // This answer lists device 7 instead of the two ordinary ones and takes 700 ms, which leaves
    // time for the two calls below.
    kit_->sim.pushAnswer("/openapi/deviceList", slow);
    kit_->sim.setAnswer("/openapi/bindDeviceInfo",
                        reply("0", "{\"deviceId\":\"SN5\",\"deviceTag\":\"t\",\"deviceAbility\":\"\",\"encryptMode\":0,"
                                   "\"mode\":0,\"channels\":[{\"channelName\":\"Found\",\"channelId\":0,\"online\":1}]}"));
    const int grids = page->gridsBuilt();
    page->slotGetDevicesList();
    // The slot returns while the query is still running, so the calls that follow do overlap with
    // it.
    ASSERT_TRUE(page->queryRunning());
    ASSERT_TRUE(waitForEvents([&] { return !seen().empty(); }));  // the slow answer is on its way
    page->slotGetDevicesList();                               // waits
    page->slotSearchDevice(QStringLiteral("SN5"));           // replaces the waiting refresh
    EXPECT_TRUE(page->cards().isEmpty());
    // queryRunning() stays true from the slow list through the waiting search, so one wait covers
    // both.
    ASSERT_TRUE(waitForEvents([&] { return !page->queryRunning(); }));
    // One grid, for the search result; the outdated list's answer is not built into cards.
    EXPECT_EQ(grids + 1, page->gridsBuilt());
    ASSERT_EQ(1, page->cards().size());
    EXPECT_EQ(QStringLiteral("Found"), page->cards().at(0)->nameLabel()->text());
    // Three paths of the first refresh and one of the search. A second refresh would have added
    // its own list queries.
    const auto q = listQueries();
    // The slow list (with its shared and authorised lists), then the search only.
    ASSERT_EQ(4u, q.size());
    EXPECT_EQ("/openapi/deviceList", q[0]);
    EXPECT_EQ("/openapi/bindDeviceInfo", q[3]);
}

TEST_F(DevicesPage, AFailedListSaysWhy)
{
    // arrange brings about the failure just before the refresh; reason is the part of the message
    // that must name it.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString reason;
    };
    const Case cases[] = {
        {"HTTP status", [&] { kit_->sim.setAnswer("/openapi/deviceList", reply("0", "", 503)); },
         QStringLiteral("HTTP status 503")},
        {"service code", [&] { kit_->sim.setAnswer("/openapi/deviceList", reply("10011")); },
         QStringLiteral("service code 10011")},
        {"no token", [&] { loseToken(); }, QStringLiteral("no valid access token")},
    };
    for (const Case& c : cases) {
        c.arrange();
        ASSERT_TRUE(refreshed()) << c.name;
        EXPECT_TRUE(page->cards().isEmpty());
        EXPECT_TRUE(page->errorLabel()->isVisible()) << c.name;
        EXPECT_TRUE(page->errorLabel()->text().contains(c.reason)) << c.name << ": "
                                                                   << page->errorLabel()->text().toStdString();
        // The last case gives up the token, and the working list below needs one again.
        ASSERT_TRUE(login());
    }
    // A working list takes the message away.
    serveDevices(1);
    servePictures(1);
    ASSERT_TRUE(refreshed());
    // A message left from the failures above would still be visible here.
    EXPECT_FALSE(page->errorLabel()->isVisible());
    EXPECT_EQ(1, page->cards().size());
}

TEST_F(DevicesPage, NoAnswerFromTheServiceSaysSo)
{
    // The Open API at a port where nobody listens (the next test sets it up again).
    ctrl_->reset();
    // Logs in first, so that the missing answer is the reason for the failure and not a missing
    // token.
    ASSERT_TRUE(login());
    OpenApiInitInfo init;
    init.host = QStringLiteral("127.0.0.1");
    // The same port the downloader test uses for "nobody listening"; the connection itself fails,
    // so there is neither an HTTP status nor a service code to show.
    init.port = 1;
    init.caFile = QString::fromStdString(kit_->caFile());
    ctrl_->initOpenApi(&init);
    ASSERT_TRUE(refreshed());
    EXPECT_TRUE(page->cards().isEmpty());
    EXPECT_TRUE(page->errorLabel()->text().contains(QStringLiteral("no answer from the Open API")))
        << page->errorLabel()->text().toStdString();
}

namespace {

// Answers the next confirmation box with OK or Cancel once it shows.
void answerConfirm(bool ok)
{
    // Has to be called before the box opens: the box holds up its caller, and the timer fires from
    // the event loop that runs meanwhile. The timer is on the heap because this function returns
    // long before that.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, ok] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<MyMessageBox*>(w);
            if (box && box->isVisible()) {
                // Stopped before the box is answered, so it cannot fire again. deleteLater() is
                // needed because this code runs inside the timer's own signal.
                timer->stop();
                timer->deleteLater();
                if (ok) box->accept();
                else box->reject();
                return;
            }
        }
    });
    // Looks again every 10 ms until a box is visible.
    timer->start(10);
}

}  // namespace

TEST_F(DevicesPage, UnbindingAsksSendsOffTheGuiThreadAndRefreshes)
{
    serveDevices(2);
    servePictures(2);
    ASSERT_TRUE(refreshed());
    ASSERT_EQ(2, page->cards().size());
    // Drops the refresh's queries, so that what seen() returns belongs to the unbinding.
    kit_->sim.clearRequests();

    // Cancel sends nothing.
    answerConfirm(false);
    page->cards().at(1)->slotDeviceRemove();
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->cards().at(1)->unbinding());
    EXPECT_TRUE(seen().empty());

    // OK: the request runs while the GUI thread keeps turning, then the list comes again.
    qzsim::SimAnswer slow = reply("0");
    // Half a second is long enough to tell a GUI thread that waits from one that goes on.
    slow.delayMs = 500;
    kit_->sim.setAnswer("/openapi/unBindDevice", slow);
    // A 10 ms timer could tick some fifty times during the slow answer. More than five is asked
    // for, which leaves room for a busy machine.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    const int reloads = page->reloads();
    answerConfirm(true);
    // A QPointer turns null when its card is deleted, which is how the rebuilding of the cards is
    // noticed below.
    QPointer<DeviceView> card = page->cards().at(1);
    card->slotDeviceRemove();
    EXPECT_TRUE(card->unbinding());
    // Both conditions are needed: the query is not running before the reload has started, and the
    // reload count alone does not say that the new list has arrived.
    ASSERT_TRUE(waitForEvents([&] { return page->reloads() == reloads + 1 && !page->queryRunning(); }));
    EXPECT_GT(ticks, 5) << "the GUI thread waited for the service";
    EXPECT_TRUE(card.isNull()) << "the cards were rebuilt";
    const auto r = seen();
    ASSERT_GE(r.size(), 2u);
    // The order matters: the list is asked for after the device has been unbound, or it would
    // still contain it.
    EXPECT_EQ("/openapi/unBindDevice", r[0].path);
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\"}", r[0].paramsJson);
    EXPECT_EQ("/openapi/deviceList", r[1].path);

    // A refused unbinding leaves the cards.
    kit_->sim.setAnswer("/openapi/unBindDevice", reply("20008"));
    kit_->sim.clearRequests();
    // The cards were rebuilt, so the pointer has to be taken anew.
    card = page->cards().at(0);
    answerConfirm(true);
    card->slotDeviceRemove();
    ASSERT_TRUE(waitForEvents([&] { return !card->unbinding(); }));
    EXPECT_FALSE(card.isNull());
    // Just the refused unbinding; a reload would have added list queries.
    EXPECT_EQ(1u, seen().size());
}

TEST_F(DevicesPage, CardButtonsLeadAwayWithTheirIndex)
{
    serveDevices(3);
    servePictures(3);
    ASSERT_TRUE(refreshed());
    ASSERT_EQ(3, page->cards().size());
    // The last of three cards, so that an index of 0 sent by mistake would show.
    DeviceView* c = page->cards().at(2);
    // Pairs a click on the card with the page's signal it should lead to, held as a member pointer
    // so that one loop can spy on each.
    struct Way {
        const char* name;
        std::function<void()> click;
        void (DevicesListView::*signal)(int);
    };
    const Way ways[] = {
        {"play", [&] { c->playButton()->clicked(); }, &DevicesListView::sgnPlay},
        {"device record", [&] { c->actionButton(0)->clicked(); }, &DevicesListView::sgnShowLocalRecord},
        {"cloud record", [&] { c->actionButton(1)->clicked(); }, &DevicesListView::sgnShowCloudRecord},
        {"alarms", [&] { c->actionButton(2)->clicked(); }, &DevicesListView::sgnShowAlarmMsgsListView},
        {"setting", [&] { c->actionButton(3)->clicked(); }, &DevicesListView::sgnShowDeviceOperate},
    };
    for (const Way& w : ways) {
        // The previous click has hidden the page; it must be visible again for the check at the
        // end of the round to mean anything.
        page->show();
        QSignalSpy spy(page, w.signal);
        w.click();
        ASSERT_EQ(1, spy.count()) << w.name;
        EXPECT_EQ(2, spy.at(0).at(0).toInt()) << w.name;
        EXPECT_FALSE(page->isVisible()) << w.name;
    }
    page->show();
    // Adding a device belongs to no card, so here just the signal and the hiding are checked.
    QSignalSpy add(page, &DevicesListView::sgnShowAddDevice);
    page->bindButton()->clicked();
    EXPECT_EQ(1, add.count());
    EXPECT_FALSE(page->isVisible());
}
