// The set-up the client engine's tests share: the reactor's pool, the frame
// parsers the stream application registers for its users, an owner that
// records the notices, one session of type S (TCP or UDP), and the end that
// closes the session and waits until the reactor has freed it and every
// transport it held.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "client_test_util.h"
#include "infra/clock.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace rtspclienttest {

template <class S>
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The default zone, named: with TZ unset glibc re-reads the zone on
        // every tzset() the log's clock makes, under a lock the thread
        // checker cannot see. Set once, before any thread runs.
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, Korvex::StreamSvr::initStreamSvrParseCreaterComponent());
        m_before = Korvex::StreamApp::CRtspClientSessionImpl::instances();
        m_transports = Korvex::StreamSvr::CTransport::liveCount();
        owner = new Owner;
    }
    void TearDown() override {
        closeSession();
        if (owner != nullptr) {
            owner->finish();
            delete owner;
            owner = nullptr;
        }
        // The connections' transports are freed by the reactor after the
        // sessions; none may outlive the test (nor the process's log).
        EXPECT_TRUE(testsupport::waitUntil([&] { return Korvex::StreamSvr::CTransport::liveCount() == m_transports; }))
            << "a transport outlived the session";
    }
    // Close, then the reactor frees the session.
    void closeSession() {
        if (session == nullptr) return;
        session->close();
        session = nullptr;
        // Closed timers are dropped at a tick of the shared timer: a test
        // clock has to move for it.
        EXPECT_TRUE(testsupport::waitUntil([&] {
            if (clock != nullptr) clock->advanceMillis(20);
            return Korvex::StreamApp::CRtspClientSessionImpl::instances() == m_before;
        })) << "the session was not freed";
    }
    // The next case of a table: the session closed and freed, then a new
    // owner (no notices yet) and a session that make() creates.
    template <class Make>
    void renew(Make make) {
        closeSession();
        owner->finish();
        delete owner;
        owner = new Owner;
        session = make();
        ASSERT_NE(nullptr, session);
    }

    testsupport::SvrLogCapture log;
    Owner* owner = nullptr;
    Texts texts;
    S* session = nullptr;
    Korvex::Ravud::CTestClock* clock = nullptr;  // set by tests that install one
    int m_before = 0;
    int m_transports = Korvex::StreamSvr::CTransport::liveCount();
};

}  // namespace rtspclienttest
