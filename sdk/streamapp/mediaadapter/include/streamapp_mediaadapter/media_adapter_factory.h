// The one place where the sessions' media adapters are made and destroyed.
// It remembers every adapter it made, with its URL, so that an adapter is
// destroyed only by the factory that made it. Any thread.
#ifndef STREAMAPP_MEDIAADAPTER_MEDIA_ADAPTER_FACTORY_H
#define STREAMAPP_MEDIAADAPTER_MEDIA_ADAPTER_FACTORY_H

#include <map>
#include <mutex>
#include <string>

#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamApp {

class CMediaAdapterFactory {
public:
    enum { kServerSide = 0, kClientSide = 1 };

    static CMediaAdapterFactory* instance();

    // Client side (1): a MIKEY adapter for a URL with "encrypt=1". Server side
    // (0): a replay adapter for "cam/playback?token=" URLs (checked first);
    // "rtmp://" URLs get none until the RTMP adapter exists. Null otherwise.
    StreamSvr::IMediaAdapter* createMediaAdapter(const char* url, int kind);
    // Deletes an adapter this factory made; others are left alone (warning).
    void destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter);

    // How many adapters are recorded now.
    size_t count() const;

private:
    CMediaAdapterFactory() = default;

    mutable std::mutex m_mutex;
    std::map<StreamSvr::IMediaAdapter*, std::string> m_adapters;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
