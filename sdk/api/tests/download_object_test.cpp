// The download object and its workers against the Open API simulator (HTTPS)
// with the recording login and report fake: the list of downloads being
// prepared (a second start of an index dropped, a stop while preparing
// starts nothing), every way out of a worker frees the index, and the
// download component's codes reach the application as texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "api_sim_fixture.h"
#include "download/download_manager.h"
#include "download_inside.h"
#include "release_thread.h"
#include "stream_address.h"
#include "test_dir.h"
#include "testsupport/wait.h"

qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

namespace {

using testsupport::waitUntil;

const char kServerData[] =
    "{\"servers\":[{\"host\":\"p2p.example\",\"port\":\"7000\",\"type\":\"p2p\"},{\"host\":\"pss.example\","
    "\"port\":\"7100\",\"type\":\"pss\"}],\"account\":\"acct\"}";
// Nothing listens there: a download started towards it fails at once.
const char kDeadRelay[] = "rtsp://127.0.0.1:1/playback";

class Heard : public QZOpenSDK_DownloadListener {
public:
    void onDownloadReceiveData(int index, int len) override
    {
        add("data|" + std::to_string(index) + "|" + std::to_string(len));
    }
    void onDownloadState(int index, const char* code, int type) override
    {
        add("state|" + std::to_string(index) + "|" + code + "|" + std::to_string(type));
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.clear();
    }
    int count(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& c : calls()) n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }

private:
    void add(const std::string& c)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(c);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

std::string device(int platForm)
{
    return "{\"platForm\":" + std::to_string(platForm) +
           ",\"keyRule\":1,\"port\":37777,\"userName\":\"\",\"ability\":\"Talk\",\"password\":\"\"}";
}

bool workersDone()
{
    return waitUntil([] { return ReleaseThread::instance()->getThreadCount() == 0; }, 60000);
}

class DownloadObject : public ApiSim {
protected:
    void SetUp() override
    {
        ApiSim::SetUp();
        dir_ = enterTempDir();
        ASSERT_FALSE(dir_.empty());
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
        https_->sim.setAnswer("/openapi/deviceInfo", answer("0", device(3)));
        https_->sim.setAnswer("/openapi/transferStream",
                              answer("0", std::string("{\"url\":\"") + kDeadRelay + "\"}"));
        inside_.reset(new QZOpenSDK_Download_Inside);
        inside_->setDownloadListener(&heard_);
    }
    void TearDown() override
    {
        EXPECT_TRUE(workersDone());
        for (int i = 0; i < 16; ++i) inside_->stopDownload(i);
        inside_.reset();
        leaveTempDir(dir_);
        ApiSim::TearDown();
    }
    int paths(const std::string& path)
    {
        int n = 0;
        for (const qzsim::SimRequest& r : https_->sim.requests()) n += r.path == path ? 1 : 0;
        return n;
    }
    int startByTime(int index)
    {
        return inside_->startDownload(index, "tok", "t.mp4", "SN1", "key", 0, 1000, 2000, 1.0);
    }

    std::string dir_;
    Heard heard_;
    std::unique_ptr<QZOpenSDK_Download_Inside> inside_;
};

// A second start of an index still being prepared returns 0 and is dropped:
// one worker, one query, one report.
TEST_F(DownloadObject, ASecondStartWhilePreparingIsDropped)
{
    qzsim::SimAnswer slow = answer("20002");
    slow.delayMs = 800;
    https_->sim.setAnswer("/openapi/deviceInfo", slow);
    ASSERT_EQ(0, startByTime(3));
    ASSERT_EQ(0, inside_->startDownload(3, "tok", "c.mp4", "SN1", 0, "key", "rec", 1, 30));
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(1, paths("/openapi/deviceInfo"));
    EXPECT_EQ((std::vector<std::string>{"state|3|20002|99"}), heard_.calls());
    EXPECT_FALSE(inside_->hasEntry(3)) << "a failed query drops the entry";
    EXPECT_EQ(0u, QZOpenSDK_Download_Inside::preparingCount());
}

// A stop while the worker still queries answers 0 at once; the worker then
// starts nothing and reports nothing, and a second stop finds nothing.
TEST_F(DownloadObject, AStopWhilePreparingStartsNothing)
{
    qzsim::SimAnswer slow = answer("0", device(3));
    slow.delayMs = 800;
    https_->sim.setAnswer("/openapi/deviceInfo", slow);
    ASSERT_EQ(0, startByTime(4));
    EXPECT_EQ(0, inside_->stopDownload(4));
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(1, paths("/openapi/transferStream")) << "the worker ran to its end";
    EXPECT_EQ(0u, CDownloadManager::instance()->count());
    EXPECT_TRUE(heard_.calls().empty()) << testing::PrintToString(heard_.calls());
    EXPECT_EQ(-1, inside_->stopDownload(4));
}

// Every way a worker ends frees its index: a later start of the same index
// for a device that can be downloaded runs (its relay is dead, so it reports
// the stream client's failure, and a stop finds it running).
TEST_F(DownloadObject, EveryWayOutFreesTheIndex)
{
    struct Case {
        const char* name;
        int platForm;
        bool byFileName;
        const char* fileName;
        const char* deviceCode;
        const char* relayCode;
        const char* reported;  // the report of the first start, or ""
    };
    const Case cases[] = {
        {"by time, device library platform", 0, false, "", "0", "0", ""},
        {"by time, platform 2", 2, false, "", "0", "0", ""},
        {"by file name, device library platform", 1, true, "rec.dav", "0", "0", ""},
        {"device information fails", 3, false, "", "20002", "0", "20002"},
        {"relay query fails", 3, false, "", "0", "20003", "20003"},
        {"file name refused", 3, true, "a\nb", "0", "0", "Param Error"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        https_->sim.setAnswer("/openapi/deviceInfo", answer(c.deviceCode, device(c.platForm)));
        https_->sim.setAnswer("/openapi/transferStream",
                              answer(c.relayCode, std::string("{\"url\":\"") + kDeadRelay + "\"}"));
        const int started = c.byFileName
                                ? inside_->startDownload(index, "tok", "f.mp4", "SN1", "key", c.fileName, 1.0)
                                : startByTime(index);
        ASSERT_EQ(0, started);
        ASSERT_TRUE(workersDone());
        const std::string reported = "state|" + std::to_string(index) + "|";
        EXPECT_EQ(*c.reported ? 1 : 0, heard_.count(reported)) << testing::PrintToString(heard_.calls());
        if (*c.reported) {
            EXPECT_EQ(1, heard_.count(reported + c.reported + "|99"));
        }
        EXPECT_FALSE(inside_->hasEntry(index));
        EXPECT_EQ(0u, QZOpenSDK_Download_Inside::preparingCount());
        // Now a device that downloads over the relay.
        https_->sim.setAnswer("/openapi/deviceInfo", answer("0", device(3)));
        https_->sim.setAnswer("/openapi/transferStream", answer("0", std::string("{\"url\":\"") + kDeadRelay + "\"}"));
        ASSERT_EQ(0, startByTime(index));
        ASSERT_TRUE(waitUntil([&] { return heard_.count(reported + "1|0") == 1; }, 60000))
            << testing::PrintToString(heard_.calls());
        ASSERT_TRUE(workersDone());
        EXPECT_EQ(0, inside_->stopDownload(index));
    }
}

// The component's codes reach the application as signed decimal texts with
// their type; received amounts unchanged.
TEST_F(DownloadObject, CodesReachTheApplicationAsTexts)
{
    inside_->onDownloadReceiveData(2, 4096);
    inside_->onDownloadState(5, 99, 0);  // no P2P try: reported
    inside_->onDownloadState(6, 11, 1);
    inside_->onDownloadState(7, -3, 1);
    EXPECT_EQ((std::vector<std::string>{"data|2|4096", "state|5|99|0", "state|6|11|1", "state|7|-3|1"}),
              heard_.calls());
}

// Code 3 (or 99) of a download that went through a P2P tunnel, before any
// other state, is not reported: the download is stopped and started again
// through the relay, without trying P2P again. Any other first state is
// reported and ends the retry.
TEST_F(DownloadObject, AP2PFailureRestartsThroughTheRelayWithoutAReport)
{
    // The tunnel port accepts and never answers, so the tunnel download
    // reports nothing by itself.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(silent, 8));
    ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));
    qzfake::setStreamMode(true, 0);
    qzfake::setP2PPort(ntohs(a.sin_port));
    struct Case {
        int code;
        bool restarts;
    };
    for (const Case& c : {Case{3, true}, Case{99, true}, Case{1, false}}) {
        SCOPED_TRACE(c.code);
        const int before = paths("/openapi/transferStream");
        ASSERT_EQ(0, startByTime(9));
        ASSERT_TRUE(workersDone());
        ASSERT_EQ(1u, CDownloadManager::instance()->count()) << testing::PrintToString(heard_.calls());
        EXPECT_EQ(before, paths("/openapi/transferStream")) << "the tunnel was used";
        const size_t callsBefore = qzfake::calls().size();
        inside_->onDownloadState(9, c.code, 0);
        const std::string code = "state|9|" + std::to_string(c.code) + "|0";
        if (c.restarts) {
            // The restart's download over the dead relay fails: that is reported.
            ASSERT_TRUE(waitUntil([&] { return heard_.count("state|9|1|0") == 1; }, 60000))
                << testing::PrintToString(heard_.calls());
            ASSERT_TRUE(workersDone());
            EXPECT_EQ(0, heard_.count(code)) << testing::PrintToString(heard_.calls());
            EXPECT_EQ(before + 1, paths("/openapi/transferStream")) << "the restart went through the relay";
            const std::vector<std::string> calls = qzfake::calls();
            for (size_t i = callsBefore; i < calls.size(); ++i) {
                EXPECT_NE(0u, calls[i].rfind("login.getP2PPort", 0)) << "no P2P try on the restart";
            }
        } else {
            EXPECT_EQ(1, heard_.count(code));
        }
        EXPECT_EQ(0, inside_->stopDownload(9));
        ASSERT_TRUE(workersDone());
        heard_.clear();
    }
    ::close(silent);
}

}  // namespace
