// Drives sdkdemo's real start-up (runSdkDemo) under an X server: signs in
// against the Open API simulator on 127.0.0.1:443 (HTTPS, a throw-away CA),
// grabs the window from the server and closes it as a user does. Run by
// window_check.sh inside a network namespace of its own, with a session bus
// and an unlocked keyring; it checks what the window shows, the script
// checks the files and the keyring afterwards.
//   window_driver <scenario> <output folder>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QPainter>
#include <QScrollBar>

#include <filesystem>

#include "demo_app/main_form.h"
#include "demo_app/sdkdemo_app.h"
#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_view/alarm_msg_view.h"
#include "demo_view/alarm_msgs_list_view.h"
#include "demo_view/device_add_view.h"
#include "demo_view/device_set_view.h"
#include "demo_view/device_view.h"
#include "demo_view/record_list_scroll_view.h"
#include "demo_view/record_list_view.h"
#include "demo_view/record_play_view.h"
#include "demo_view/record_thumb_view.h"
#include "demo_widgets/dialogs.h"
#include "devicesim_netsdk/net_device.h"
#include "demo_view/devices_list_view.h"
#include "demo_widgets/scroll_view.h"
#include "demo_view/login_select_view.h"
#include "demo_view/ptz_control_view.h"
#include "demo_view/real_play_view.h"
#include "demo_view/video_widget.h"
#include "demo_view/user_login_view.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/page_title.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "openapisim/openapi_simulator.h"
#include "openapisim/test_pki.h"
#include "testsupport/hls_vod.h"
#include "testsupport/nginx.h"
#include "testsupport/picture_frame.h"
#include "testsupport/test_stream.h"
#include "testsupport/tone_check.h"
#include "testsupport/qt_wait.h"

namespace {

using testsupport::waitForEvents;

// The identity is used on both sides: Peers::start hands it to the simulator and fill types it
// into the home page, so the two ends agree only while both read it from here.
const char kAppId[] = "demo-app-7";
const char kSecret[] = "AppSecret-never-logged-91";

// Failed checks are only counted, so a scenario runs on after one and main turns any count above
// zero into exit code 1.
int g_failures = 0;
// The output folder from the second argument, set in main before any scenario runs; captures, the
// talk's recording and the cloud store are written below it.
std::string g_out;

// A failure does not stop the caller. Where later lines depend on the result, the scenario tests
// the condition itself and returns. Each line is flushed at once, so the output up to that point
// is kept even if the process dies in the next step.
void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}

// The data is JSON text that goes in as it is, so callers write its braces and quotes themselves.
// The message stays "ok" unless given, also with an error code, as in answer("OP1009").
qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string(), const std::string& msg = "ok")
{
    qzsim::SimAnswer a;
    a.code = code;
    a.dataJson = data;
    a.msg = msg;
    return a;
}

// The window as the X server has it; more than a few colours in the page
// area means it was painted.
QImage grab(MainForm* w, const char* name)
{
    // Pending paint and layout events are handled first, so the capture holds the state the last
    // step left and not the one before it.
    QCoreApplication::processEvents();
    // The capture is in device pixels and carries its pixel ratio. Callers think in logical
    // coordinates, so colours and mostOf convert before they read pixels.
    const QImage image = w->screen()->grabWindow(w->winId()).toImage();
    image.save(QString::fromStdString(g_out + "/" + name + ".png"));
    return image;
}

// Counts distinct colours on every second pixel of every second line and stops at 17. The callers
// only ask for more than 4, so the exact number beyond that does not matter and the linear search
// stays short.
int colours(const QImage& image, const QRect& logical)
{
    // Device pixels per logical pixel: a capture 969 wide of a 646 wide window gives 1.5. The
    // lower bound of 1 keeps a null image from dividing by zero; its ratio is then 0, the
    // rectangle is empty and the result is 0 colours, which fails the callers' checks.
    const qreal r = image.width() / qreal(std::max(1, image.deviceIndependentSize().toSize().width()));
    const QRect px(QPoint(int(logical.left() * r), int(logical.top() * r)), logical.size() * r);
    std::vector<QRgb> seen;
    for (int y = px.top(); y <= px.bottom() && y < image.height(); y += 2) {
        for (int x = px.left(); x <= px.right() && x < image.width(); x += 2) {
            const QRgb c = image.pixel(x, y);
            if (std::find(seen.begin(), seen.end(), c) == seen.end()) {
                seen.push_back(c);
                if (seen.size() > 16) {
                    return int(seen.size());
                }
            }
        }
    }
    return int(seen.size());
}

QString title(MainForm* w) { return w->titleBar()->titleLabel()->text(); }

// A text as the installed translation shows it.
QString shown(const char* context, const char* text) { return QCoreApplication::translate(context, text); }
// Compares with the translated text, so the same English title works with and without ch.qm:
// translate gives back the source text when no translation is found.
bool titled(MainForm* w, const char* text) { return title(w) == shown("MainForm", text); }

// The comparison is exact and uses whole-number halves. On a 1280x1024 screen at the origin the
// centre is (639, 511), so a window of 1022x670 has to stand at (128, 176).
bool centred(MainForm* w)
{
    const QPoint c = w->screen()->geometry().center();
    return w->pos() == QPoint(c.x() - w->width() / 2, c.y() - w->height() / 2);
}

void fill(MainForm* w, int port)
{
    LoginSelectView* h = w->homePage();
    h->hostField()->setText(QStringLiteral("127.0.0.1"));
    h->portField()->setText(QString::number(port));
    h->appIdField()->setText(QLatin1String(kAppId));
    h->appSecretField()->setText(QLatin1String(kSecret));
}

// The usual end of a scenario: main is blocked in runSdkDemo meanwhile, and its last checks come
// only after that call has returned.
void closeByTitleBar(MainForm* w) { QTest::mouseClick(w->titleBar()->closeButton(), Qt::LeftButton); }

// What the network scenarios talk to. The object lives in main around the whole run, so the
// simulator is there before the window opens and until after it has closed.
struct Peers {
    qzsim::TestPki pki;
    qzsim::OpenApiSimulator sim;  // 127.0.0.1:443
    std::string ca;
    // The certificate comes first, then the options, then the listening, so no request can meet a
    // simulator without its application id and secret. Any port other than 443 counts as a
    // failure, because the scenarios type 443 into the form.
    bool start()
    {
        std::string cert, key;
        if (!pki.create() || !pki.issueServer("sim", {"IP:127.0.0.1", "DNS:localhost"}, &cert, &key)) {
            return false;
        }
        qzsim::OpenApiSimulator::Options o;
        o.appId = kAppId;
        o.appSecret = kSecret;
        sim.setOptions(o);
        // This is a path, not the certificate itself. Main either passes it on with --ca-file or,
        // for the user scenario, copies the file to cert.pem.
        ca = pki.caFile();
        return sim.startHttps(cert, key, 443) == 443;
    }
};

// Home page: sign in as the administrator over HTTPS, then the first
// initialisation of the run stays in force when the fields change.
void adminScenario(MainForm* w, Peers& p, bool fields)
{
    // The scenario runs in two modes. With fields set it types the connection; without, it types
    // nothing and expects what an earlier run saved, so "again" depends on an "admin" run that
    // ended with port 443 in the form.
    if (fields) {
        fill(w, 443);
    } else {
        check(w->homePage()->getHost() == QLatin1String("127.0.0.1") && w->homePage()->getPort() == 443 &&
                  w->homePage()->getAppId() == QLatin1String(kAppId) &&
                  w->homePage()->getAppSecret() == QLatin1String(kSecret),
              "the fields of the last run are back (the secret from the keyring)");
    }
    check(titled(w, "Home Page") && w->size() == QSize(646, 424), "646x424 \"Home Page\"");
    // The second model button exists only outside international mode; there user() is null, as
    // internationalScenario checks, so the flag and the pointer have to agree.
    check(!g_isInternational && w->homePage()->user() != nullptr, "ch.qm loaded: two model buttons");
    const QImage home = grab(w, "home");
    check(colours(home, QRect(0, 0, 646, 424)) > 4, "the home page is painted");

    // The answer is set before the click because the click sends the request.
    p.sim.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"at.window-1\"}"));
    QTest::mouseClick(w->homePage()->admin(), Qt::LeftButton);
    check(waitForEvents([&] { return w->devicesListPage()->isVisible(); }), "administrator sign-in over HTTPS");
    check(titled(w, "Devices List Page") && w->size() == QSize(1022, 670) && centred(w),
          "devices list 1022x670, centred");
    const QImage list = grab(w, "devices");
    check(list.deviceIndependentSize().toSize() == QSize(1022, 670), "the captured window is 1022x670");

    // Another endpoint in the fields: the token follows them, the kit keeps its first.
    qzsim::OpenApiSimulator other;
    qzsim::OpenApiSimulator::Options o;
    o.appId = kAppId;
    o.appSecret = kSecret;
    other.setOptions(o);
    // Port 0 lets the system choose a free port, and the call returns the one chosen. This second
    // endpoint speaks plain HTTP while the first speaks HTTPS.
    const int otherPort = other.startHttp(0);
    other.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"at.window-2\"}"));
    QTest::mouseClick(w->devicesListPage()->back(), Qt::LeftButton);
    check(titled(w, "Home Page") && w->size() == QSize(646, 424) && centred(w),
          "back to the home page, 646x424 centred");
    w->homePage()->portField()->setText(QString::number(otherPort));
    // Forgets the requests of the first sign-in, so that the count further down covers only what
    // reaches the first endpoint after the fields have changed.
    p.sim.clearRequests();
    QTest::mouseClick(w->homePage()->admin(), Qt::LeftButton);
    check(waitForEvents([&] { return w->devicesListPage()->isVisible(); }) && other.requests().size() == 1,
          "the second token comes from the changed fields");
    bool online = false;
    // Only the destination of this request matters; the result in online is not looked at. The
    // request lists are read straight after the call, so the call must have sent its request by
    // the time it returns.
    OpenApiCtrl::getInstance()->deviceOnline(QStringLiteral("DEV1"), &online);
    size_t atFirst = 0;
    for (const qzsim::SimRequest& r : p.sim.requests()) {
        // The text "nline" matches both "online" and "Online", and a request adds 1 whichever of
        // the two conditions holds, never 2.
        atFirst += r.path == "/openapi/deviceOnline" || r.path.find("nline") != std::string::npos ? 1 : 0;
    }
    check(atFirst == 1 && other.requests().size() == 1, "the kit's request still goes to the first endpoint");
    // Back to the first endpoint for the next run's fields.
    QTest::mouseClick(w->devicesListPage()->back(), Qt::LeftButton);
    // The form is left as the "again" run expects to find it; with the second endpoint's port
    // still in the field, that run's check for 443 would fail.
    w->homePage()->portField()->setText(QStringLiteral("443"));
    closeByTitleBar(w);
}

// The user model over HTTPS with the CA as "cert.pem" of the working folder.
void userScenario(MainForm* w, Peers& p)
{
    fill(w, 443);
    QTest::mouseClick(w->homePage()->user(), Qt::LeftButton);
    UserLoginView* u = w->userLoginPage();
    check(u->isVisible() && titled(w, "User Model Login Page"), "user model page");
    u->phoneField()->setText(QStringLiteral("13800000000"));
    // The scenario clicks "enter" twice with a different answer each time: first TK1004, which
    // sends the user to the binding, and after the binding a token. Each setAnswer for this path
    // takes the place of the one before.
    p.sim.setAnswer("/openapi/userTokenByAccount", answer("TK1004", "", "not bound"));
    QTest::mouseClick(u->enter(), Qt::LeftButton);
    // The message is read only once the page is no longer busy; before that it could still be the
    // text of an earlier step.
    check(waitForEvents([&] { return !u->busy(); }) &&
              u->message()->text() == shown("UserLoginView", "The mobile phone number hasn't been bound to your "
                                                             "application, please click \"User Bind\"!"),
          "TK1004 asks for the binding");
    grab(w, "user-tk1004");
    // TK1001 arrives as an error code, yet the page has to treat it like a successful binding and
    // point the user to the devices list.
    p.sim.setAnswer("/openapi/userBindNoVerify", answer("TK1001", "", "bound already"));
    QTest::mouseClick(u->bindButton(), Qt::LeftButton);
    check(waitForEvents([&] { return !u->busy(); }) &&
              u->message()->text() == shown("UserLoginView", "The mobile phone number has been bound to your "
                                                             "application, please click \"Enter the Devices List\"!"),
          "TK1001 counts as bound");
    p.sim.setAnswer("/openapi/userTokenByAccount", answer("0", "{\"userToken\":\"ut.window-3\"}"));
    QTest::mouseClick(u->enter(), Qt::LeftButton);
    check(waitForEvents([&] { return w->devicesListPage()->isVisible(); }) && w->size() == QSize(1022, 670) && centred(w),
          "user sign-in leads to the devices list, 1022x670 centred");
    QTest::mouseClick(w->devicesListPage()->back(), Qt::LeftButton);
    // Back leads to the page the list was opened from: the login page here, the home page in
    // adminScenario.
    check(u->isVisible() && titled(w, "User Model Login Page"), "back leads to the user login page");
    closeByTitleBar(w);
}

// The service holds its reply: the window keeps painting, the buttons are
// off, and closing works at once.
void holdScenario(MainForm* w, Peers& p)
{
    fill(w, 443);
    qzsim::SimAnswer slow = answer("0", "{\"accessToken\":\"at.window-4\"}");
    // Four seconds leave ample room for the steps below, which need little more than the eleven
    // ticks of a 10 ms timer, about 110 ms.
    slow.delayMs = 4000;
    p.sim.setAnswer("/openapi/accessToken", slow);
    QTest::mouseClick(w->homePage()->admin(), Qt::LeftButton);
    check(waitForEvents([&] { return p.sim.requests().size() == 1; }), "the token request reached the service");
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // The wait ends on whichever comes first, enough ticks or the end of the request. The check
    // after it demands both many ticks and a page still busy, so a reply that came too early fails
    // the check instead of passing unnoticed.
    waitForEvents([&] { return ticks > 10 || !w->homePage()->busy(); });
    check(w->homePage()->busy() && ticks > 10, "the event loop runs while the reply is held");
    check(!w->homePage()->admin()->isEnabled() && !w->homePage()->user()->isEnabled(), "the buttons are disabled");
    // Changing a field forces the page to repaint while the request is open. The right id is put
    // back before the close, so the placeholder is not what the form holds when the window goes.
    w->homePage()->appIdField()->setText(QStringLiteral("typed-while-waiting"));
    const QImage during = grab(w, "held");
    check(colours(during, QRect(0, 0, 646, 424)) > 4, "the window repaints while the reply is held");
    w->homePage()->appIdField()->setText(QLatin1String(kAppId));
    closeByTitleBar(w);
    // Checked without waiting: the close has to take effect within the click and must not hang on
    // the reply, which is still held back.
    check(!w->isVisible(), "closing works while the request runs");
}

// Chinese texts from ch.qm in a font that has their glyphs.
void chineseScenario(MainForm* w)
{
    check(!g_isInternational && w->homePage()->user() != nullptr, "ch.qm loaded: two model buttons");
    const QString t = title(w);
    // Compared with a literal and not through shown(), which would return the English source for a
    // missing translation and so agree with an untranslated title.
    check(t == QString::fromUtf8("首页"), "the title is translated");
    const QFontMetrics fm(w->titleBar()->titleLabel()->font());
    bool glyphs = true;
    // The title and the button's text are both looked up in the title label's font. One missing
    // glyph is enough to make the result false.
    for (const QChar c : t + w->homePage()->admin()->text()) {
        glyphs = glyphs && fm.inFontUcs4(c.unicode());
    }
    check(glyphs, "a font with the Chinese glyphs is there (fonts-wqy-microhei)");
    grab(w, "chinese");
    closeByTitleBar(w);
}

void internationalScenario(MainForm* w)
{
    check(g_isInternational && w->homePage()->user() == nullptr, "no ch.qm: international mode, one model button");
    // Lets pending resize and layout events run before the button's width is read; 646 is the full
    // width of the home page.
    QCoreApplication::processEvents();
    check(w->homePage()->admin()->width() == 646, "the one button takes the whole bar");
    check(titled(w, "Home Page"), "English title");
    grab(w, "international");
    closeByTitleBar(w);
}

// The window manager's close: no title bar click, the settings still saved.
void wmCloseScenario(MainForm* w)
{
    fill(w, 443);
    // A secret different from kSecret, so a value found after this run can be told from one that
    // another scenario stored.
    w->homePage()->appSecretField()->setText(QStringLiteral("Secret-of-wm-close-77"));
    w->move(40, 30);
    // Closes the widget directly, so the title bar button's click handler has no part in what is
    // saved.
    w->close();
}

// Logical places of the pages' widgets, one a line, for the scale comparison.
void layoutScenario(MainForm* w)
{
    QFile f(QString::fromStdString(g_out + "/rects.txt"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Writes one line for each descendant widget, hidden ones included, with its place relative to
    // the main window. A QLabel of 100x30 at (10, 20) on the home page gives "home QLabel 10,20
    // 100x30". The numbers are logical, so runs at different scales can be compared line by line.
    auto dump = [&](QWidget* page, const char* name) {
        for (QWidget* child : page->findChildren<QWidget*>()) {
            const QRect r(child->mapTo(w, QPoint(0, 0)), child->size());
            f.write(QStringLiteral("%1 %2 %3,%4 %5x%6\n")
                        .arg(QLatin1String(name), QLatin1String(child->metaObject()->className()))
                        .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                        .toUtf8());
        }
    };
    const QImage image = grab(w, "layout");
    dump(w->homePage(), "home");
    // The one line in device pixels: it changes with the scale factor while the widget lines
    // should not.
    f.write(QByteArray("capture ") + QByteArray::number(image.width()) + "x" + QByteArray::number(image.height()) + "\n");
    fill(w, 443);
    // The user page is opened before it is dumped, so its lines give the places it has when shown.
    QTest::mouseClick(w->homePage()->user(), Qt::LeftButton);
    dump(w->userLoginPage(), "user");
    f.close();
    closeByTitleBar(w);
}

// A cover: a solid colour with its number written on it, as a JPEG.
QByteArray coverJpeg(int k, const QColor& colour)
{
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(64);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("%1").arg(k));
    // The painter has to let go of the image before it is encoded.
    p.end();
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    // JPEG loses some colour accuracy, which is why the captures are compared through mostOf and
    // sameColour and not pixel by pixel. The size of 320x180 also matters: devicesScenario tells a
    // fetched cover from the default picture by it.
    image.save(&b, "JPG", 90);
    return out;
}

// Steps the hue by 37 degrees and wraps at 360, so neighbouring numbers get clearly different
// colours: 0 gives hue 0, 1 gives 37 and 10 gives 370 - 360 = 10.
QColor coverColour(int k) { return QColor::fromHsv((k * 37) % 360, 200, 200); }

// The colour most pixels of a logical rectangle of the capture have.
QColor mostOf(const QImage& image, const QRect& logical)
{
    const qreal r = image.width() / qreal(std::max(1, image.deviceIndependentSize().toSize().width()));
    std::map<QRgb, int> count;
    for (int y = int(logical.top() * r); y < int(logical.bottom() * r) && y < image.height(); y += 3) {
        for (int x = int(logical.left() * r); x < int(logical.right() * r) && x < image.width(); x += 3) {
            // Keeps the upper four bits of each channel and drops the alpha, so slightly different
            // shades from JPEG noise or scaling fall into one group: 200 (0xc8) counts as 192
            // (0xc0). The result can therefore be up to 15 below the true value in a channel.
            ++count[image.pixel(x, y) & 0xf0f0f0u];
        }
    }
    // With no pixel sampled, for instance when the rectangle lies outside the image, black is
    // returned. On a tie the smaller colour value wins, because the map is ordered and only a
    // larger count replaces the best.
    QRgb best = 0;
    int most = -1;
    for (const auto& [c, n] : count) {
        if (n > most) {
            best = c;
            most = n;
        }
    }
    return QColor::fromRgb(best);
}

// Each channel may differ by at most 39, which takes in the up to 15 lost in mostOf as well as the
// JPEG error. 200 against 192 passes, 200 against 160 does not.
bool sameColour(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// Talk while the live video plays: the relay hands out an ONVIF server's
// back channel, which records what arrives; the play library's microphone
// is a 1 kHz tone, so the recording must be that tone. The button again
// ends the talk and nothing more arrives.
void talkStep(MainForm* w, RealPlayView* live, Peers& p, int livePort)
{
    const QString recorded = QString::fromStdString(g_out + "/talk.alaw");
    QProcess talker;
    talker.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QZ_PEER_SCRIPTS "/gst_onvif_talk.py"), QStringLiteral("--record"), recorded,
                  QStringLiteral("--freq"), QStringLiteral("440"), QStringLiteral("--report-sessions")});
    QByteArray said;
    const bool listening = waitForEvents([&] {
        said += talker.readAllStandardOutput();
        // The output may arrive in pieces, so it is collected in said, and the wait goes on until
        // the line with the port has its line end; otherwise a half-received number could be read.
        return said.contains("port ") && said.indexOf('\n', said.indexOf("port ")) > 0;
    });
    // From "port 8554" and a line end this takes the text after the first five characters, cuts it
    // at the line end and gets 8554. Text that is no number gives 0, which the check below treats
    // as a server that did not start.
    const int port = listening ? said.mid(said.indexOf("port ") + 5).split('\n').first().trimmed().toInt() : 0;
    check(port > 0, "the talk's ONVIF server runs");
    if (port <= 0) {
        return;
    }
    // A new QFileInfo for each call reads the size afresh, where a kept one may return a cached
    // value. It gives 0 while the file does not exist.
    auto bytes = [&] { return QFileInfo(recorded).size(); };
    // The relay address now names the talk's server. The live video is already connected to its
    // own server and plays on.
    p.sim.setAnswer("/openapi/transferStream",
                    answer("0", "{\"url\": \"rtsp://127.0.0.1:" + std::to_string(port) + "/talk\"}"));
    const QString prefix = shown("RealPlayView", "Status>>>");
    QTest::mouseClick(live->talkButton(), Qt::LeftButton);
    const bool talking =
        waitForEvents([&] { return live->statusLabel()->text() == prefix + shown("RealPlayView", "Talk start."); }, 60000);
    check(talking, "talk: " + live->statusLabel()->text().toStdString());
    // Two seconds of A-law at 8 kHz reach the back channel.
    const bool heard = waitForEvents([&] {
        said += talker.readAllStandardOutput();
        return bytes() >= 16000;
    }, 60000);
    check(heard, "the talk reaches the server's back channel (" + std::to_string(bytes()) + " bytes)");
    QFile f(recorded);
    f.open(QIODevice::ReadOnly);
    const QByteArray raw = f.readAll();
    // A-law has one byte for each sample, so the 16000 bytes waited for are 16000 samples, two
    // seconds at 8 kHz.
    const std::vector<double> tone = testsupport::decodeAlaw(std::vector<uint8_t>(raw.begin(), raw.end()));
    // One second of samples is searched between 500 and 1500, a range that leaves out the 440
    // given to the script. With less than a second recorded the peak is 0 and the check below
    // fails.
    const double peak = tone.size() >= 8000 ? testsupport::peakFrequency(tone.data(), 8000, 8000, 500, 1500) : 0;
    // The lowest purity of the first two seconds, cut into 16000 / 160 = 100 windows of 20 ms. A
    // short gap hardly moves the peak over a whole second but spoils its own window. A recording
    // that is too short starts from 0, so it cannot pass for want of windows.
    double purest = tone.size() >= 16000 ? 1.0 : 0.0;
    for (size_t at = 0; at + 160 <= 16000 && at + 160 <= tone.size(); at += 160) {
        purest = std::min(purest, testsupport::purity(tone.data() + at, 160, 1000.0, 8000));
    }
    check(std::abs(peak - 1000.0) < 10.0 && purest > 0.95,
          "the back channel hears the microphone's 1 kHz, whole (" + std::to_string(peak) + " Hz, every 20 ms window " +
              std::to_string(purest) + " pure)");
    grab(w, "live-talking");
    QTest::mouseClick(live->talkButton(), Qt::LeftButton);
    // The label is read without waiting, so the stop has to be done within the click.
    check(live->statusLabel()->text() == prefix + shown("RealPlayView", "Talk stop."),
          "the button again stops the talk: " + live->statusLabel()->text().toStdString());
    // What was under way has arrived once a second of pictures has shown; then nothing more for another second.
    VideoWidget* video = live->videoArea();
    // The live video's picture counter serves as the clock here: it keeps running after the talk
    // has ended, and 25 pictures are about one second.
    int at = video->frames();
    waitForEvents([&] { return video->frames() >= at + 25; });
    const qint64 settled = bytes();
    at = video->frames();
    waitForEvents([&] { return video->frames() >= at + 25; });
    check(bytes() == settled, "nothing reaches the back channel after the stop");
    check(waitForEvents([&] {
              said += talker.readAllStandardOutput();
              return said.contains("teardown") && said.contains("closed");
          }),
          "the talk's server saw its TEARDOWN and the connection end");
    // Puts the live server's address back. The caller presses play once more after this step and
    // would otherwise be sent to the talk's server.
    p.sim.setAnswer("/openapi/transferStream",
                    answer("0", "{\"url\": \"rtsp://127.0.0.1:" + std::to_string(livePort) + "/live\"}"));
    // The end of its input is the script's signal to finish; terminate is used only if it is still
    // running after ten seconds.
    talker.closeWriteChannel();
    if (!talker.waitForFinished(10000)) {
        talker.terminate();
        talker.waitForFinished(10000);
    }
    check(talker.state() == QProcess::NotRunning, "the talk's server ended");
}

// Live video of card 0 from gst-rtsp-server, handed out by the simulator as
// the device's relay: the page says "Start play[HD].", a snapshot and a
// recording land in their folders, and back sends TEARDOWN.
void liveScenario(MainForm* w, Peers& p)
{
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QZ_PEER_SCRIPTS "/gst_rtsp_server.py"), QStringLiteral("--mount"),
                  QStringLiteral("/live"), QStringLiteral("--report-sessions")});
    QByteArray said;
    const bool listening = waitForEvents([&] {
        said += server.readAllStandardOutput();
        return said.contains("port ") && said.contains('\n');
    });
    const int port = listening ? said.mid(said.indexOf("port ") + 5).split('\n').first().trimmed().toInt() : 0;
    if (port <= 0) {
        check(false, "gst-rtsp-server runs (python3-gi, gir1.2-gst-rtsp-server-1.0)");
        return;
    }
    p.sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
    p.sim.setAnswer("/openapi/deviceInfo", answer("0", "{\"platForm\": 2, \"keyRule\": 1, \"port\": 37777, "
                                                     "\"userName\": \"\", \"ability\": \"Talk\", \"password\": \"\"}"));
    p.sim.setAnswer("/openapi/transferStream",
                    answer("0", "{\"url\": \"rtsp://127.0.0.1:" + std::to_string(port) + "/live\"}"));
    DevicesListView* page = w->devicesListPage();
    RealPlayView* live = w->realPlayPage();
    // The event loop keeps turning while the kit connects.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    QTest::mouseClick(page->cards().at(0)->playButton(), Qt::LeftButton);
    // Taken right after the click to tell two kinds of waiting apart. A handler that turned a
    // nested event loop until the video came would push this number up; one that blocked the
    // thread later would keep the ticks after it down.
    const int ticksAtClick = ticks;
    // Put together from separately translated parts; in English it reads "Status>>>Start
    // play[HD].".
    const QString started = shown("RealPlayView", "Status>>>") + shown("RealPlayView", "Start play") +
                            QStringLiteral("[") + shown("RealPlayView", "HD") + QStringLiteral("].");
    const bool playing = waitForEvents([&] { return live->statusLabel()->text() == started; });
    tick.stop();
    check(playing, "live video from gst-rtsp-server: " + live->statusLabel()->text().toStdString());
    check(ticksAtClick < 3 && ticks > ticksAtClick + 3,
          "the window keeps running while the kit connects (" + std::to_string(ticks - ticksAtClick) + " ticks)");
    // Pictures painted by Qt: two captures of the video area some 25 pictures
    // apart are not uniform and differ.
    VideoWidget* video = live->videoArea();
    const QRect area(video->mapTo(w, QPoint(0, 0)), video->size());
    check(waitForEvents([&] { return video->frames() > 5; }), "pictures reach the video area");
    const QImage first = grab(w, "live-playing");
    const int at = video->frames();
    waitForEvents([&] { return video->frames() >= at + 25; });
    const QImage second = grab(w, "live-playing-later");
    const qreal r = first.width() / qreal(std::max(1, first.deviceIndependentSize().toSize().width()));
    // The video area in device pixels, needed because copy works on the raw image. Comparing only
    // this part keeps a change elsewhere in the window from counting as a moving picture.
    const QRect px(QPoint(int(area.left() * r), int(area.top() * r)), area.size() * r);
    check(colours(first, area) > 4 && colours(second, area) > 4, "the captured video area is not uniform");
    check(first.copy(px) != second.copy(px), "the two captures of the video area differ");
    // Relative to the working folder of the run; the snapshot and the recording are looked for
    // below it.
    QDir().mkpath(QStringLiteral("data"));
    QTest::mouseClick(live->snapButton(), Qt::LeftButton);
    check(live->statusLabel()->text().endsWith(shown("RealPlayView", "Snapshot succeed.")),
          "snapshot: " + live->statusLabel()->text().toStdString());
    QTest::mouseClick(live->recordButton(), Qt::LeftButton);
    // Stop once the recording holds some of the stream.
    waitForEvents([&] {
        // Waits for the first MP4 to grow beyond 200000 bytes, since a stop right after the start
        // could leave a file with no pictures in it.
        const QStringList r = QDir(QStringLiteral("data/records")).entryList({QStringLiteral("*.mp4")});
        return !r.isEmpty() && QFileInfo(QDir(QStringLiteral("data/records")).filePath(r.first())).size() > 200000;
    });
    QTest::mouseClick(live->recordButton(), Qt::LeftButton);
    // The name pattern comes from the list in devicesScenario: device "SN0", tag "t", channel 0.
    // Exactly one match is expected, so files left from an earlier run in the same folder would
    // fail the check.
    const QStringList shots = QDir(QStringLiteral("data/pictures")).entryList({QStringLiteral("*_SN0_t_0_real.jpg")});
    const QStringList records = QDir(QStringLiteral("data/records")).entryList({QStringLiteral("*_SN0_t_0.mp4")});
    check(shots.size() == 1, "the snapshot is in data/pictures");
    check(records.size() == 1, "the recording is in data/records");
    // The script can take the two paths from these lines. The temporary byte arrays last until
    // printf has returned, so their pointers are valid during the call.
    std::printf("snapshot %s\nrecording %s\n",
                shots.isEmpty() ? "" : QDir(QStringLiteral("data/pictures")).absoluteFilePath(shots.first()).toUtf8().constData(),
                records.isEmpty() ? "" : QDir(QStringLiteral("data/records")).absoluteFilePath(records.first()).toUtf8().constData());
    talkStep(w, live, p, port);
    // Back from full screen with the panel open: normal window, panel folded, TEARDOWN.
    live->ptzView()->slotArrowClicked();
    QTest::mouseClick(live->fullScreenButton(), Qt::LeftButton);
    // In full screen the page is a top-level window of its own, which is why isWindow is part of
    // the check here and has to be false again after going back.
    check(live->fullScreen() && live->isWindow(), "full screen");
    grab(w, "live-full-screen-left");
    QTest::mouseClick(live->backButton(), Qt::LeftButton);
    check(waitForEvents([&] {
              said += server.readAllStandardOutput();
              return said.contains("teardown");
          }),
          "back from full screen sends TEARDOWN to the RTSP server");
    check(!live->fullScreen() && !live->isWindow() && !live->ptzView()->isShowWhole() && !live->isVisible(),
          "back from full screen: normal window, panel folded, page hidden");

    // The server goes away while the video plays: the page says so, the
    // window keeps answering.
    QTest::mouseClick(page->cards().at(0)->playButton(), Qt::LeftButton);
    check(waitForEvents([&] { return live->statusLabel()->text() == started; }), "playing again");
    // The server is ended in the middle of playing and not waited for, so the page has to notice
    // the loss by itself.
    server.closeWriteChannel();
    server.terminate();
    const QString failed = shown("RealPlayView", "Status>>>") + shown("RealPlayView", "Play failed!");
    // Only the beginning is compared, so the page may add details after the failure text.
    const bool ended = waitForEvents([&] { return live->statusLabel()->text().startsWith(failed); });
    check(ended, "a server that goes away ends in: " + live->statusLabel()->text().toStdString());
    check(!live->snapButton()->isBtnEnabled(), "the tools are off after the failure");
    QTest::mouseClick(live->backButton(), Qt::LeftButton);
    check(waitForEvents([&] { return page->isVisible(); }), "back to the list after the failure");
    server.closeWriteChannel();
    server.terminate();
    // Waits for the process to end before the QProcess goes out of scope; its destructor would
    // kill a process that is still running.
    server.waitForFinished(10000);
}

// The first cloud record played from the store (nginx serving four
// one-second slices of private frames): hovering its tile shows the play
// button; the playback page's picture moves, the record ends, and back
// returns to the cloud records list.
void cloudPlayStep(MainForm* w, Peers& p, RecordListView* rec)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(g_out) / "cloud-store";
    // The folder for the slices has to exist before the playlist is written into it.
    fs::create_directories(root / "kav");
    testsupport::PrivateStream frames;
    std::string error;
    if (!testsupport::makeStream(root.string(), "h264", 320, 240, 100, 25, 25, frames, &error)) {
        check(false, "the store's record is made: " + error);
        return;
    }
    // Frames go into slices by i / 25: 0 to 24 into the first, 75 to 99 into the fourth. The 100
    // frames asked for above, these four slices and the four durations of 1.0 belong together;
    // more frames would index past the end of the vector.
    std::vector<std::vector<uint8_t>> slices(4);
    for (size_t i = 0; i < frames.frames.size(); ++i) {
        slices[i / 25].insert(slices[i / 25].end(), frames.frames[i].begin(), frames.frames[i].end());
    }
    testsupport::writeHlsPlaylist(root / "kav", slices, std::vector<double>(4, 1.0), "kav", ".kav", {});
    testsupport::NginxServer store;
    // In nginx, $arg_path is the query argument "path", so a request with path=x is answered with
    // the file /kav/x, or with 404 if there is none.
    testsupport::NginxServer::Options o;
    // The kit asks the store where each private-frame slice lies.
    o.serverLines = "    location = /openapi/generateKavUrlByPath { try_files /kav/$arg_path =404; }\n";
    if (!store.start(root, o)) {
        check(false, "nginx serves the cloud store");
        return;
    }
    p.sim.setAnswer("/openapi/queryCloudRecordDomain",
                    answer("0", "{\"host\":\"127.0.0.1\",\"httpPort\":\"" + std::to_string(store.port()) +
                                    "\",\"httpsPort\":\"1\"}"));
    p.sim.setAnswer("/openapi/generateRecordUrlById", answer("0", "{\"url\":\"" + store.base() + "/kav/index.m3u8\"}"));
    // The order of findChildren says nothing about places on the screen, so the first record's
    // tile is searched by position: the topmost visible one, and the leftmost among those at the
    // same height.
    RecordThumbView* tile = nullptr;
    for (RecordThumbView* t : rec->grid()->findChildren<RecordThumbView*>()) {
        if (t->isVisible() && (tile == nullptr || t->y() < tile->y() || (t->y() == tile->y() && t->x() < tile->x()))) {
            tile = t;
        }
    }
    if (tile == nullptr) {
        check(false, "the first record's tile");
        return;
    }
    // The play button shows only while the pointer is over the tile, so the click below needs this
    // move first.
    QTest::mouseMove(tile->picture(), tile->picture()->rect().center());
    check(waitForEvents([&] { return tile->playButton()->isVisible(); }), "hovering the tile shows its play button");
    RecordPlayView* play = w->recordPlayPage();
    QTest::mouseClick(tile->playButton(), Qt::LeftButton);
    check(waitForEvents([&] { return play->isVisible() && !rec->isVisible(); }) && titled(w, "Cloud Records Playback Page") &&
              w->size() == QSize(1022, 670),
          "the tile's play button leads to the record playback page");
    check(play->currentRecordIndex() == 0, "the first record plays");
    VideoWidget* video = play->picture();
    // Counts pictures painted, not merely received, because the captures that follow read what is
    // on the screen.
    const bool painted = waitForEvents([&] { return video->picturesPainted() > 5; }, 30000);
    check(painted, "the record's pictures reach the page: " + play->statusLabel()->text().toStdString());
    const QRect area(video->mapTo(w, QPoint(0, 0)), video->size());
    const QImage first = grab(w, "record-playing");
    const int at = video->picturesPainted();
    waitForEvents([&] { return video->picturesPainted() >= at + 25; });
    const QImage second = grab(w, "record-playing-later");
    const qreal r = first.width() / qreal(std::max(1, first.deviceIndependentSize().toSize().width()));
    const QRect px(QPoint(int(area.left() * r), int(area.top() * r)), area.size() * r);
    check(colours(first, area) > 4 && first.copy(px) != second.copy(px), "the record's picture moves");
    const QString finished = shown("RecordPlayView", "Status>>>") + shown("RecordPlayView", "Record playback finished.");
    const bool ended = waitForEvents([&] { return play->statusLabel()->text() == finished; }, 30000);
    check(ended, "the record ends: " + play->statusLabel()->text().toStdString());
    check(play->playButton()->isVisible(), "the play button shows at the end");
    // Both numbers are the record's length in seconds, from the times 1700000000 and 1700000004
    // that pagesScenario gives the first record.
    check(play->slider()->maximum() == 4 && play->slider()->value() == 4, "the slider stands at the record's end");
    grab(w, "record-finished");
    QTest::mouseClick(play->backButton(), Qt::LeftButton);
    check(waitForEvents([&] { return rec->isVisible() && !play->isVisible(); }) && titled(w, "Cloud Records List Page"),
          "back from the playback to the cloud records list");
}

// The pages behind a card and "Bind Device": alarms with their pictures and
// the big picture, the device setting, the binding with the simulated device
// found on the local network, and the cloud records; each captured, each
// back to the list.
void pagesScenario(MainForm* w, Peers& p, qzsim::OpenApiSimulator& pictures, int picPort)
{
    DevicesListView* list = w->devicesListPage();
    // Pages begin below the title bar, so its height is added to every place that is computed in
    // window coordinates.
    const int pageTop = w->titleBar()->height();
    auto url = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(picPort) + path; };
    // Registers a raw JPEG under the path, with colour and number taken from k. Each group has its
    // own range, 20 and 30 upwards for alarms and 40 upwards for records, so a check can work out
    // the expected colour from the same number.
    auto picture = [&](const std::string& path, int k) {
        qzsim::SimAnswer a;
        a.plain = true;
        a.hasRawBody = true;
        a.contentType = "image/jpeg";
        a.rawBody = coverJpeg(k, coverColour(k)).toStdString();
        pictures.setAnswer(path, a);
    };
    auto backToList = [&](const char* what) {
        check(waitForEvents([&] { return list->isVisible() && titled(w, "Devices List Page"); }) &&
                  w->size() == QSize(1022, 670),
              std::string("back from ") + what + " to the devices list");
        // Going back may start a new query of the list. The next step clicks a card by index, so
        // the ten cards have to be there again before it goes on.
        waitForEvents([&] { return !list->queryRunning() && list->cards().size() == 10; });
    };

    // Alarms of today: six tiles with their pictures, the big picture of the first two.
    std::string alarms = "{\"alarmCount\":6,\"alarms\":[";
    for (int i = 0; i < 6; ++i) {
        picture("/alarm/t" + std::to_string(i), 20 + i);
        picture("/alarm/b" + std::to_string(i), 30 + i);
        alarms += std::string(i ? "," : "") + "{\"thumbUrl\":\"" + url("/alarm/t" + std::to_string(i)) +
                  "\",\"deviceId\":\"SN0\",\"alarmId\":" + std::to_string(700 + i) + ",\"picUrls\":[\"" +
                  url("/alarm/b" + std::to_string(i)) + "\"],\"alarmTime\":\"2024-03-05 10:00:0" + std::to_string(i) +
                  "\"}";
    }
    p.sim.setAnswer("/openapi/getAlarmMessage", answer("0", alarms + "]}"));
    // The card's action buttons are addressed by index: 0 opens the device records, 1 the cloud
    // records, 2 the alarms and 3 the setting.
    QTest::mouseClick(list->cards().at(0)->actionButton(2), Qt::LeftButton);
    AlarmMsgsListView* alarmPage = w->alarmPage();
    check(waitForEvents([&] { return alarmPage->isVisible(); }) && titled(w, "Alarm Messages List Page"),
          "a card's \"Alarm Messages\" leads to the alarm page");
    check(waitForEvents([&] { return alarmPage->tiles().size() == 6 && !alarmPage->fetchingSmallPics(); }),
          "six alarms with their pictures");
    const QImage alarmShot = grab(w, "alarms");
    const int tileTop = pageTop + 43 + 64;
    for (int i : {0, 5}) {
        // A 60x40 patch inside the tile: four tiles to a row, 248 apart, with rows 186 apart.
        // Alarm 5 is column 1 of row 1, so its patch starts at x = 248 + 60 = 308 and 186 + 58 =
        // 244 below tileTop. Alarms 0 and 5 together cover both rows.
        const QRect r((i % 4) * 248 + 20 + 40, tileTop + (i / 4) * 186 + 18 + 40, 60, 40);
        check(sameColour(mostOf(alarmShot, r), coverColour(20 + i)),
              "the capture shows the picture of alarm " + std::to_string(i));
    }
    QTest::mouseDClick(alarmPage->tiles().at(0)->pictureLabel(), Qt::LeftButton);
    AlarmMsgBigPicView* big = alarmPage->bigPicView();
    check(waitForEvents([&] { return big->isVisible() && !alarmPage->tiles().at(0)->bigPicture().isNull(); }),
          "a double click opens the alarm's big picture");
    check(!big->lastArrow()->isBtnEnabled() && big->nextArrow()->isBtnEnabled(), "first alarm: only \"next\"");
    QCoreApplication::processEvents();
    // The big picture is captured through its own window id, as grab only takes the main form. The
    // rectangle below is therefore relative to this window, without the title bar offset.
    const QImage bigShot = big->screen()->grabWindow(big->winId()).toImage();
    bigShot.save(QString::fromStdString(g_out + "/alarm-big-picture.png"));
    check(sameColour(mostOf(bigShot, QRect(300, 200, 200, 100)), coverColour(30)), "the big picture is the alarm's");
    QTest::mouseClick(big->nextArrow(), Qt::LeftButton);
    // The second alarm's big picture is loaded when it is asked for, so both the tile's picture
    // and the enabled "last" arrow are waited for.
    check(waitForEvents([&] { return !alarmPage->tiles().at(1)->bigPicture().isNull() && big->lastArrow()->isBtnEnabled(); }),
          "\"next\" shows the second alarm's big picture");
    QTest::mouseClick(big->closeButton(), Qt::LeftButton);
    check(!big->isVisible(), "the big picture closes");
    QTest::mouseClick(alarmPage->backButton(), Qt::LeftButton);
    backToList("the alarms");

    // The device setting: alarm on, storage off, an upgrade offered; the alarm switch goes off.
    p.sim.setAnswer("/openapi/bindDeviceInfo",
                    answer("0", "{\"deviceId\":\"SN0\",\"channels\":[{\"channelId\":0,\"alarmStatus\":1}]}"));
    // These answers are set before the page is opened, since it asks for its state on opening and
    // busy stays true until that is done.
    p.sim.setAnswer("/openapi/getStorageStrategy", answer("0", "{\"status\":0}"));
    p.sim.setAnswer("/openapi/deviceVersionList", answer("0", "{\"versions\":[{\"canBeUpgrade\":1}]}"));
    p.sim.setAnswer("/openapi/modifyDeviceAlarmStatus", answer("0"));
    QTest::mouseClick(list->cards().at(0)->actionButton(3), Qt::LeftButton);
    DeviceSetView* set = w->deviceSetPage();
    check(waitForEvents([&] { return set->isVisible() && !set->busy(); }) && titled(w, "Device Setting Page"),
          "a card's \"Device Setting\" leads to the setting page");
    check(set->alarmOn() && !set->storageOn() && set->upgradeButton()->isVisible(),
          "alarm on, storage off, an upgrade offered");
    grab(w, "settings");
    QTest::mouseClick(set->alarmSwitch(), Qt::LeftButton);
    check(waitForEvents([&] { return !set->busy() && !set->alarmOn(); }), "the alarm switch goes off");
    QTest::mouseClick(set->backButton(), Qt::LeftButton);
    backToList("the setting");

    // Binding: the simulated device answers the search, is set up with the typed key and bound.
    p.sim.setAnswer("/openapi/checkDeviceBindOrNot", answer("0", "{\"isBindMine\":0,\"isBind\":0}"));
    p.sim.setAnswer("/openapi/deviceOnline", answer("0", "{\"online\":\"1\"}"));
    p.sim.setAnswer("/openapi/unBindDeviceInfo", answer("0", "{\"ability\":\"PTZ,Auth\"}"));
    p.sim.setAnswer("/openapi/bindDevice", answer("0"));
    QTest::mouseClick(list->bindButton(), Qt::LeftButton);
    DeviceAddView* add = w->deviceAddPage();
    check(waitForEvents([&] { return add->isVisible(); }) && titled(w, "Device Binding Page"),
          "\"Bind Device\" leads to the binding page");
    // The serial has to equal the one main gives the simulated device, or the search would not
    // find it.
    add->serialEdit()->setText(QStringLiteral("SN-WALK-1"));
    QTest::mouseClick(add->bindButton(), Qt::LeftButton);
    check(waitForEvents([&] { return add->keyBox()->isVisible(); }), "the device is found and asks for a new key");
    add->keyBox()->lineEdit()->setText(QStringLiteral("Walk-key-never-logged-8"));
    // Confirms the key box through its slot, without a mouse click on its button.
    add->keyBox()->slotOK();
    const QString bound = shown("DeviceAddView", "Bind device succeed!");
    const bool done = waitForEvents([&] { return !add->busy() && add->messageLabel()->text() == bound; });
    check(done, "bound: " + add->messageLabel()->text().toStdString());
    grab(w, "binding");
    // Remembered before going back, so that the check can demand exactly one new fetch of the list
    // after the binding.
    const int reloads = list->reloads();
    QTest::mouseClick(add->backButton(), Qt::LeftButton);
    backToList("the binding");
    check(list->reloads() == reloads + 1, "the list is fetched again after the binding");

    // The cloud records of today: two tiles.
    // The first is the store's four seconds of frames dated from 1700000000
    // (its times as this machine's clock shows them).
    auto local = [](qint64 t) {
        return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
    };
    // The second record lasts 30 seconds and is only listed; the first has to match the four
    // seconds of frames that cloudPlayStep puts into the store.
    std::string records = "{\"records\":[";
    for (int i = 0; i < 2; ++i) {
        picture("/record/" + std::to_string(i), 40 + i);
        const std::string begin = i == 0 ? local(1700000000) : "2024-03-05 08:01:00";
        const std::string end = i == 0 ? local(1700000004) : "2024-03-05 08:01:30";
        records += std::string(i ? "," : "") + "{\"fileName\":\"rec" + std::to_string(i) + "\",\"beginTime\":\"" +
                   begin + "\",\"endTime\":\"" + end + "\",\"deviceId\":\"SN0\",\"channelId\":\"0\",\"size\":\"1000\","
                   "\"fileSize\":1000,\"recordRegionId\":\"region" + std::to_string(i) + "\",\"thumbUrl\":\"" +
                   url("/record/" + std::to_string(i)) + "\"}";
    }
    p.sim.setAnswer("/openapi/queryCloudRecordNum", answer("0", "{\"count\":2}"));
    p.sim.setAnswer("/openapi/queryCloudRecords", answer("0", records + "]}"));
    QTest::mouseClick(list->cards().at(0)->actionButton(1), Qt::LeftButton);
    RecordListView* rec = w->recordListPage();
    check(waitForEvents([&] { return rec->isVisible(); }) && titled(w, "Cloud Records List Page"),
          "a card's \"Cloud Record\" leads to the record list");
    check(waitForEvents([&] { return rec->grid()->records().size() == 2; }), "two cloud records listed");
    // The grid may also hold tiles that are not shown, so the wait and the colour check below look
    // at visible ones only.
    const QList<RecordThumbView*> tiles = rec->grid()->findChildren<RecordThumbView*>();
    check(waitForEvents([&] {
              int shown = 0;
              for (RecordThumbView* t : tiles) shown += t->isVisible() && t->hasThumbnail() ? 1 : 0;
              return shown == 2;
          }),
          "both records' pictures are fetched");
    const QImage recordsShot = grab(w, "cloud-records");
    for (RecordThumbView* t : tiles) {
        if (!t->isVisible()) continue;
        // The tiles stand in record order from the left.
        const int k = t->x() < 200 ? 0 : 1;
        // The patch lies near the picture's upper edge, away from the middle where coverJpeg draws
        // the number.
        const QRect r(t->picture()->mapTo(w, QPoint(t->picture()->width() / 2 - 30, 10)), QSize(60, 30));
        check(sameColour(mostOf(recordsShot, r), coverColour(40 + k)),
              "the capture shows the picture of record " + std::to_string(k));
    }
    // Needs the record list open with its pictures loaded, and returns to that same page when all
    // goes well, where the back button below is clicked.
    cloudPlayStep(w, p, rec);
    QTest::mouseClick(rec->backButton(), Qt::LeftButton);
    backToList("the records");

    // A device record downloaded by file name from the device's own RTSP
    // server (the kit's server over the simulated device's recording); the
    // window keeps running meanwhile; the script reads the MP4 with ffprobe.
    QProcess server;
    server.start(QStringLiteral(QZ_DEVICE_RECORD_SERVER), {QStringLiteral("4")});
    QByteArray said;
    const bool serving = waitForEvents([&] {
        said += server.readAllStandardOutput();
        return said.contains("seconds ");
    }, 60000);
    const int port = serving ? said.mid(said.indexOf("port ") + 5).split('\n').first().trimmed().toInt() : 0;
    check(port > 0, "the device's record server runs");
    if (port <= 0) {
        return;
    }
    // Both answers replace those of the live video, so they come after liveScenario; from here on
    // the relay address leads to the record server.
    p.sim.setAnswer("/openapi/deviceInfo", answer("0", "{\"platForm\": 3, \"keyRule\": 1, \"port\": 37777, "
                                                     "\"userName\": \"\", \"ability\": \"\", \"password\": \"\"}"));
    p.sim.setAnswer("/openapi/transferStream",
                    answer("0", "{\"url\": \"rtsp://127.0.0.1:" + std::to_string(port) + "/rec.kav\"}"));
    p.sim.setAnswer("/openapi/queryLocalRecordNum", answer("0", "{\"count\":1}"));
    p.sim.setAnswer("/openapi/queryLocalRecords",
                    answer("0", "{\"records\":[{\"fileName\":\"rec.kav\",\"beginTime\":\"2024-03-05 08:00:00\","
                                "\"endTime\":\"2024-03-05 08:00:04\",\"deviceId\":\"SN0\",\"channelId\":\"0\","
                                "\"size\":\"0\"}]}"));
    QTest::mouseClick(list->cards().at(0)->actionButton(0), Qt::LeftButton);
    check(waitForEvents([&] { return rec->isVisible(); }) && titled(w, "Device Records List Page"),
          "a card's \"Device Record\" leads to the record list");
    // Today's list first, then the recording's day.
    waitForEvents([&] { return !rec->grid()->records().empty(); });
    rec->dateField()->setText(QStringLiteral("2024-03-05"));
    rec->slotSearch(QStringLiteral("2024-03-05"));
    check(waitForEvents([&] { return rec->grid()->records().size() == 1; }), "the device record is listed");
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    rec->slotDownloadBtnClicked(0);
    // The name carries the record's begin time without separators: 2024-03-05 08:00:00 becomes
    // 20240305080000.
    const QString file = QDir::current().absoluteFilePath(QStringLiteral("data/deviceRecords/_download_20240305080000.mp4"));
    // The value -1 stands for no download under way. Asking for the file as well tells a finished
    // download from one that ended without a file, and a file that exists from one that is still
    // being written.
    const bool whole = waitForEvents([&] { return rec->downloading() == -1 && QFile::exists(file); }, 60000);
    tick.stop();
    check(whole, "the device record was downloaded: " + rec->statusLabel()->text().toStdString());
    check(ticks > 5, "the window kept running during the download (" + std::to_string(ticks) + " ticks)");
    grab(w, "device-records");
    std::printf("download %s\n", file.toUtf8().constData());
    QTest::mouseClick(rec->backButton(), Qt::LeftButton);
    backToList("the device records");
    server.closeWriteChannel();
    server.waitForFinished(10000);
}

// Devices list: 14 channels give ten cards whose covers come from the
// picture server over HTTP (one sealed with the device's key, one failing),
// an offline card and one asking for its key; the capture shows them.
void devicesScenario(MainForm* w, Peers& p)
{
    // A second simulator serves only as a plain picture server. It is also passed to
    // pagesScenario, which adds the alarm and record pictures to it, so it has to live until that
    // call is done.
    qzsim::OpenApiSimulator pictures;
    const int picPort = pictures.startHttp(0);
    check(picPort > 0, "the picture server runs");
    auto url = [&](int k) { return "http://127.0.0.1:" + std::to_string(picPort) + "/cover/" + std::to_string(k); };
    std::string list = "{\"devices\":[";
    // Four devices are special: 1 has a sealed cover, 2 gets an error for its cover, 4 is offline
    // and 5 needs a key. Later checks refer to these numbers, so they have to change together.
    for (int k = 0; k < 14; ++k) {
        const bool offline = k == 4;
        const bool needsKey = k == 5;
        const bool sealed = k == 1;
        list += std::string(k ? "," : "") + "{\"deviceId\":\"SN" + std::to_string(k) +
                "\",\"deviceTag\":\"t\",\"deviceAbility\":\"PTZ\",\"encryptMode\":" + (needsKey ? "1" : "0") +
                ",\"mode\":" + (sealed ? "4" : "0") + ",\"channels\":[{\"channelName\":\"Camera " +
                std::to_string(k) + "\",\"channelPicUrl\":\"" + url(k) + "\",\"channelId\":0,\"online\":" +
                (offline ? "0" : "1") + "}]}";
        qzsim::SimAnswer a;
        a.plain = true;
        a.hasRawBody = true;
        a.contentType = "image/jpeg";
        const QByteArray jpg = coverJpeg(k, coverColour(k));
        if (sealed) {
            // Sealed with the device's own key, which a record holds until the user types another.
            const std::vector<uint8_t> frame =
                testsupport::sealPictureFrame(std::vector<uint8_t>(jpg.begin(), jpg.end()), "SN1");
            a.rawBody.assign(frame.begin(), frame.end());
        } else if (k == 2) {
            // The reply is an HTML page with status 404, so the card must neither show it nor lose
            // its default picture.
            a.status = 404;
            a.contentType = "text/html";
            a.rawBody = "<html>gone</html>";
        } else {
            a.rawBody = jpg.toStdString();
        }
        pictures.setAnswer("/cover/" + std::to_string(k), a);
    }
    list += "]}";
    p.sim.setAnswer("/openapi/deviceList", answer("0", list));
    // The shared and authorised lists are empty, so every card on the page comes from the fourteen
    // devices above.
    p.sim.setAnswer("/openapi/shareDeviceList", answer("0", "{\"devices\":[]}"));
    p.sim.setAnswer("/openapi/beAuthDeviceList", answer("0", "{\"devices\":[]}"));
    p.sim.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"at.window-5\"}"));
    // The kit signs its own requests with its client identity, not the
    // application's: the signatures are checked by the offscreen tests.
    qzsim::OpenApiSimulator::Options o;
    o.appId = kAppId;
    o.appSecret = kSecret;
    o.checkSignature = false;
    p.sim.setOptions(o);
    fill(w, 443);
    QTest::mouseClick(w->homePage()->admin(), Qt::LeftButton);
    DevicesListView* page = w->devicesListPage();
    // The page shows ten channels at a time. The scenario stops here if they do not come, because
    // everything below addresses cards up to index 9.
    if (!waitForEvents([&] { return page->isVisible() && page->cards().size() == 10; })) {
        check(false, "ten cards of fourteen channels: " + page->errorLabel()->text().toStdString());
        closeByTitleBar(w);
        return;
    }
    // Exactly one request for each visible card, so the four devices beyond the tenth must not be
    // fetched yet. The size of the last cover then shows that its reply has been decoded and set,
    // not merely requested.
    check(waitForEvents([&] { return pictures.requests().size() == 10; }) &&
              waitForEvents([&] { return page->cards().at(9)->cover()->pixmap().size() == QSize(320, 180); }),
          "the ten covers were fetched");
    std::string order;
    // Cuts off "/cover/", seven characters, so "/cover/3" adds "3 ".
    for (const auto& r : pictures.requests()) order += r.path.substr(7) + " ";
    check(order == "0 1 2 3 4 5 6 7 8 9 ", "covers in card order: " + order);
    // Ten cards in rows of three make four rows: 4 * 256 + 28 = 1052.
    check(page->scrollView()->contentWidget()->height() == 1052, "content height 1052");
    // Fetched covers are 320x180, so a size of 640x360 can only be the default picture.
    check(page->cards().at(2)->cover()->pixmap().size() == QSize(640, 360), "the failed cover keeps the default");
    check(page->cards().at(4)->offlineLabel()->isVisible(), "the offline card");
    check(page->cards().at(5)->decryptShade()->isVisible(), "the card that needs a key");
    QCoreApplication::processEvents();
    const QImage shot = grab(w, "devices-covers");
    // Cover k of card k, in window coordinates: page at the title bar's foot, list 86 below.
    const int top = w->titleBar()->height() + 86;
    // Three cards to a row, 326 apart, with rows 256 apart; the scroll position is taken off the
    // height. Card 7 is column 1 of row 2, so its patch starts at x = 326 + 36 = 362 and y = top +
    // 512 + 36 - scrolled.
    auto showsCover = [&](const QImage& image, int k, int scrolled) {
        const QRect c((k % 3) * 326 + 28 + 8, top + (k / 3) * 256 + 28 + 8 - scrolled, 60, 40);
        const QColor seen = mostOf(image, c);
        check(sameColour(seen, coverColour(k)), "the capture shows cover " + std::to_string(k) + " (" +
                                                    seen.name().toStdString() + " against " +
                                                    coverColour(k).name().toStdString() + ")");
    };
    // Cards 2, 4 and 5 are left out, as they have the failed cover, the offline mark and the key
    // shade. Card 1 is included: it shows its colour only if its sealed cover was opened.
    for (int k : {0, 1, 3}) {
        showsCover(shot, k, 0);
    }
    QScrollBar* bar = page->scrollView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    const QImage scrolled = grab(w, "devices-scrolled");
    for (int k : {6, 7, 8, 9}) {
        showsCover(scrolled, k, bar->value());
    }

    // A card's play button leads to the live video page (no live source
    // here: the kit's answer is a failure) and back, without a reload.
    p.sim.clearRequests();
    QTest::mouseClick(page->cards().at(9)->playButton(), Qt::LeftButton);
    RealPlayView* live = w->realPlayPage();
    check(waitForEvents([&] { return live->isVisible() && !page->isVisible(); }) && titled(w, "Real Video Page") &&
              w->size() == QSize(1022, 670),
          "the play button leads to the live video page");
    // Either text is accepted, because the attempt may still be loading or have failed already
    // when the label is read.
    check(waitForEvents([&] {
              const QString s = live->statusLabel()->text();
              return s.endsWith(shown("RealPlayView", "Loading video...")) ||
                     s.endsWith(shown("RealPlayView", "Play failed!"));
          }),
          "the live page says what the play does: " + live->statusLabel()->text().toStdString());
    grab(w, "live");
    QTest::mouseClick(live->backButton(), Qt::LeftButton);
    check(waitForEvents([&] { return page->isVisible() && !live->isVisible(); }) && titled(w, "Devices List Page") &&
              page->cards().size() == 10,
          "back to the devices list, its cards kept");
    bool reloaded = false;
    for (const auto& r : p.sim.requests()) reloaded = reloaded || r.path == "/openapi/deviceList";
    check(!reloaded, "the list is not queried again");
    // The live step comes first and ends on the devices list with its cards kept, which is where
    // pagesScenario starts.
    liveScenario(w, p);
    pagesScenario(w, p, pictures, picPort);
    closeByTitleBar(w);
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit codes: 2 for missing arguments, 3 when a peer cannot be started, 1 when a check failed
    // and 0 when all of them passed.
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_driver <scenario> <output folder>\n");
        return 2;
    }
    const std::string scenario = argv[1];
    g_out = argv[2];
    Peers peers;
    // Only these scenarios need the simulator; the others run without port 443 being free.
    const bool network = scenario == "admin" || scenario == "again" || scenario == "user" || scenario == "hold" ||
                         scenario == "devices";
    if (network && !peers.start()) {
        std::fprintf(stderr, "the simulator could not serve 127.0.0.1:443\n");
        return 3;
    }
    if (scenario == "user") {
        // QFile::copy does not overwrite, so an old cert.pem has to go first, or the run would
        // keep the CA of another run.
        QFile::remove(QStringLiteral("cert.pem"));
        QFile::copy(QString::fromStdString(peers.ca), QStringLiteral("cert.pem"));
    }
    // A device never set up on the local network for the binding page: the
    // kit reads where to search before its first use.
    std::unique_ptr<qzsim::CSimNetDevice> lanDevice;
    if (scenario == "devices") {
        qzsim::NetDeviceSpec spec;
        spec.serial = "SN-WALK-1";
        spec.mac = "02:00:00:00:00:41";
        lanDevice = std::make_unique<qzsim::CSimNetDevice>(spec);
        // The search port is chosen at the start, so it can be read and put into the environment
        // only afterwards, and both have to happen before runSdkDemo.
        if (!lanDevice->start("127.0.0.1", 0, 0)) {
            std::fprintf(stderr, "the simulated device could not start\n");
            return 3;
        }
        setenv("QZOPENSDK_DEVICE_SEARCH_ADDRESS", "127.0.0.1", 1);
        setenv("QZOPENSDK_DEVICE_SEARCH_PORT", std::to_string(lanDevice->searchPort()).c_str(), 1);
        // The play library's microphone: a 1 kHz tone the talk's server must hear.
        setenv("KXPLAY_CAPTURE", "tone:1000:12000", 1);
    }
    std::vector<std::string> args = {argv[0]};
    // The user scenario gets no --ca-file, so there the CA can only come from cert.pem in the
    // working folder.
    if (network && scenario != "user") {
        args.push_back("--ca-file");
        args.push_back(peers.ca);
    }
    // The pointers lead into the strings of args, so they are collected after its last push_back;
    // a growing vector would move the strings and leave the pointers dangling.
    std::vector<char*> cargs;
    for (std::string& a : args) {
        cargs.push_back(a.data());
    }
    // An argv array ends with a null pointer, which is not part of the count: cargc comes from
    // args, not from cargs.
    cargs.push_back(nullptr);
    int cargc = int(args.size());
    const int rc = runSdkDemo(cargc, cargs.data(), [&](MainForm* w) {
        // The scenario is put off until the event loop runs, since it waits for events and finally
        // closes the window. The pointer w is captured by value because the callback's parameter
        // is gone by then; the rest is captured by reference and lives in main until the loop has
        // ended.
        QTimer::singleShot(0, w, [&, w] {
            check(QTest::qWaitForWindowExposed(w), "the window is shown");
            if (scenario == "admin") adminScenario(w, peers, true);
            else if (scenario == "again") adminScenario(w, peers, false);
            else if (scenario == "user") userScenario(w, peers);
            else if (scenario == "hold") holdScenario(w, peers);
            else if (scenario == "devices") devicesScenario(w, peers);
            else if (scenario == "chinese") chineseScenario(w);
            else if (scenario == "international") internationalScenario(w);
            else if (scenario == "wmclose") wmCloseScenario(w);
            else if (scenario == "layout") layoutScenario(w);
            else check(false, "known scenario");
        });
    });
    check(rc == 0, "the event loop ended with 0");
    if (scenario == "user") {
        // Removes the copied CA, so that a later run in the same folder does not pick it up.
        QFile::remove(QStringLiteral("cert.pem"));
    }
    return g_failures == 0 ? 0 : 1;
}
