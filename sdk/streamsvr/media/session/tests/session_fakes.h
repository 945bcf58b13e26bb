// Recording doubles of what a media session and its data sources talk to:
// a transport channel, the session's observer, and live and playback stream
// sources whose events and frames the test raises.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "infra/time.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_mediasession/stream_source.h"
#include "streamsvr_transport/transport_channel.h"

namespace sessiontest {

using namespace Korvex::StreamSvr;
namespace StreamApp = Korvex::StreamApp;
using Bytes = std::vector<uint8_t>;

// The buffer is asked for one byte more than the data, so an empty vector still requests 1 and not
// 0. A type of 0 means "leave it": the frame keeps the type its constructor gave it.
inline CMediaFrame frameOf(const Bytes& b, int type = 0)
{
    CMediaFrame f(static_cast<int>(b.size()) + 1, MEDIA_MEMORY_PACKET);
    f.putBuffer(b.data(), static_cast<int>(b.size()));
    if (type != 0) f.setType(type);
    return f;
}

// Copies the bytes out, so the result stays valid after the frame is gone. A frame without a
// buffer gives an empty vector.
inline Bytes bytesOf(const CMediaFrame& f)
{
    const uint8_t* p = f.getBuffer();
    return p == nullptr ? Bytes() : Bytes(p, p + f.size());
}

// A 12-byte RTP header with a payload of n bytes.
inline Bytes rtp(uint16_t seq, uint32_t ssrc = 0x11223344, size_t n = 8, uint8_t pt = 96)
{
    // 0x80 is RTP version 2 with no padding, extension or CSRC. The sequence number goes out high
    // byte first: 258 becomes 1, 2. The timestamp is fixed at 1, and pt fills its whole byte, so
    // adding 0x80 to it sets the marker bit.
    Bytes b = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1,
               static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
    // With the default n of 8 the packet is 20 bytes long; n = 0 leaves the bare header.
    b.resize(12 + n, 0xAB);
    return b;
}

// Puts the RTSP interleaved prefix before a packet: '$', the channel, then the length as 16 bits,
// high byte first. A 20-byte packet on channel 0 becomes '$', 0, 0, 20 and the packet, 24 bytes in
// all. The length field holds at most 65535.
inline Bytes interleaved(int channel, const Bytes& packet)
{
    Bytes b = {'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(packet.size() >> 8),
               static_cast<uint8_t>(packet.size())};
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// An RTCP receiver report with no block, optionally followed by a BYE.
inline Bytes rtcpReport(bool bye, uint32_t ssrc = 0x55667788)
{
    // The RTCP length field counts 32-bit words minus one, so these 8 bytes carry 1. Type 201 is
    // the receiver report.
    Bytes b = {0x80, 201, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
               static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    if (bye) {
        // 0x81 is version 2 with a source count of one, and 203 is BYE. It follows the report
        // directly, which makes a compound packet of 16 bytes.
        const Bytes byePacket = {0x81, 203, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                 static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
        b.insert(b.end(), byePacket.begin(), byePacket.end());
    }
    return b;
}

// Stands in for the transport in both directions: what the session sends is copied into a list,
// and deliver plays the receiving side by calling the media callback the session registered.
class FakeChannel : public CTransportChannel {
public:
    struct Sent {
        int channel;
        Bytes bytes;
    };
    FakeChannel() : CTransportChannel(kindBase) {}
    ~FakeChannel() override {}

    int setTransStrategyProcessor(CTransportStrategy*) override { return 0; }
    int setMediaAdapter(IMediaAdapter*) override { return 0; }
    int setMediaCallback(const ChannelMediaProc& proc) override
    {
        std::lock_guard<std::mutex> g(lock);
        // Only the first registration is taken; a later one gets -1 and the first callback stays
        // in place.
        if (!media.empty()) return -1;
        media = proc;
        return 0;
    }
    int sendMedia(CMediaFrame& frame, int channel, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        // The frame belongs to the caller, so its bytes are copied. The send is recorded even when
        // sendResult makes it report a failure, so the list counts attempts.
        sent.push_back({channel, bytesOf(frame)});
        return sendResult;
    }
    void stop() override {}
    int setStrategy(int, int*) override { return 0; }
    void setFrameState(void* state) override { frameState = state; }
    // Answers each strategy query with the same single byte, whatever strategy is asked for.
    int getStrategy(int, char* out) override
    {
        *out = bypass;
        return 0;
    }
    int setSendStateCallback(const ChannelSendStateProc& proc) override
    {
        sendState = proc;
        return 0;
    }

    // Needs a callback registered through setMediaCallback beforehand. The callback runs on the
    // calling thread and has returned by the time deliver does.
    void deliver(int channel, const Bytes& bytes)
    {
        CMediaFrame f = frameOf(bytes);
        // The callback is copied under the lock but called outside it: a session that answers from
        // within it enters sendMedia, which takes the same non-recursive mutex and would deadlock.
        ChannelMediaProc proc;
        {
            std::lock_guard<std::mutex> g(lock);
            proc = media;
        }
        proc(channel, f);
    }
    // Returns copies in the order of sending, so the caller can inspect them without the lock
    // while more sends arrive.
    std::vector<Sent> sentOn(int channel)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Sent> out;
        for (const Sent& s : sent) {
            if (s.channel == channel) out.push_back(s);
        }
        return out;
    }
    size_t sentCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }

    std::mutex lock;
    ChannelMediaProc media;
    ChannelSendStateProc sendState;
    std::vector<Sent> sent;
    void* frameState = nullptr;
    char bypass = 0;
    int sendResult = 0;
};

// Keeps each callback as one Event in order of arrival, SDP and media events in the same list, and
// answers 0 to both.
class Observer : public IMediaEventObserver {
public:
    struct Event {
        char kind;  // 'S' sdp event, 'M' media event
        int id;
        // The raw value, 0 for media events. Where it was a pointer it may only be compared, not
        // followed, once the callback has returned.
        std::intptr_t argument;
        int index;
        Bytes bytes;
    };
    int onSdpEvent(int event, std::intptr_t argument) override
    {
        std::lock_guard<std::mutex> g(lock);
        Event e{'S', event, argument, -1, Bytes()};
        // The SDP lives only for the call: its text is kept.
        if (argument != 0 && (event == 0 || event == 2 || event == 8)) {
            // Only events 0, 2 and 8 have their argument read as a pointer to an SdpInfo; for
            // other ids just the number is kept.
            const std::string& text = reinterpret_cast<const StreamApp::SdpInfo*>(argument)->text;
            e.bytes.assign(text.begin(), text.end());
        }
        events.push_back(e);
        return 0;
    }
    int onMediaEvent(int event, const MediaEventRecord* record) override
    {
        std::lock_guard<std::mutex> g(lock);
        Event e{'M', event, 0, -1, Bytes()};
        if (record != nullptr) {
            // Without a record the index stays -1. With a record but null data the index is still
            // taken and the bytes stay empty.
            e.index = record->value;
            const uint8_t* p = static_cast<const uint8_t*>(record->data);
            if (p != nullptr) e.bytes.assign(p, p + record->length);
        }
        events.push_back(e);
        return 0;
    }
    int count(char kind, int id)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const Event& e : events) {
            if (e.kind == kind && e.id == id) ++n;
        }
        return n;
    }
    std::vector<Event> of(char kind, int id)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.kind == kind && e.id == id) out.push_back(e);
        }
        return out;
    }
    std::mutex lock;
    std::vector<Event> events;
};

// Counts the fakes alive, so a test sees that every source was destroyed.
struct Alive {
    // The function-local static is one counter shared by all source files that include this
    // header, with no separate definition needed.
    static int& count()
    {
        static int n = 0;
        return n;
    }
};

// What both fake sources keep: the procs the session handed them, the calls
// they saw, and the events a test raises through them.
struct FakeSourceRecord {
    // Valid only after init has stored the event proc. The description is a local object, so a
    // handler that needs it later has to copy it before returning.
    void raise(int id, const char* sdpText = nullptr)
    {
        StreamApp::SdpInfo sdp;
        sdp.set(sdpText, 0);
        sdp.valid = 1;  // the transformats' mode of a sender's own description
        event(id, &sdp);
    }
    int countOf(const std::string& call) const
    {
        int n = 0;
        // Each comparison adds 0 or 1. The match is on the whole string: "enable" does not count
        // "enable0".
        for (const std::string& c : calls) n += c == call;
        return n;
    }

    StreamEventProc event;
    StreamFrameProc frames;
    std::vector<std::string> calls;
};

// Has to be created with new, because destroy deletes it. The session drives it through the
// interface, while the test sets its results beforehand and raises events and frames through the
// stored procs.
class FakeLiveSource : public ILiveStreamSource, public FakeSourceRecord {
public:
    FakeLiveSource() { ++Alive::count(); }
    ~FakeLiveSource() override { --Alive::count(); }
    int init(const StreamEventProc& proc) override
    {
        calls.push_back("init");
        // The proc is kept even when initResult reports a failure.
        event = proc;
        return initResult;
    }
    int start(const StreamFrameProc& proc) override
    {
        calls.push_back("start");
        frames = proc;
        return startResult;
    }
    void stop() override { calls.push_back("stop"); }
    int setIFrame() override
    {
        calls.push_back("setIFrame");
        return 0;
    }
    int getPacketType() override { return packetType; }
    void getSsrc(int ssrc[8], int* count) override
    {
        // With no SSRCs set, the array is left untouched and only the count is written.
        if (ssrcs.empty()) {
            *count = 0;
            return;
        }
        for (size_t i = 0; i < ssrcs.size() && i < 8; ++i) ssrc[i] = ssrcs[i];
        *count = static_cast<int>(ssrcs.size());
    }
    int enableOneMedia(int index) override
    {
        // The index becomes part of the name, so enabling stream 1 is found as "enable1".
        calls.push_back("enable" + std::to_string(index));
        return 0;
    }
    int disableOneMedia(int index) override
    {
        calls.push_back("disable" + std::to_string(index));
        return 0;
    }
    void destroy() override
    {
        // The hook runs before the delete, while the members are still valid. After destroy the
        // test must not use its pointer to the source.
        if (onDestroy) onDestroy();
        delete this;
    }

    // Needs start to have stored the frame proc; the frame is handled on the calling thread.
    void push(int index, CMediaFrame& f) { frames(index, f); }
    // Runs as the source ends (a real one waits there for a frame call in
    // progress).
    std::function<void()> onDestroy;
    std::vector<int> ssrcs;
    int packetType = 0;
    int initResult = 0;
    int startResult = 0;
};

// The playback counterpart, also created with new. Not every call goes into the list of names:
// speed, byte seeks, limits and options leave their trace only in their own fields, if at all.
class FakeVodSource : public IVodStreamSource, public FakeSourceRecord {
public:
    FakeVodSource() { ++Alive::count(); }
    ~FakeVodSource() override { --Alive::count(); }
    int init(const StreamEventProc& proc) override
    {
        calls.push_back("init");
        event = proc;
        return 0;
    }
    int start(const StreamFrameProc& proc) override
    {
        calls.push_back("start");
        frames = proc;
        return 0;
    }
    void stop() override { calls.push_back("stop"); }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    void destroy() override { delete this; }
    int pause() override
    {
        calls.push_back("pause");
        return 0;
    }
    int resume() override
    {
        calls.push_back("resume");
        return 0;
    }
    int setSpeed(float s) override
    {
        speed = s;
        return 0;
    }
    int seekByTime(const Korvex::Ravud::CTime* t) override
    {
        // The time is copied, as the pointer is the caller's. The same seek also appears by name,
        // which shows its order among the other calls.
        seeks.push_back(*t);
        calls.push_back("seekByTime");
        return 0;
    }
    int getCurTime(Korvex::Ravud::CTime* t) override
    {
        *t = current;
        // The time has been written by now even when curTimeResult is a failure.
        return curTimeResult;
    }
    int getFileRange(int64_t* b, int64_t* e) override
    {
        *b = fileBegin;
        *e = fileEnd;
        return 0;
    }
    int getFileTime(Korvex::Ravud::CTime* b, Korvex::Ravud::CTime* e) override
    {
        *b = timeBegin;
        *e = timeEnd;
        return 0;
    }
    int limitByByte(const int64_t* b, const int64_t* e) override
    {
        // The initial pair of -1 and -1 tells a test that no byte limit was set.
        limitBytes = {*b, *e};
        return 0;
    }
    int limitByTime(const Korvex::Ravud::CTime*, const Korvex::Ravud::CTime*) override { return 0; }
    int getPacketType() override { return packetType; }
    bool replay() override
    {
        calls.push_back("replay");
        return replayResult;
    }
    int getPosition(int64_t* p) override
    {
        *p = position;
        return 0;
    }
    int seekByByte(int64_t p) override
    {
        // Recorded here only; countOf does not see byte seeks.
        byteSeeks.push_back(p);
        return 0;
    }
    int setOption(int option, void* value) override
    {
        // The value is read as one byte, and only for this option. Other options are accepted with
        // 0 and their value is not touched.
        if (option == kOptionIFrameOnly) iFrameOnly = *static_cast<uint8_t*>(value) != 0;
        return 0;
    }
    int seekByIndex(int i) override
    {
        calls.push_back("seekByIndex" + std::to_string(i));
        return 0;
    }

    std::vector<Korvex::Ravud::CTime> seeks;
    std::vector<int64_t> byteSeeks;
    std::pair<int64_t, int64_t> limitBytes{-1, -1};
    Korvex::Ravud::CTime timeBegin{2024, 1, 1, 10, 0, 0};
    Korvex::Ravud::CTime timeEnd{2024, 1, 1, 11, 0, 0};
    // Lies halfway through the one-hour range above, just as the default byte position lies inside
    // the file range below.
    Korvex::Ravud::CTime current{2024, 1, 1, 10, 30, 0};
    int64_t fileBegin = 1000;
    int64_t fileEnd = 900000;
    int64_t position = 5000;
    int curTimeResult = 0;
    float speed = 0;
    bool iFrameOnly = false;
    bool replayResult = true;
    int packetType = 0;
};

// Create procs handing out one prepared fake (the source takes it over).
struct LiveMaker {
    FakeLiveSource* next = nullptr;
    int made = 0;
    // Hands over the prepared fake and forgets it, so one fake cannot get two owners. A further
    // call returns null until next is set again, and made counts such calls too.
    ILiveStreamSource* make(const char*)
    {
        ++made;
        FakeLiveSource* s = next;
        next = nullptr;
        return s;
    }
    // The proc refers to this maker, which therefore has to outlive it.
    LiveStreamCreateProc proc() { return LiveStreamCreateProc(&LiveMaker::make, this); }
};

struct VodMaker {
    FakeVodSource* next = nullptr;
    std::string url;
    IVodStreamSource* make(const char* id)
    {
        // Keeps the id of the latest call, which must not be null.
        url = id;
        FakeVodSource* s = next;
        next = nullptr;
        return s;
    }
    VodStreamCreateProc proc() { return VodStreamCreateProc(&VodMaker::make, this); }
};

}  // namespace sessiontest
