// The session description a stream source sends in its DESCRIBE answer:
// the media facts and parameter sets come from the stream's first key frame
// and audio frames, the lines go into an SDP model in a fixed order. One
// thread at a time (the sources hold their SDP lock around every call).
#ifndef RTSPSVR_SOURCE_SDP_MAKER_H
#define RTSPSVR_SOURCE_SDP_MAKER_H

#include <stdint.h>

#include <memory>
#include <string>

#include "rtspsvr_source/frame_info.h"

namespace Korvex {
namespace StreamSvr {
class CSdpParser;
}

namespace StreamApp {

// What a stream source knows of its media.
struct StreamFacts {
    VideoEncodeInfo video;
    // The parameter sets of the first key frame, each behind 00 00 00 01
    // (H.264 and SVAC: SPS, PPS; H.265: SPS, PPS, VPS), or the MPEG-4
    // header from 00 00 01 B0 on.
    std::string keyInfo;
    bool videoReady;
    // Configured entries are present; parsed ones ready.
    AudioEncodeInfo audio;
    bool audioReady;

    StreamFacts();
    void reset();
};

class CSdpMaker {
public:
    // facts: the source's, read and filled by the calls below.
    explicit CSdpMaker(StreamFacts& facts);
    ~CSdpMaker();
    CSdpMaker(const CSdpMaker&) = delete;
    CSdpMaker& operator=(const CSdpMaker&) = delete;

    // A fresh model: s=Media Server, a=control:*, a=packetization-supported:KX,
    // a=rtppayload-supported:KX.
    int initSession();
    // a=range:npt=now- (live) or npt=0-<seconds> (playback).
    int setLiveRange();
    int setVodRange(double seconds);

    // The video facts and parameter sets of a key frame; sets videoReady.
    int initVideoInfo(const uint8_t* frame, int size);
    // The format of an audio frame into the configured entry it belongs to;
    // sets audioReady once every configured entry has one.
    int initAudioInfo(const uint8_t* frame, int size);

    // Media sections: video (track 0), audio channels 0 and 1 (tracks 1, 2),
    // extra data (3), metadata (4), the back channel (5). 0 or -1.
    int addVideoMedia();
    int addAudioMedia();
    int addAssistMedia();
    int addMetadataMedia();
    int addBackChannelMedia();

    StreamSvr::CSdpParser* getSdp();

private:
    int getKeyInfo(const uint8_t* frame, int size);
    int mpeg4Fmtp(std::string& value) const;
    int h264Fmtp(std::string& value) const;
    int h265Fmtp(std::string& value) const;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    StreamFacts& m_facts;
};

// The payload number and encoding name of an audio encode type at a rate:
// the row of that type and rate, else the type's first row. false when the
// type has none.
bool audioPayload(int encodeType, int sampleRate, int* payload, const char** name);

}  // namespace StreamApp
}  // namespace Korvex

#endif
