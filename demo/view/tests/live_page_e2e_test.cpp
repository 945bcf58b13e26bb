// The live video page with the kit's real play and talk: gst-rtsp-server,
// handed out by the Open API simulator as the device's relay, sends H.264
// pictures and a 660 Hz A-law sound; gst-rtsp-server's ONVIF server receives
// the talk on its back channel. The play library stand-in's microphone is a
// 1 kHz tone and its speaker a file (both from the environment), so what the
// page switches on and off is heard at either end.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/real_play_ctrl.h"
#include "demo_view/real_play_view.h"
#include "demo_view/video_widget.h"
#include "demo_widgets/icon_btn.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/tone_check.h"

namespace fs = std::filesystem;

namespace {

long long fileBytes(const fs::path& path)
{
    std::error_code error;
    const auto n = fs::file_size(path, error);
    return error ? 0 : static_cast<long long>(n);
}

// 16-bit samples of the speaker file from byte offset from on. (Peaks are
// looked for in a band around the tone: a search of the whole band costs
// seconds under the sanitizers.)
std::vector<double> speakerSamples(const fs::path& path, long long from)
{
    const std::vector<uint8_t> bytes = testsupport::readFile(path);
    std::vector<double> out;
    for (size_t at = static_cast<size_t>(from) & ~size_t(1); at + 1 < bytes.size(); at += 2) {
        out.push_back(static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8)));
    }
    return out;
}

}  // namespace

class LivePageE2E : public ApiCtrlSim {
protected:
    static void SetUpTestSuite()
    {
        ApiCtrlSim::SetUpTestSuite();
        dir_ = new testsupport::TempDir;
        ASSERT_TRUE(dir_->make("qz_live_page"));
        // Read by the play library the first time it captures or sounds.
        speaker_ = dir_->path() / "speaker.pcm";
        setenv("KXPLAY_CAPTURE", "tone:1000:12000", 1);
        setenv("KXPLAY_SOUND_FILE", speaker_.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
        ApiCtrlSim::TearDownTestSuite();
    }
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        if (HasFatalFailure()) return;
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("GStreamer's RTSP server bindings not installed");
        }
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SNLIVE1"));
        d->deviceTag = QStringLiteral("t");
        d->deviceAbility = QStringLiteral("AudioTalk");
        d->channelOnline = true;
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        kit_->sim.setAnswer("/openapi/getServerConfig", reply("OP1009"));
        if (peers_) startPeers();
        if (HasFatalFailure()) return;

        parent = new QWidget;
        parent->resize(1022, 616);
        page = new RealPlayView(parent);
        ASSERT_EQ(0, page->init());
        page->showPage();
        parent->show();
        ctrl = page->controller();
    }
    // The talk's ONVIF server and the live stream's gst-rtsp-server.
    void startPeers()
    {
        record_ = dir_->path() / ("talk-" + std::to_string(++runs_) + ".alaw");
        server_ = std::make_unique<QProcess>();
        server_->start(QString::fromLatin1(testsupport::kSystemPython),
                       {QString::fromStdString(testsupport::peerScriptDir() + "/gst_onvif_talk.py"),
                        QStringLiteral("--record"), QString::fromStdString(record_.string()),
                        QStringLiteral("--freq"), QStringLiteral("440")});
        ASSERT_TRUE(settle([&] { return said_.contains("port ") && said_.indexOf('\n', said_.indexOf("port ")) > 0; }))
            << said_.toStdString();
        const int port = said_.mid(said_.indexOf("port ") + 5).split('\n').first().trimmed().toInt();
        ASSERT_GT(port, 0);
        talkUrl_ = "rtsp://127.0.0.1:" + std::to_string(port) + "/talk";
        testsupport::GstRtspServer::Options o;
        o.mount = "/live";
        o.launch = "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 "
                   "! x264enc tune=zerolatency key-int-max=25 ! rtph264pay name=pay0 pt=96 "
                   "audiotestsrc is-live=true freq=660 ! audio/x-raw,rate=8000,channels=1 ! alawenc "
                   "! rtppcmapay name=pay1 pt=8 )";
        ASSERT_TRUE(live_.start(o));
        relayTo(live_.url());
    }
    void TearDown() override
    {
        delete parent;  // stops play and talk
        parent = nullptr;
        DevicesListCtrl::getInstance()->clearDevicesList();
        if (server_) {
            server_->closeWriteChannel();
            if (!server_->waitForFinished(10000)) {
                server_->kill();
                server_->waitForFinished(10000);
            }
            server_.reset();
        }
        said_.clear();
        ApiCtrlSim::TearDown();
    }
    // Turns the event loop (and reads the server's notes) until done.
    bool settle(const std::function<bool()>& done, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (server_) said_ += server_->readAllStandardOutput();
        }
        return true;
    }
    QString status() const { return page->statusLabel()->text(); }
    bool playHd()
    {
        page->showRealPlayView(0, 0);
        return settle([&] { return status() == QStringLiteral("Status>>>Start play[HD]."); });
    }
    // n more pictures painted: time passing as the stream measures it.
    bool pictures(int n)
    {
        const int at = page->videoArea()->frames();
        return settle([&] { return page->videoArea()->frames() >= at + n; });
    }
    // Once what was under way has arrived (at most inFlight bytes within
    // a second of pictures), the file does not grow for another second.
    bool quietAfter(const fs::path& file, long long inFlight)
    {
        const long long atStop = fileBytes(file);
        if (!pictures(25)) return false;
        const long long settled = fileBytes(file);
        if (!pictures(25)) return false;
        const long long later = fileBytes(file);
        EXPECT_LE(settled - atStop, inFlight);
        EXPECT_EQ(settled, later);
        return settled - atStop <= inFlight && settled == later;
    }
    // The device's back channel holds bytes of talk; what the page and the
    // server said when it does not.
    ::testing::AssertionResult talkHeard(long long bytes)
    {
        if (settle([&] { return fileBytes(record_) >= bytes; })) return ::testing::AssertionSuccess();
        std::string lines;
        for (const auto& l : LogLines::get().all()) lines += l;
        return ::testing::AssertionFailure() << fileBytes(record_) << " bytes of talk; the server said:\n"
                                             << said_.toStdString() << "the log:\n" << lines;
    }
    // What the relay hands out next: the live stream or the talk's server.
    static void relayTo(const std::string& url)
    {
        kit_->sim.setAnswer("/openapi/transferStream", reply("0", "{\"url\":\"" + url + "\"}"));
    }
    static int relayQueries()
    {
        int n = 0;
        for (const auto& r : kit_->sim.requests()) n += r.path == "/openapi/transferStream" ? 1 : 0;
        return n;
    }
    static void click(IconBtn* b) { QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center()); }

    static inline testsupport::TempDir* dir_ = nullptr;
    static inline fs::path speaker_;
    static inline int runs_ = 0;
    bool peers_ = true;
    DemoRunFolder run;
    std::unique_ptr<QProcess> server_;
    QByteArray said_;
    fs::path record_;
    std::string talkUrl_;
    testsupport::GstRtspServer live_;
    QWidget* parent = nullptr;
    RealPlayView* page = nullptr;
    RealPlayCtrl* ctrl = nullptr;
};

// Silent until the sound button is pressed; then the stream's 660 Hz comes
// out of the speaker; pressed again, the speaker is quiet while the pictures
// go on.
TEST_F(LivePageE2E, TheSoundButtonSwitchesTheStreamsSound)
{
    ASSERT_TRUE(playHd()) << status().toStdString();
    const long long before = fileBytes(speaker_);
    ASSERT_TRUE(pictures(25));
    EXPECT_EQ(before, fileBytes(speaker_)) << "no sound before the button";
    EXPECT_FALSE(ctrl->isAudioOn());

    click(page->soundButton());
    EXPECT_EQ(QStringLiteral("Status>>>Open audio."), status());
    EXPECT_TRUE(ctrl->isAudioOn());
    EXPECT_TRUE(page->soundButton()->iconPath().endsWith(QStringLiteral("video_sound_on")));
    ASSERT_TRUE(settle([&] { return fileBytes(speaker_) >= before + 2 * 8000; })) << fileBytes(speaker_) - before;
    const std::vector<double> heard = speakerSamples(speaker_, before);
    ASSERT_GE(heard.size(), 8000u);
    EXPECT_NEAR(660.0, testsupport::peakFrequency(heard.data() + heard.size() - 8000, 8000, 8000, 200, 900), 6.6);

    click(page->soundButton());
    EXPECT_EQ(QStringLiteral("Status>>>Close audio."), status());
    EXPECT_FALSE(ctrl->isAudioOn());
    EXPECT_TRUE(quietAfter(speaker_, 4000)) << "the speaker is quiet once the sound is off";
    const long long off = fileBytes(speaker_);

    // On again: the sound comes back.
    click(page->soundButton());
    EXPECT_TRUE(settle([&] { return fileBytes(speaker_) >= off + 2 * 4000; }));
}

// The talk button: "Talk start.", the microphone's 1 kHz arrives whole at
// the device's back channel; pressed again, "Talk stop.", nothing more
// arrives, and the sound that was on before the talk plays again.
TEST_F(LivePageE2E, TalkReachesTheDeviceAndEndsWithTheButton)
{
    ASSERT_TRUE(playHd()) << status().toStdString();
    click(page->soundButton());
    ASSERT_TRUE(ctrl->isAudioOn());

    relayTo(talkUrl_);
    click(page->talkButton());
    EXPECT_EQ(QStringLiteral("Status>>>Starting to talk..."), status());
    EXPECT_FALSE(page->talkButton()->isBtnEnabled()) << "no second request while the first runs";
    ASSERT_TRUE(settle([&] { return status() == QStringLiteral("Status>>>Talk start."); })) << status().toStdString();
    EXPECT_TRUE(ctrl->isTalking());
    EXPECT_TRUE(page->talkButton()->shownFile().endsWith(QStringLiteral("_ing.png")));
    EXPECT_FALSE(page->soundButton()->isBtnEnabled()) << "the sound cannot be switched while talking";
    // Two seconds of talk at the device.
    ASSERT_TRUE(talkHeard(16000));
    const std::vector<double> talk = testsupport::decodeAlaw(testsupport::readFile(record_));
    EXPECT_NEAR(1000.0, testsupport::peakFrequency(talk.data(), 8000, 8000, 500, 1500), 10.0);
    for (size_t at = 0; at + 160 <= 16000; at += 160) {
        ASSERT_GT(testsupport::purity(talk.data() + at, 160, 1000.0, 8000), 0.95) << "window at " << at;
    }

    click(page->talkButton());
    EXPECT_EQ(QStringLiteral("Status>>>Talk stop."), status());
    EXPECT_FALSE(ctrl->isTalking());
    EXPECT_TRUE(page->soundButton()->isBtnEnabled());
    EXPECT_TRUE(ctrl->isAudioOn()) << "the sound that was on comes back";
    const long long speaker = fileBytes(speaker_);
    EXPECT_TRUE(quietAfter(record_, 4000)) << "no talk after the stop";
    EXPECT_TRUE(settle([&] { return fileBytes(speaker_) >= speaker + 2 * 4000; })) << "the stream's sound plays again";
    EXPECT_EQ(QStringLiteral("Status>>>Talk stop."), status()) << "the kit's late talk reports stay quiet";
}

// A switch of definition while talking: the new video plays and the talk is
// asked for again once it begins; the device hears the microphone again.
TEST_F(LivePageE2E, ADefinitionSwitchBringsTheTalkBack)
{
    ASSERT_TRUE(playHd()) << status().toStdString();
    relayTo(talkUrl_);
    click(page->talkButton());
    ASSERT_TRUE(settle([&] { return status() == QStringLiteral("Status>>>Talk start."); })) << status().toStdString();
    ASSERT_TRUE(talkHeard(8000));

    // The relay hands out the SD stream, then (asked once that video
    // began) the talk's server again.
    relayTo(live_.url());
    const int queries = relayQueries();
    click(page->definitionButton());
    ASSERT_TRUE(settle([&] { return relayQueries() > queries; }));
    relayTo(talkUrl_);
    EXPECT_EQ(1, page->currentDefinition());
    EXPECT_FALSE(ctrl->isTalking()) << "the old play's talk ended with it";
    ASSERT_TRUE(settle([&] { return status() == QStringLiteral("Status>>>Talk start."); })) << status().toStdString();
    EXPECT_TRUE(ctrl->isTalking());
    EXPECT_TRUE(ctrl->isPlaying());
    EXPECT_TRUE(page->definitionButton()->iconPath().endsWith(QStringLiteral("video_sd")));
    const long long again = fileBytes(record_);
    ASSERT_TRUE(talkHeard(again + 8000)) << "the device hears the talk again";
    // The relay was asked for HD, the talk, SD and the talk again.
    std::string asked;
    for (const auto& r : kit_->sim.requests()) {
        if (r.path != "/openapi/transferStream") continue;
        for (const char* p : {"real/0/0", "real/0/1", "talk"}) {
            if (r.paramsJson.find(p) != std::string::npos) asked += std::string(asked.empty() ? "" : " ") + p;
        }
    }
    EXPECT_EQ("real/0/0 talk real/0/1 talk", asked);
}

// Plays that cannot start: the page says "Play failed!" with a short reason
// and every tool is off.
class LivePageFailures : public LivePageE2E {
protected:
    LivePageFailures() { peers_ = false; }
    // The page's channel becomes serial, described by the service as
    // deviceJson, with the key the user typed.
    static void channel(const char* serial, const std::string& deviceJson, const char* key)
    {
        DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDevicesList()->at(0);
        d->deviceId = QLatin1String(serial);
        d->decryptKey = QLatin1String(key);
        kit_->sim.setAnswer("/openapi/deviceInfo", reply("0", deviceJson));
    }
    bool failed()
    {
        return settle([&] { return status().startsWith(QStringLiteral("Status>>>Play failed!")); });
    }
    bool toolsOff() const
    {
        for (IconBtn* b : {page->snapButton(), page->recordButton(), page->definitionButton(), page->talkButton(),
                           page->soundButton()}) {
            if (b->isBtnEnabled()) return false;
        }
        return !ctrl->isPlaying();
    }
};

// The device simulator behind our RTSP server sends its stream encrypted with
// its key: a wrong key typed by the user ends in "wrong decryption key", the
// right one plays.
TEST_F(LivePageFailures, AWrongKeyFailsAndTheRightOnePlays)
{
    QProcess device;
    device.start(QStringLiteral(QZ_RTSP_DEVICE_SIM), {QStringLiteral("--psk-stdin")});
    ASSERT_TRUE(device.waitForStarted(20000));
    // A platform 3 device with key rule 1 uses the MD5 of the key as its stream key.
    const QByteArray psk = QCryptographicHash::hash("right-key-1", QCryptographicHash::Md5).toHex();
    device.write(psk + "\n");
    QByteArray said;
    ASSERT_TRUE(settle([&] {
        said += device.readAllStandardOutput();
        return said.contains("port ") && said.indexOf('\n', said.indexOf("port ")) > 0;
    })) << said.toStdString() << device.readAllStandardError().toStdString();
    const int port = said.mid(said.indexOf("port ") + 5).split('\n').first().trimmed().toInt();
    ASSERT_GT(port, 0);
    const std::string device3 =
        "{\"platForm\":3,\"keyRule\":1,\"port\":37777,\"userName\":\"\",\"ability\":\"Talk,RBEncrypt\","
        "\"password\":\"\"}";
    relayTo("rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0&encrypt=1");

    channel("SNKEY1", device3, "wrong-key-2");
    page->showRealPlayView(0, 0);
    ASSERT_TRUE(failed()) << status().toStdString();
    EXPECT_EQ("Status>>>Play failed![wrong decryption key]", status().toStdString());
    EXPECT_TRUE(toolsOff());

    channel("SNKEY1", device3, "right-key-1");
    page->showRealPlayView(0, 0);
    ASSERT_TRUE(settle([&] { return status() == QStringLiteral("Status>>>Start play[HD]."); })) << status().toStdString();
    EXPECT_TRUE(pictures(10)) << "the right key's pictures are painted";
    page->stopPlay();
    device.closeWriteChannel();
    EXPECT_TRUE(device.waitForFinished(20000));
}

// A device that cannot be reached: a device-library device without the
// tunnel's servers (the kit used to stay silent), a relay that refuses the
// stream, and a relay address where nothing answers.
TEST_F(LivePageFailures, ADeviceThatCannotBeReachedFailsWithAReason)
{
    struct Case {
        const char* what;
        const char* serial;
        std::string device;
        std::function<void()> relay;
        const char* shown;
    };
    const std::string library =
        "{\"platForm\":0,\"keyRule\":1,\"port\":37777,\"userName\":\"admin\",\"ability\":\"Talk\",\"password\":\"p\"}";
    const std::string relayed =
        "{\"platForm\":2,\"keyRule\":1,\"port\":37777,\"userName\":\"\",\"ability\":\"\",\"password\":\"\"}";
    const Case cases[] = {
        {"device library, no tunnel servers", "SNLIB1", library, [] {}, "Status>>>Play failed![service code OP1009]"},
        {"the relay refuses the stream", "SNREL1", relayed,
         [] { kit_->sim.setAnswer("/openapi/transferStream", reply("OP1014")); },
         "Status>>>Play failed![service code OP1014]"},
        {"nothing listens at the relay's address", "SNREL1", relayed, [] { relayTo("rtsp://127.0.0.1:1/live"); },
         "Status>>>Play failed![the stream could not be reached (1)]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        channel(c.serial, c.device, c.serial);
        c.relay();
        page->showRealPlayView(0, 0);
        ASSERT_TRUE(failed()) << status().toStdString();
        EXPECT_EQ(c.shown, status().toStdString());
        EXPECT_TRUE(toolsOff());
        std::printf("%s: %s\n", c.what, status().toUtf8().constData());
    }
}
