/*
 * Decides from the side and from substrings of the URL which media adapter a session gets, and
 * keeps a mutex-guarded record of those handed out. Client adapters come from a creator looked up
 * by name, so the library's components must be registered before the first encrypted session.
 * Destruction runs through the same record: an adapter is first taken out of it and then deleted,
 * and a pointer that is not in it is refused.
 */
#include "streamapp_mediaadapter/media_adapter_factory.h"

#include <string.h>

#include "component/component.h"
#include "infra/redact.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediaadapter/mediaadapter.h"

namespace Korvex {
namespace StreamApp {

namespace {

// A macro, so that __FILE__ and __LINE__ name the place that logs.
#define FACTORY_LOG(level, ...)                                                                         \
    svr_log_print(StreamSvr::CSvrLog::instance(), __FILE__, __LINE__, "", (level), __VA_ARGS__)

StreamSvr::IMediaAdapter* makeClientAdapter()
{
    // The creator is needed just for this one call; its reference is dropped on return, while the
    // adapter goes on to the caller.
    Component::TComPtr<IClientEncryptCreater> creater =
        Component::createComponentObject<IClientEncryptCreater>(Component::ClassID("Local"),
                                                                Component::defaultServerInfo());
    // Empty when no such factory is registered, for example before StreamAppComponent has run.
    if (!creater) {
        FACTORY_LOG(StreamSvr::SVR_LOG_ERR, "Component::createComponentObject<IClientEncryptCreater> fail! \n");
        return nullptr;
    }
    return creater->createAdapter();
}

}  // namespace

CMediaAdapterFactory* CMediaAdapterFactory::instance()
{
    // Lives to the end of the process; adapters still recorded then are not deleted.
    static CMediaAdapterFactory* factory = new CMediaAdapterFactory;
    return factory;
}

StreamSvr::IMediaAdapter* CMediaAdapterFactory::createMediaAdapter(const char* url, int kind)
{
    if (url == nullptr) {
        return nullptr;
    }
    StreamSvr::IMediaAdapter* adapter = nullptr;
    if (kind == kClientSide) {
        if (strstr(url, "encrypt=1") == nullptr) {
            return nullptr;
        }
        adapter = makeClientAdapter();
    } else if (kind == kServerSide) {
        if (strstr(url, "cam/playback?token=") != nullptr) {
            adapter = StreamSvr::createMediaAdapter(url);
            FACTORY_LOG(StreamSvr::SVR_LOG_INFO, "COnvifFilePlaybackMediaAdapter create! p=%p \n",
                        static_cast<void*>(adapter));
        } else if (strstr(url, "rtmp://") != nullptr) {
            // The URL goes through redactUrl first, since stream URLs can carry credentials.
            FACTORY_LOG(StreamSvr::SVR_LOG_WARN, "no rtmp adapter in this build, url [%s]\n",
                        Ravud::redactUrl(url).c_str());
        }
    }
    // Covers an unmatched URL, an unknown kind and a failed creation alike, so null is not
    // recorded and count() is not raised by it.
    if (adapter == nullptr) {
        return nullptr;
    }
    // Taken only now, so creating the adapter does not hold up other sessions.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_adapters[adapter] = url;
    return adapter;
}

void CMediaAdapterFactory::destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter)
{
    FACTORY_LOG(StreamSvr::SVR_LOG_INFO, "CMediaAdapterFactory::destoryMediaAdapter\n");
    if (adapter == nullptr) {
        FACTORY_LOG(StreamSvr::SVR_LOG_ERR, "Invalid parameter\n");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Up to here the pointer serves as a key and is not dereferenced, so a stale one ends in
        // the warning below.
        auto found = m_adapters.find(adapter);
        if (found == m_adapters.end()) {
            FACTORY_LOG(StreamSvr::SVR_LOG_WARN, "destoryMediaAdapter failed, can't find this adapter[%p]\n",
                        static_cast<void*>(adapter));
            return;
        }
        // Erased before the delete: of two threads destroying the same adapter one finds it, and a
        // new adapter that reuses the address cannot lose its record to this call.
        m_adapters.erase(found);
    }
    // Deleted outside the lock: a MIKEY adapter's own destroy comes back here.
    if (CMikeyAdapter* mikey = dynamic_cast<CMikeyAdapter*>(adapter)) {
        // Calling destroy() instead would enter this method again, find no record and return with
        // nothing deleted. The destructor is protected; the class's friend declaration permits
        // this delete.
        delete mikey;
    } else {
        adapter->destroy();
    }
}

size_t CMediaAdapterFactory::count() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_adapters.size();
}

}  // namespace StreamApp
}  // namespace Korvex
