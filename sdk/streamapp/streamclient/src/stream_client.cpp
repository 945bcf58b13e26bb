/*
 * Gives C callers a handle around one client object. Each function checks the handle and passes
 * its arguments on to the client, which does the locking for the session; the handle block has no
 * lock of its own, so destroy must not overlap another call that still uses the handle. The usual
 * order is create, setters, start, media calls, play, stop and destroy. Stopping is final for a
 * handle: its client stays closed and a further start returns -1.
 */
#include "streamapp_streamclient/stream_client.h"

#include <cstring>
#include <new>

#include "client_log.h"
#include "streamapp_streamclient/rtsp_client_wrapper.h"
#include "varedovuradi/net_handler.h"

using Korvex::StreamApp::CRtspClientWrapper;

// The handle: the client object and copies of what the caller gave.
struct StreamClientHandleBlock {
    // Holds one of the client's references, so it is given up through release and never deleted
    // directly.
    CRtspClientWrapper* client;
    StreamClientCallbacks callbacks;
    // The client's start reads the address from this copy, not from the caller's record.
    StreamClientStartParam startParam;
};

// Uses the variable named handle of the function it stands in, as CHECK_HANDLE does too.
#define HANDLE_LOG(level, ...) STREAMCLIENT_LOG(static_cast<const void*>(handle), level, __VA_ARGS__)

// A null handle or client object logs and leaves with the given result.
#define CHECK_HANDLE(result)                                              \
    do {                                                                  \
        if (handle == nullptr) {                                          \
            HANDLE_LOG(STREAMCLIENT_ERROR, "handler is null!\n");         \
            return result;                                                \
        }                                                                 \
        if (handle->client == nullptr) {                                  \
            HANDLE_LOG(STREAMCLIENT_ERROR, "client is null!\n");          \
            return result;                                                \
        }                                                                 \
    } while (0)

extern "C" {

StreamClientHandle StreamClient_create(const StreamClientCallbacks* cbs, void* user) {
    return StreamClient_createWithMsg(cbs, user, nullptr);
}

StreamClientHandle StreamClient_createWithMsg(const StreamClientCallbacks* cbs, void* user,
                                              StreamClientMsgProc msgProc) {
    // Declared ahead of the test because the log line names it. The test stops at the first
    // failure: null callbacks build no pool, and a failed pool allocates no handle.
    StreamClientHandle handle = nullptr;
    // The client objects live on the reactor.
    if (cbs == nullptr || Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0 ||
        (handle = new (std::nothrow) StreamClientHandleBlock()) == nullptr) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "param is null!\n");
        return nullptr;
    }
    handle->callbacks = *cbs;
    handle->client = new (std::nothrow)
        CRtspClientWrapper(cbs->frameProc, cbs->stateProc, cbs->flag, user, msgProc);
    // The block is already allocated here and has to be freed before leaving.
    if (handle->client == nullptr) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "param is null!\n");
        delete handle;
        return nullptr;
    }
    return handle;
}

int StreamClient_setUserAgent(StreamClientHandle handle, const char* text) {
    CHECK_HANDLE(-1);
    return handle->client->setUserAgent(text);
}

int StreamClient_setConnectType(StreamClientHandle handle, const char* text) {
    CHECK_HANDLE(-1);
    return handle->client->setConnectTypeText(text);
}

// Returns 0 for any data, even null or of the wrong length, since the size is only compared when
// start creates the session.
int StreamClient_setEncryptInfo(StreamClientHandle handle, const void* data, int len) {
    CHECK_HANDLE(-1);
    handle->client->setEncryptInfo(data, len);
    return 0;
}

int StreamClient_start(StreamClientHandle handle, const StreamClientStartParam* param) {
    CHECK_HANDLE(-1);
    if (param == nullptr) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "param is null!\n");
        return -1;
    }
    // Copies all 1048 bytes, so the caller must pass a full record and may reuse it after the
    // call. An address that fills all 1024 bytes without a terminator is cut to its first 1023
    // characters.
    std::memcpy(&handle->startParam, param, sizeof handle->startParam);
    // The address is the caller's text: keep it terminated.
    handle->startParam.url[sizeof handle->startParam.url - 1] = '\0';
    const StreamClientStartParam& p = handle->startParam;
    if (handle->client->start(p.connectType, &p, p.socketFd) != 0) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "start client failed! url: %s\n", Korvex::Ravud::redactUrl(p.url).c_str());
        return -1;
    }
    return 0;
}

int StreamClient_getMediaCount(StreamClientHandle handle) {
    CHECK_HANDLE(-1);
    return handle->client->mediaCount();
}

int StreamClient_getMediaInfo(StreamClientHandle handle, int index, int out[2]) {
    CHECK_HANDLE(-1);
    return handle->client->mediaInfo(index, out);
}

int StreamClient_enableMedia(StreamClientHandle handle, int index) {
    CHECK_HANDLE(-1);
    return handle->client->enableMedia(index);
}

const char* StreamClient_getSdp(StreamClientHandle handle) {
    CHECK_HANDLE(nullptr);
    return handle->client->sdp();
}

// The record is taken apart here and not kept, so it need only last for the call.
int StreamClient_play(StreamClientHandle handle, const StreamClientPlayParam* param) {
    CHECK_HANDLE(-1);
    if (param == nullptr) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "param is null!\n");
        return -1;
    }
    return handle->client->play(param->start, param->end, param->speed, param->mode);
}

// The empty macro argument turns the early exits into plain returns, as a void function needs.
void StreamClient_pause(StreamClientHandle handle) {
    CHECK_HANDLE();
    handle->client->pause();
}

void StreamClient_sendTalkData(StreamClientHandle handle, const void* data, int len) {
    CHECK_HANDLE();
    handle->client->sendTalkData(data, len);
}

// Ends the session but keeps the client object and the handle, which must still be destroyed.
// Later calls such as getMediaCount find no session and return -1.
int StreamClient_stop(StreamClientHandle handle) {
    CHECK_HANDLE(-1);
    handle->client->Close();
    return 0;
}

// May be called from inside a callback: the running call holds its own reference to the client, so
// the client lasts until that callback has returned. The handle itself is invalid at once.
void StreamClient_destroy(StreamClientHandle handle) {
    if (handle == nullptr) {
        HANDLE_LOG(STREAMCLIENT_ERROR, "handler is null!\n");
        return;
    }
    // A client still running is stopped first: its callbacks would reach a
    // caller that has let go.
    if (handle->client != nullptr) handle->client->release();
    // The client can outlive this block while the reactor still holds it. Its callbacks don't need
    // the block, because it has its own copies of the procedures and the user pointer.
    delete handle;
}

}  // extern "C"
