/*
 * Checks the facade while no test here stores a server, and then the defaults of the bare
 * interface. The first test goes through the component registry, so it has to call
 * StreamAppComponent before facade() can find anything; the others take CStreamApp::instance()
 * directly or build their own object. Where the error code matters, it is cleared before the call,
 * since it would otherwise keep the value of an earlier one.
 */
#include "streamapp_component/stream_app.h"

#include <gtest/gtest.h>

#include <cstring>

#include "component/component.h"
#include "component/errors.h"
#include "infra/error.h"
#include "streamapp_component/stream_app_component.h"
#include "streamapp_records/listen_addr.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

const uint32_t kUnsupported = Component::errNotSupported;

// Looks the facade up by name as a host would. The returned pointer holds a reference of its own
// until it goes out of scope.
Component::TComPtr<IStreamApp> facade()
{
    return Component::createComponentObject<IStreamApp>(Component::ClassID("Local"),
                                                        Component::defaultServerInfo());
}

TEST(StreamAppFacade, EveryRequestGetsTheOneStaticFacade) {
    StreamAppComponent();
    // Kept as a raw pointer on purpose: it holds no reference, so the count checked further down
    // is not raised by it.
    IStreamApp* first = nullptr;
    {
        Component::TComPtr<IStreamApp> a = facade();
        Component::TComPtr<IStreamApp> b = facade();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(static_cast<IStreamApp*>(CStreamApp::instance()), a.get());
        first = a.get();
    }
    // Dropping every pointer leaves the facade in place for the next request.
    Component::TComPtr<IStreamApp> again = facade();
    EXPECT_EQ(first, again.get());
    // The facade's own reference and the one handed out now.
    EXPECT_EQ(2, Component::getRefCount(again.get()));
    const Ravud::CVersion version = again->getVersion();
    EXPECT_STREQ("StreamApp", version.name);
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(0, version.minor);
    EXPECT_EQ(0, version.revision);
    // The facade passes its date as the text "Sep 13 2017"; these three checks show that it is
    // split into the numbers 2017, 9 and 13.
    EXPECT_EQ(2017, version.year);
    EXPECT_EQ(9, version.month);
    EXPECT_EQ(13, version.day);
}

TEST(StreamAppFacade, AnswersAsAServerThatDoesNotRun) {
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    CStreamApp* app = CStreamApp::instance();
    const char rtsp[] = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The terminating zero of the literal is not part of the request, hence the minus one.
    const int length = static_cast<int>(sizeof(rtsp) - 1);
    const int streamType = 1;
    ListenAddr listen;
    initListenAddr(listen);

    // Work that needs a server fails: a 0 would tell the host it was taken.
    const struct {
        const char* what;
        // The calls run while this table is being initialised, in the order written, so their log
        // lines exist before the loop starts. The two bool operations are mapped to 0 or -1 so
        // that one comparison fits every row.
        int result;
    } failing[] = {
        {"StartSvr", app->StartSvr(554)},
        {"addUrlFilter", app->addUrlFilter(1, 0, "/cam/realmonitor")},
        {"checkProtocol", app->checkProtocol(rtsp, length)},
        {"addNewConnectBuf with kind", app->addNewConnectBuf(7, rtsp, length, &streamType)},
        {"addNewConnectBuf", app->addNewConnectBuf(7, rtsp, length)},
        {"setConfig", app->setConfig(44, &listen) ? 0 : -1},
        {"getConfig", app->getConfig(44, &listen) ? 0 : -1},
        {"startSsl", app->startSsl(0, 8443)},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(-1, f.result);
    }
    EXPECT_TRUE(log.contains("CStreamApp StartSvr. defalut port = 554.\n")) << log.all();

    // Cleared first, because the failing calls in the table have already left the same code and
    // would hide a StartSvr that sets none.
    Ravud::setLastError(0);
    EXPECT_EQ(-1, app->StartSvr(0));
    EXPECT_EQ(kUnsupported, Ravud::getLastError());

    // What a stopped server answers.
    EXPECT_EQ(0, app->closeSession(0, "12345"));
    EXPECT_TRUE(app->stopSsl(true));
    EXPECT_TRUE(app->StopSvr(true, false));
    EXPECT_TRUE(log.contains("stop rtsp svr now...force:1, wait:0 \n")) << log.all();
    // stop passes its flag on to StopSvr with wait off, so the line expected next reads force:0,
    // wait:0.
    EXPECT_EQ(0, app->stop(false));
    EXPECT_TRUE(log.contains("stop rtsp svr now...force:0, wait:0 \n")) << log.all();
}

TEST(StreamAppFacade, SourceValueOnlyForFlagZeroWithBothPointers) {
    CStreamApp* app = CStreamApp::instance();
    // 5 is a marker that the method itself does not write: -1 afterwards proves a write, 5 proves
    // that a refused call kept its hands off.
    int value = 5;
    EXPECT_TRUE(app->getSourceValue(0, "ch1_main", &value));
    EXPECT_EQ(-1, value);  // no such data source
    value = 5;
    EXPECT_FALSE(app->getSourceValue(1, "ch1_main", &value));
    EXPECT_EQ(5, value);
    EXPECT_FALSE(app->getSourceValue(0, nullptr, &value));
    EXPECT_FALSE(app->getSourceValue(0, "ch1_main", nullptr));
    EXPECT_EQ(5, value);
}

// An implementation that provides nothing of its own.
class BareStreamApp : public IStreamApp {
public:
    // Instances come from new, so destroying one has to be a delete; the static facade is a
    // different case.
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("Bare", 1, 0, 0, "", ""); }
};

TEST(StreamAppInterface, OperationsAnImplementationLacksAreUnsupported) {
    BareStreamApp* bare = new BareStreamApp;
    int value = 0;
    const struct {
        const char* what;
        // Worked out per row, because the int defaults give 0 and the bool ones false; each
        // expression is true exactly when the default result came back.
        bool ok;  // the default's result is 0 or false
    } calls[] = {
        {"StartSvr", bare->StartSvr(554) == 0},
        {"addUrlFilter", bare->addUrlFilter(0, 0, "x") == 0},
        {"checkProtocol", bare->checkProtocol("x", 1) == 0},
        {"addNewConnectBuf with kind", bare->addNewConnectBuf(0, "x", 1, nullptr) == 0},
        {"addNewConnectBuf", bare->addNewConnectBuf(0, "x", 1) == 0},
        {"setConfig", !bare->setConfig(44, nullptr)},
        {"getConfig", !bare->getConfig(44, nullptr)},
        {"stop", bare->stop(true) == 0},
        {"startSsl", bare->startSsl(0, 0) == 0},
        {"stopSsl", !bare->stopSsl(true)},
        {"closeSession", bare->closeSession(0, "") == 0},
        {"getSourceValue", !bare->getSourceValue(0, "x", &value)},
        {"StopSvr", !bare->StopSvr(true, true)},
    };
    for (const auto& c : calls) {
        EXPECT_TRUE(c.ok) << c.what;
    }
    // Each default leaves the code; the last call's is what remains.
    Ravud::setLastError(0);
    // One bool and one int operation are checked for the code, which covers both helpers behind
    // the defaults.
    EXPECT_FALSE(bare->StopSvr(false, false));
    EXPECT_EQ(kUnsupported, Ravud::getLastError());
    // Without this reset the code left by StopSvr would satisfy the next check by itself.
    Ravud::setLastError(0);
    EXPECT_EQ(0, bare->StartSvr(554));
    EXPECT_EQ(kUnsupported, Ravud::getLastError());
    bare->release();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
