#ifndef HLS_HLS_CLIENT_H
#define HLS_HLS_CLIENT_H

#include "hls/hls_log.h"

namespace QZHLS {

// The caller's parameters; copied by hls_client_set_param, the texts stay
// the caller's.
struct HLSParam {
    const char* url = nullptr;        // playlist address; null keeps the stored one
    const char* prefix = nullptr;     // base of relative slice paths; null or "" keeps (or derives from url)
    float startTime = 0;              // time of the first slice of every playlist; negative -> 0
    float seekTime = 0;               // above 0: start with a seek to this time
    int timeout = 0;                  // seconds per transfer; 0 or less: none
    int protocolType = 1;             // slice address form 0..5; 4 the cloud store
    const char* token = nullptr;      // access token of form 5; null keeps the stored one
    void* user = nullptr;             // handed back to the callbacks
    int (*dataCallback)(const char* data, int length, void* user) = nullptr;  // slice bytes (worker thread)
    void (*messageCallback)(int code, void* user) = nullptr;                  // HLSMessage codes
    HLSLogCallback logCallback = nullptr;  // when set: the process-wide log hook
    const char* extInfo = nullptr;    // JSON of the cloud store (form 4 only)
};

enum HLSMessage {
    HLS_MSG_FAILED = 0,        // index or slice not fetched, playlist not parsed or never refreshed
    HLS_MSG_SLICE_BEGIN = 1,   // the slice phase begins
    HLS_MSG_DONE = 2,          // the playlist ended and all its slices were delivered
    HLS_MSG_SEEK_OK = 3,       // a seek or skip is positioned
    HLS_MSG_SEEK_FAILED = 4,   // a seek or skip failed
    HLS_MSG_SLICE_DONE = 9,    // one slice delivered (worker thread)
};

class CHLSClient;

// The client's operations. data and message 9 arrive on the worker thread:
// from there never call hls_client_stop_download or hls_client_destroy (they
// wait for that thread).
CHLSClient* hls_client_create();
bool hls_client_set_param(CHLSClient* client, const HLSParam* param);
// Starts the download, skipping skipCount whole slices first. Returns once
// the client's thread runs; false when it cannot start, or already ran.
bool hls_client_download(CHLSClient* client, int skipCount);
bool hls_client_seek(CHLSClient* client, float seconds);
// The playlist time where the data after the last positioned seek begins
// (its slice's start, or the key frame the slice's frame tags name), so a
// player can skip the pictures before the asked time. Negative before any
// seek by time and after a skip by slices. Valid from HLS_MSG_SEEK_OK on.
double hls_client_seek_origin(CHLSClient* client);
bool hls_client_pause(CHLSClient* client);
bool hls_client_resume(CHLSClient* client);
// Stops; returns after the running transfer has ended.
bool hls_client_stop_download(CHLSClient* client);
int hls_client_get_duration(CHLSClient* client);
void hls_client_destroy(CHLSClient* client);

// The Host line of the cloud store's index request; empty (the start) means
// the host of the store's address. false (nothing changed) for a text with
// spaces or control characters. Any thread.
bool hls_set_cloud_store_host(const char* host);

// Clients whose inner worker still exists (their thread may outlive
// hls_client_destroy for a moment). For tests.
int hls_live_work_count();
// Passes of the client's state machine so far; a waiting client makes none.
// For tests.
long hls_client_step_count(CHLSClient* client);

}  // namespace QZHLS

#endif
