#include "streamapp_component/stream_app_component.h"

#include "streamapp_component/stream_app.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtspsource/rtsp_stream_source.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/streamparsecreater.h"

namespace Korvex {
namespace StreamApp {

namespace {

void initParseCreater()
{
    // Logs its own step line.
    StreamSvr::initStreamSvrParseCreaterComponent();
}

// One registration: the line logged before it (none when the registering
// function logs its own) and the function, which registers only on its first
// call in the process.
struct Step {
    const char* text;
    void (*registerOnce)();
};

// In the library's order. The rest of the server side (encryption modifier,
// multicast, talkback) and the RTSP stream sources join here as they are
// built, each with its step line.
const Step kSteps[] = {
    {"[StreamAppComponent] initStreamAppServerComponent \n", &initStreamAppServerComponent},
    {nullptr, &initParseCreater},
    {"[StreamAppComponent] initStreamAppKXEncryptClientComponent \n", &registerClientEncryptCreater},
    // Logs its own step line.
    {nullptr, &initStreamAppRtspStreamSourceComponent},
};

}  // namespace

void StreamAppComponent()
{
    SVR_INFO("[StreamAppComponent] register all Component \n");
    for (const Step& step : kSteps) {
        if (step.text != nullptr) {
            SVR_INFO("%s", step.text);
        }
        step.registerOnce();
    }
}

}  // namespace StreamApp
}  // namespace Korvex
