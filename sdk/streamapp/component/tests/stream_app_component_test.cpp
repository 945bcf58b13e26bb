#include "streamapp_component/stream_app_component.h"
#include "streamapp_component/stream_app.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace {

// What the library registers today, by interface and class.
const struct {
    const char* iid;
    const char* classId;
} kRegistered[] = {
    {IStreamApp::iid, "Local"},
    {IClientEncryptCreater::iid, "Local"},
    {StreamSvr::IStreamParseCreater::iid, "Local"},
};
const int kRegisteredCount = sizeof(kRegistered) / sizeof(kRegistered[0]);

Component::IFactoryUnknown* factoryOf(const char* iid, const char* classId)
{
    Component::IClient* client = nullptr;
    Component::IFactoryUnknown* factory =
        Component::getComponentFactory(iid, Component::ClassID(classId), Component::defaultServerInfo(), client);
    EXPECT_EQ(nullptr, client);
    return factory;
}

const char* const kSteps[] = {
    "[StreamAppComponent] register all Component \n",
    "[StreamAppComponent] initStreamAppServerComponent \n",
    "[StreamAppComponent] initStreamSvrParseCreaterComponent \n",
    "[StreamAppComponent] initStreamAppKXEncryptClientComponent \n",
};

TEST(StreamAppComponent, FirstCallsFromEightThreadsRegisterEachFactoryOnce) {
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    // Before the library's initialisation an encrypted session gets no
    // decryption adapter: nothing registers statically.
    EXPECT_EQ(nullptr, CMediaAdapterFactory::instance()->createMediaAdapter("rtsp://127.0.0.1/live?encrypt=1",
                                                                            CMediaAdapterFactory::kClientSide));

    std::vector<std::vector<Component::IFactoryUnknown*>> seen(8);
    std::vector<std::thread> threads;
    testsupport::Gate start;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            start.wait();
            StreamAppComponent();
            // Each thread looks as soon as its own call returned: the
            // factories must be complete then, not only after the last call.
            for (const auto& r : kRegistered) {
                seen[t].push_back(factoryOf(r.iid, r.classId));
            }
        });
    }
    ASSERT_TRUE(start.waitForWaiters(8));
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kRegisteredCount; ++i) {
        SCOPED_TRACE(kRegistered[i].iid);
        ASSERT_NE(nullptr, seen[0][i]);
        EXPECT_STREQ(kRegistered[i].classId, seen[0][i]->getClassId());
        for (int t = 1; t < 8; ++t) {
            EXPECT_EQ(seen[0][i], seen[t][i]) << "thread " << t;
        }
    }

    // A later call registers nothing anew (a new registration would replace
    // the entry with another factory) but logs its steps again.
    StreamAppComponent();
    for (int i = 0; i < kRegisteredCount; ++i) {
        EXPECT_EQ(seen[0][i], factoryOf(kRegistered[i].iid, kRegistered[i].classId)) << kRegistered[i].iid;
    }
    for (const char* step : kSteps) {
        EXPECT_EQ(9, log.count(step)) << step;
    }
    // In the library's order, every call.
    const std::string all = log.all();
    EXPECT_LT(all.find(kSteps[0]), all.find(kSteps[1]));
    EXPECT_LT(all.find(kSteps[1]), all.find(kSteps[2]));
    EXPECT_LT(all.find(kSteps[2]), all.find(kSteps[3]));
}

TEST(StreamAppComponent, EncryptedSessionsGetTheirAdapterByName) {
    StreamAppComponent();
    // The road of an encrypted play: the session asks the adapter factory,
    // which makes the creator by name.
    CMediaAdapterFactory* adapters = CMediaAdapterFactory::instance();
    StreamSvr::IMediaAdapter* adapter =
        adapters->createMediaAdapter("rtsp://127.0.0.1/live?encrypt=1", CMediaAdapterFactory::kClientSide);
    ASSERT_NE(nullptr, adapter);
    EXPECT_NE(nullptr, dynamic_cast<CMikeyAdapter*>(adapter));
    EXPECT_EQ(1u, adapters->count());
    adapter->destroy();
    EXPECT_EQ(0u, adapters->count());

    Component::TComPtr<IClientEncryptCreater> creater = Component::createComponentObject<IClientEncryptCreater>(
        Component::ClassID("Local"), Component::defaultServerInfo());
    ASSERT_FALSE(creater.empty());
    EXPECT_STREQ("CClientEncryptCreater", creater->getVersion().name);
}

TEST(StreamAppComponent, SessionsMakeTransformatsByName) {
    StreamAppComponent();
    Component::TComPtr<StreamSvr::IStreamParseCreater> creater = StreamSvr::getStreamParseCreater();
    ASSERT_FALSE(creater.empty());
    StreamSvr::ITransformat* transformat = creater->createTransformat(0, 1);
    ASSERT_NE(nullptr, transformat);
    transformat->release();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
