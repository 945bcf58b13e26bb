// The client session whose media travels interleaved on the RTSP connection:
// medium i uses the interleaved channels 2i (RTP) and 2i + 1 (RTCP), and the
// media session receives from the connection's channel.
#pragma once

#include "streamapp_rtspclient/rtsp_client_session_impl.h"

namespace Korvex {
namespace StreamApp {

class CRtspTcpSession : public CRtspClientSessionImpl {
public:
    // Null when memory runs out. The pool must be built. End it with close().
    static CRtspTcpSession* create();

    int handle_close(VarEdovuradi::CNetHandler* handler) override;

protected:
    int set_setup_info(int mediaIndex) override;
    int on_trans_chn_create() override;
    void set_media_adapter(StreamSvr::IMediaAdapter* adapter) override;

private:
    CRtspTcpSession();
    ~CRtspTcpSession() override;
};

}  // namespace StreamApp
}  // namespace Korvex
