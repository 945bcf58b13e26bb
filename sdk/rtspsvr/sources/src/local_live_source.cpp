/*
 * Serves one live channel of the device to a streaming session. init() picks an optional modifier,
 * creates the encoders and starts them; their callbacks then bring the frames. The first frames
 * supply the facts for the SDP, and advance() moves the state on and tells the session by numbered
 * events. Media goes out once the session has called start(). m_sdpMutex guards state and
 * description, m_procMutex the session's callbacks and m_configMutex the encode configuration.
 * destroy() ends the source and may come from inside one of its own frame callbacks.
 */
#include "rtspsvr_sources/local_live_source.h"

#include <string.h>

#include "component/component.h"
#include "private_frame.h"
#include "rtspsvr_sources/modifier_choice.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "streamapp_records/sdp_info.h"
#include "streamframe/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

using PrivateFrame::isKeyFrame;
using PrivateFrame::isVideoFrame;

// The frame's type letter: from its piece header, else from the private
// frame's own type byte.
int frameType(const Memory::CPacket& frame)
{
    // A packet without a piece header gives null here; its letter is then read from the private
    // frame itself.
    Stream::CMediaFrame header(frame);
    if (header.header() != nullptr) {
        return header.getType();
    }
    return PrivateFrame::typeLetter(frame);
}

// The source whose encoder callback runs on this thread, and the one that
// was destroyed from inside it (deleted when that callback returns).
thread_local CLocalLiveStreamSource* t_inCallback = nullptr;
// Both are per thread: a destroy() on another thread finds no match in its own t_inCallback and
// deletes at once, while one made from inside the callback finds this source there and waits.
thread_local CLocalLiveStreamSource* t_deleteAfterCallback = nullptr;

// A whole private frame: "KXAV" and the length its header gives.
bool checkFrame(const Memory::CPacket& frame) { return PrivateFrame::whole(frame, "frame.size"); }

int audioInputCount()
{
    int count = 0;
    // A failed query or a negative answer counts as no input, and get_config() then switches audio
    // off whatever the configuration says.
    return Media::inputCount<Media::IDevAudioIn>(count) && count >= 0 ? count : 0;
}

}  // namespace

CLocalLiveStreamSource* CLocalLiveStreamSource::create(int channel, const char* srcId, int subtype)
{
    if (channel < 1 || srcId == nullptr) {
        SVR_ERR("channel:%d  invalid \n", channel);
        return nullptr;
    }
    SVR_INFO("create local live streamsource: channel:%d, subtype:%d, srcId:%s\n", channel, subtype, srcId);
    return new CLocalLiveStreamSource(channel, srcId, subtype);
}

// The 1-based request channel is kept 0-based twice: channel 3 gives m_channel 2 and m_channelNo
// 2. m_channelNo selects configuration and encoders and can be replaced by SetChannelNo();
// m_channel keeps the requested one for logs and frame dumps.
CLocalLiveStreamSource::CLocalLiveStreamSource(int channel, const char* srcId, int subtype)
    : m_channel(channel - 1), m_subtype(subtype), m_channelNo(channel - 1), m_srcId(srcId)
{
    m_audioIndex[0] = kUnsetIndex;
    m_audioIndex[1] = kUnsetIndex;
}

CLocalLiveStreamSource::~CLocalLiveStreamSource() {}

// Takes a 1-based number, so 5 is stored as 4; a value below 1 leaves the old one in place. Call
// it before init(), which uses m_channelNo to look up the configuration and the encoders.
int CLocalLiveStreamSource::SetChannelNo(int channelNo)
{
    if (channelNo < 1) {
        SVR_ERR("ChannelNo maybe too small, ChannelNo:%d.\n", channelNo);
        return -1;
    }
    SVR_INFO("SetChannelNo:%d.\n", channelNo);
    m_channelNo = channelNo - 1;
    return 0;
}

int CLocalLiveStreamSource::state()
{
    Ravud::CGuard guard(m_sdpMutex);
    return m_state;
}

// Returns 0 once the encoders exist; a start that fails is logged and does not change the result.
// The SDP is not ready at that point: it is announced later by event 0, and start() is refused
// until then.
int CLocalLiveStreamSource::init(const StreamSvr::StreamEventProc& proc)
{
    if (proc.empty()) {
        SVR_ERR("invalid proc !\n");
        return -1;
    }
    if (chooseStreamModifier(m_srcId.c_str(), IStreamModifier::NotifyProc(&CLocalLiveStreamSource::onModifierNotify, this),
                             m_modifier) < 0) {
        SVR_ERR("init_streammodify failed !\n");
        return -1;
    }
    if (init_local_encoder() < 0) {
        SVR_ERR("init_local_encoder failed!\n");
        return -1;
    }
    {
        // Stored before an encoder starts, since the first frame may already raise an event in
        // advance(), and sendEvent() drops events while m_event is empty.
        Ravud::CGuard guard(m_procMutex);
        m_event = proc;
    }
    if (m_videoEnc) {
        const bool ok = m_videoEnc->start(Media::EncodeProc(&CLocalLiveStreamSource::on_video_proc, this));
        SVR_INFO("m_videoInfo.videoEnc->start, ret = %d!\n", ok ? 1 : 0);
    }
    // The SDP takes its video facts from a key frame, so one is requested now instead of waiting
    // for the encoder's next regular one.
    setIFrame();
    for (int i = 0; i < 2; ++i) {
        if (m_audioEnc[i]) {
            const bool ok = m_audioEnc[i]->start(Media::EncodeProc(&CLocalLiveStreamSource::on_audio_proc, this));
            SVR_INFO("m_audioInfo[%d].audioEnc->start, ret = %d!\n", i, ok ? 1 : 0);
        }
    }
    return 0;
}

int CLocalLiveStreamSource::init_local_encoder()
{
    m_encode = Component::getComponentInstance<Media::IEncode>();
    if (!m_encode) {
        SVR_ERR("get encode manager fail! \n");
        return -1;
    }
    // The talk stream does without the encode configuration: one audio entry with channel 0 and
    // one audio encoder, no video encoder. It returns before attachRealEncodeProc(), so
    // configuration changes do not reach it.
    if (m_subtype == kTalkStream) {
        {
            Ravud::CGuard guard(m_sdpMutex);
            m_facts.audio.reset();
            m_facts.audio.count = 1;
            m_facts.audio.entries[0].present = 1;
            m_facts.audio.entries[0].channel = 0;
        }
        m_audioEnable = true;
        if (!m_audioEnc[0]) {
            m_audioEnc[0] = Component::getComponentInstance<Media::IDevAudioEnc>(
                Component::ClassID(), Component::defaultServerInfo(), m_channelNo, static_cast<int>(kTalkStream));
            if (!m_audioEnc[0]) {
                SVR_ERR("<channel:%d subtype:%d> audioEnc[0--0]getComponentInstance failed! audioChannelNO:0\n",
                        m_channel, m_subtype);
                return -1;
            }
        }
        return 0;
    }
    Json::Value all;
    if (!m_encode->getConfig(m_channelNo, all)) {
        SVR_ERR("get Encode config failed, m_channelNo:%d \n", m_channelNo);
        return -1;
    }
    // The configuration is an array indexed by subtype: with two entries, subtypes 0 and 1 are
    // accepted and 2 is refused.
    if (!all.isArray() || m_subtype < 0 || static_cast<Json::ArrayIndex>(m_subtype) >= all.size()) {
        SVR_ERR("invaild m_subtype:%d \n", m_subtype);
        return -1;
    }
    {
        // m_encodeCfg needs a value before the callback below is attached, because
        // onEncodeConfig() compares a new configuration with it.
        Ravud::CGuard guard(m_configMutex);
        m_encodeCfg = all[m_subtype];
    }
    if (!m_encode->attachRealEncodeProc(Media::IEncode::RealEncodeProc(&CLocalLiveStreamSource::onEncodeConfig, this))) {
        SVR_ERR("attachRealEncodeProc failed \n");
        return -1;
    }
    {
        Ravud::CGuard guard(m_configMutex);
        // Reads m_encodeCfg again instead of the local copy, so a change that onEncodeConfig()
        // stored right after the attach is the one that counts.
        if (get_config(m_encodeCfg) < 0) {
            SVR_ERR("get_config failed \n");
            return -1;
        }
    }
    configureAudioFacts();
    if (m_videoEnable) {
        m_videoEnc = Component::getComponentInstance<Media::IDevVideoEnc>(
            Component::ClassID(), Component::defaultServerInfo(), m_channelNo, 0, m_subtype);
        if (!m_videoEnc) {
            SVR_ERR("<channel:%d subtype:%d> videoEnc getComponentInstance failed! \n", m_channel, m_subtype);
            return -1;
        }
    }
    if (m_audioEnable && createAudioEncoders() < 0) {
        return -1;
    }
    // Both media can be switched off, or the audio entries can name inputs below 0. Without an
    // encoder no frame would come, and the session would wait in vain for its SDP.
    if (!m_videoEnc && !m_audioEnc[0] && !m_audioEnc[1]) {
        SVR_ERR("audio and video all unenable, create encoder failed: channel:%d subtype:%d\n", m_channel, m_subtype);
        return -1;
    }
    return 0;
}

// Fills the free slots of m_audioEnc; the device input is the entry's channel plus the base.
// Without mixing, Channels [2, 5] give base 0 and the inputs 2 and 5. With mixing, the same list
// gives entry channel 0 and base 2, so input 2 alone. Taken slots are kept, so a caller that wants
// other inputs must empty them first.
int CLocalLiveStreamSource::createAudioEncoders()
{
    for (int i = 0; i < kMaxAudioEntries && i < m_audioCount; ++i) {
        const int input = m_audioEntries[i].channel + m_audioChannelBase;
        if (!m_audioEntries[i].present || input < 0) {
            continue;
        }
        // There are two slots: a third usable entry gets -1 and is passed over.
        int slot = !m_audioEnc[0] ? 0 : (!m_audioEnc[1] ? 1 : -1);
        if (slot < 0) {
            continue;
        }
        m_audioEnc[slot] = Component::getComponentInstance<Media::IDevAudioEnc>(
            Component::ClassID(), Component::defaultServerInfo(), input, m_subtype);
        if (!m_audioEnc[slot]) {
            SVR_ERR("<channel:%d subtype:%d> audioEnc getComponentInstance failed! \n", m_channel, m_subtype);
            return -1;
        }
    }
    return 0;
}

// Turns one subtype's configuration into the enable flags and audio entries. The types are checked
// before the first assignment, so a refused configuration leaves the members as they were. Both
// callers hold m_configMutex. Without a boolean Mix, the earlier m_audioMix stays in force.
int CLocalLiveStreamSource::get_config(const Json::Value& config)
{
    if (!config.isObject() || !config["AudioEnable"].isBool() || !config["VideoEnable"].isBool()) {
        SVR_ERR("config invaild: [%s] \n", config.toStyledString().c_str());
        return -1;
    }
    bool audio = config["AudioEnable"].asBool();
    m_videoEnable = config["VideoEnable"].asBool();
    // With audio left on, initSdp() would wait for an audio frame that a device without audio
    // inputs cannot deliver.
    if (audioInputCount() == 0) {
        audio = false;
    }
    m_audioEnable = audio;
    for (AudioEntry& e : m_audioEntries) {
        e = AudioEntry();
    }
    const Json::Value& a = config["Audio"];
    if (a.isObject() && a["Mix"].isBool()) {
        m_audioMix = a["Mix"].asBool();
    }
    // JsonCpp allows a lookup by name only on an object or null, so a value of another type under
    // Audio must not be asked for Channels.
    const Json::Value& channels = a.isObject() ? a["Channels"] : Json::Value::nullSingleton();
    if (channels.isArray() && channels.size() > 0) {
        if (m_audioMix) {
            m_audioCount = 1;
            m_audioEntries[0].present = true;
            m_audioEntries[0].channel = 0;
            m_audioChannelBase = channels[0].asInt();
            SVR_INFO("[subtype=%d] Mixed audioChannelNO=%d\n", m_subtype, m_audioChannelBase);
        } else {
            // The count may exceed kMaxAudioEntries, which is why the loops over the entries test
            // both bounds.
            m_audioCount = static_cast<int>(channels.size());
            for (int i = 0; i < kMaxAudioEntries && i < m_audioCount; ++i) {
                m_audioEntries[i].present = true;
                m_audioEntries[i].channel = channels[i].asInt();
                SVR_INFO("subtype:%d,i:%d, audioChannelNO:%d \n", m_subtype, i, m_audioEntries[i].channel);
            }
            m_audioChannelBase = 0;
        }
    } else {
        // Without a channel list, the audio input with the video channel's number is used:
        // m_channelNo 3 gives 0 + 3, input 3.
        m_audioCount = 1;
        m_audioEntries[0].present = true;
        m_audioEntries[0].channel = 0;
        m_audioChannelBase = m_channelNo;
    }
    return 0;
}

// Renumbers the present entries from 0: inputs 2 and 5 become channels 0 and 1, which initSdp()
// later adds to kAudioIndex0. Clearing audioReady makes the next description wait for a new audio
// frame.
void CLocalLiveStreamSource::configureAudioFacts()
{
    // The SDP's audio entries follow the configured inputs.
    Ravud::CGuard guard(m_sdpMutex);
    m_facts.audio.reset();
    m_facts.audioReady = false;
    int n = 0;
    for (int i = 0; i < kMaxAudioEntries && i < m_audioCount; ++i) {
        if (m_audioEntries[i].present) {
            m_facts.audio.entries[n].present = 1;
            m_facts.audio.entries[n].channel = n;
            ++n;
        }
    }
    m_facts.audio.count = n;
}

// Begins delivery to the session; the encoders have been running since init(). It needs a state
// above 1, because the media indexes passed to proc are assigned when the SDP is built.
int CLocalLiveStreamSource::start(const StreamSvr::StreamFrameProc& proc)
{
    if (proc.empty()) {
        SVR_ERR("invalid proc !\n");
        return -1;
    }
    if (state() <= 1) {
        SVR_ERR("<channel:%d subtype:%d> stream source has not inited!!\n", m_channel, m_subtype);
        return -1;
    }
    {
        Ravud::CGuard guard(m_procMutex);
        m_frame = proc;
    }
    // A decoder cannot begin with a frame that refers to earlier ones, so video_frame() drops
    // video until a key frame arrives, and the request below makes that soon.
    m_waitKeyFrame = true;
    setIFrame();
    return 0;
}

void CLocalLiveStreamSource::stop()
{
    // Detached before the encoders stop, since onEncodeConfig() can create and start encoders. The
    // registration is identified by an equal object and method pair, so the callback is simply
    // built again.
    if (!m_encode ||
        !m_encode->detachRealEncodeProc(Media::IEncode::RealEncodeProc(&CLocalLiveStreamSource::onEncodeConfig, this))) {
        SVR_WARN("detachRealEncodeProc Failed \r\n");
    }
    stop_all_encoder();
}

void CLocalLiveStreamSource::stop_all_encoder()
{
    SVR_INFO("CLocalLiveStreamSource::stop_all_encoder. \n");
    if (m_videoEnc) {
        m_videoEnc->stop(Media::EncodeProc(&CLocalLiveStreamSource::on_video_proc, this));
    }
    for (auto& enc : m_audioEnc) {
        if (enc) {
            enc->stop(Media::EncodeProc(&CLocalLiveStreamSource::on_audio_proc, this));
        }
    }
    // Comes after the encoders, whose frames pass through the modifier in deliver(). The helper is
    // given the same source id that init() chose the modifier with.
    if (m_modifier) {
        m_modifier->deinit();
        CStreamModifierHelper::instance()->removeModifier(m_srcId, m_modifier.get());
    }
}

// Ends the source; the caller must not use the pointer afterwards. With both callbacks cleared
// first, sendEvent() and deliver() return early for a frame still under way. Inside a frame
// callback the object is only marked, because the methods further up the stack still read its
// members on the way back.
void CLocalLiveStreamSource::destroy()
{
    {
        // Nothing more goes to a session that is going away.
        Ravud::CGuard guard(m_procMutex);
        m_frame = StreamSvr::StreamFrameProc();
        m_event = StreamSvr::StreamEventProc();
    }
    stop();
    if (t_inCallback == this) {
        // A session that ends on this source's event destroys it from the
        // encoder's callback: it goes when the callback returns.
        t_deleteAfterCallback = this;
        return;
    }
    delete this;
}

// Encoder entry point for video. The mark lets a chain such as frame, advance(), event 1, session,
// destroy() end in a delayed delete here. The previous mark is put back before that, in case this
// callback runs inside another source's, and no member is read after the delete.
void CLocalLiveStreamSource::on_video_proc(int channel, Memory::CPacket& piece)
{
    CLocalLiveStreamSource* outer = t_inCallback;
    t_inCallback = this;
    video_frame(channel, piece);
    t_inCallback = outer;
    if (t_deleteAfterCallback == this) {
        t_deleteAfterCallback = nullptr;
        delete this;
    }
}

// Needs the same bracket as on_video_proc(): audio frames raise events too, so the session may
// destroy the source from here as well.
void CLocalLiveStreamSource::on_audio_proc(int channel, Memory::CPacket& piece)
{
    CLocalLiveStreamSource* outer = t_inCallback;
    t_inCallback = this;
    audio_frame(channel, piece);
    t_inCallback = outer;
    if (t_deleteAfterCallback == this) {
        t_deleteAfterCallback = nullptr;
        delete this;
    }
}

// A source without a video encoder has no key frame to ask for, which counts as success. The
// encoder reports success as 1, this method as 0.
int CLocalLiveStreamSource::setIFrame()
{
    if (!m_videoEnc) {
        return 0;
    }
    if (m_videoEnc->setIFrame() == 1) {
        return 0;
    }
    SVR_ERR("set I frame failed! \n");
    return -1;
}

void CLocalLiveStreamSource::getSsrc(int ssrc[8], int* count)
{
    modifierSsrc(m_modifier, ssrc, count);
}

// Accepts the track indexes of the current SDP. Video and audio go out regardless, so they need no
// switch. Assist and metadata are counted: two enables need two disables before video_frame()
// drops the extra data again.
int CLocalLiveStreamSource::enableOneMedia(int mediaIndex)
{
    SVR_INFO("CLocalLiveStreamSource::enableOneMedia, mediaIndex:%d\n", mediaIndex);
    if (mediaIndex == m_videoIndex || mediaIndex == m_audioIndex[0] || mediaIndex == m_audioIndex[1]) {
        return 0;
    }
    if (mediaIndex == m_assistIndex) {
        ++m_assistEnable;
        return 0;
    }
    if (mediaIndex == m_metadataIndex) {
        ++m_metadataEnable;
        return 0;
    }
    if (mediaIndex == kBackChannelIndex) {
        SVR_INFO("enableOneMedia TrackBackAudioChan \n");
        return 0;
    }
    SVR_ERR("<channel:%d, subtype:%d> can't find mediaIndex:%d\n", m_channel, m_subtype, mediaIndex);
    return -1;
}

int CLocalLiveStreamSource::disableOneMedia(int mediaIndex)
{
    SVR_INFO("CLocalLiveStreamSource::disableOneMedia, mediaIndex:%d\n", mediaIndex);
    // Subtracts one but stops at zero. A failed exchange reloads v, so when two calls meet at a
    // count of 1, one makes it 0 and the other reads 0 and leaves the loop.
    auto lower = [](std::atomic<int>& count) {
        int v = count.load();
        while (v > 0 && !count.compare_exchange_weak(v, v - 1)) {
        }
    };
    if (mediaIndex == m_videoIndex || mediaIndex == m_audioIndex[0] || mediaIndex == m_audioIndex[1]) {
        return 0;
    }
    if (mediaIndex == m_assistIndex) {
        lower(m_assistEnable);
        return 0;
    }
    if (mediaIndex == m_metadataIndex) {
        lower(m_metadataEnable);
        return 0;
    }
    if (mediaIndex == kBackChannelIndex) {
        SVR_INFO("disableOneMedia TrackBackAudioChan \n");
        return 0;
    }
    SVR_ERR("<channel:%d, subtype:%d> can't find mediaIndex:%d\n", m_channel, m_subtype, mediaIndex);
    return -1;
}

// Joins encoder pieces into a whole private frame, lets advance() bring the description up to
// date, then hands the frame on under its track's index. After a failure everything is dropped
// until a configuration change sets a new state.
void CLocalLiveStreamSource::video_frame(int, Memory::CPacket& piece)
{
    if (state() == kStateFailed) {
        return;
    }
    if (!piece.valid() || piece.size() == 0) {
        SVR_WARN("invalid frame, igored.\n");
        return;
    }
    const uint8_t* header = piece.getExtBuffer();
    // Byte 18 is the last one read from the extension header, hence the minimum of 19 bytes.
    if (header == nullptr || piece.getExtSize() < 19) {
        SVR_WARN("invalid video type:%c\n", '?');
        return;
    }
    if (header[0] != 'V' && header[0] != 'X') {
        SVR_WARN("invalid video type:%c\n", header[0]);
    }
    // Extra data goes out only while a session asked for it.
    if (m_assistEnable == 0 && m_metadataEnable == 0 &&
        (header[0] == 'X' || header[18] == 'G' || header[18] == 'M' || header[18] == 'W')) {
        // Both counts must be zero to get here, so enabling either track lets both kinds of extra
        // data pass.
        return;
    }
    if (joinPiece(piece) != 1) {
        return;
    }
    const Memory::CPacket frame = joined();
    if (!checkFrame(frame)) {
        return;
    }
    dumpFrame(m_srcId, m_channel, m_subtype, frame);
    // Placed before the key frame test, so a change of format is also noticed in frames that the
    // wait below drops.
    if (!advance(frame, false)) {
        return;
    }
    const int type = frameType(frame);
    int index;
    if (isVideoFrame(type)) {
        if (m_waitKeyFrame) {
            if (!isKeyFrame(type)) {
                return;
            }
            m_waitKeyFrame = false;
        }
        index = m_videoIndex;
    } else {
        // Byte 5 of the private header separates the extra data: 13 goes to the metadata track,
        // other values to the assist track.
        index = frame.getBuffer()[5] == 13 ? m_metadataIndex.load() : m_assistIndex.load();
    }
    // Also catches the -1 that initSdp() leaves for a medium without a section in the current SDP.
    if (index < 0 || index > kMaxMediaIndex) {
        SVR_ERR("mediaIndex(%d) is too large \n", index);
        return;
    }
    deliver(index, frame);
}

// Audio arrives as whole frames, so nothing is joined. advance() has to come first: it may rebuild
// the facts and track indexes from which the slot and the media index are then read.
void CLocalLiveStreamSource::audio_frame(int, Memory::CPacket& piece)
{
    if (state() == kStateFailed) {
        return;
    }
    if (!piece.valid() || piece.size() == 0) {
        SVR_WARN("invalid frame, igored\n");
        return;
    }
    if (!checkFrame(piece)) {
        return;
    }
    dumpFrame(m_srcId, m_channel, m_subtype, piece);
    if (frameType(piece) != 'A') {
        return;
    }
    if (!advance(piece, true)) {
        return;
    }
    int slot = -1;
    {
        // The audio entries change with the encode configuration.
        Ravud::CGuard guard(m_sdpMutex);
        slot = parseAudioIndex(piece);
    }
    if (slot != 0 && slot != 1) {
        SVR_ERR("invalid audio audioindex %d\n", slot);
        return;
    }
    const int index = m_audioIndex[slot];
    if (index < 0 || index > kMaxMediaIndex) {
        SVR_ERR("audio index = %d is too large \n", index);
        return;
    }
    deliver(index, piece);
}

// Moves the state on by one frame and returns whether the frame may be handed on. Frames that
// build the first description may not; frames during a later change may, unless the rebuild fails.
// Events are noted under m_sdpMutex and sent after its release, as sendEvent() takes that lock too
// and the session may call state() or destroy() from its handler.
bool CLocalLiveStreamSource::advance(const Memory::CPacket& frame, bool audio)
{
    int first = -1;
    int second = -1;
    std::string sdp;
    bool handOn = true;
    {
        Ravud::CGuard guard(m_sdpMutex);
        // Only the changed medium loses its ready flag, so initSdp() takes its facts anew and
        // keeps those of the other one.
        if (m_state == kStateReady && checkEncodeChange(frame) == 1) {
            m_state = kStateChanged;
            if (audio) {
                m_facts.audioReady = false;
                for (auto& e : m_facts.audio.entries) {
                    e.ready = 0;
                }
                SVR_WARN("<channel:%d, subtype:%d> audio encode format exchange!\n", m_channel, m_subtype);
            } else {
                m_facts.videoReady = false;
                SVR_WARN("<channel:%d, subtype:%d> video encode format exchange!\n", m_channel, m_subtype);
            }
            sdp = m_sdpText;
            first = 14;
        }
        if (m_state == kStateInit || m_state == 1) {
            handOn = false;
            const int r = initSdp(frame);
            // For the first description, failure sends event 1 without an SDP and success sends 0,
            // then 12, both with the new text. A result of 0 sends nothing and waits for more
            // frames.
            if (r < 0) {
                first = 1;
            } else if (r == 1) {
                sdp = m_sdpText;
                first = 0;
                second = 12;
            }
        } else if (m_state == kStateChanged) {
            // The frame that reveals a change can also complete the rebuild: 14 and 2 then go out
            // in one call, both with the new text. Otherwise 14 goes out alone with the old text,
            // and a later frame sends 2.
            const int r = initSdp(frame);
            if (r < 0) {
                SVR_ERR("update sdp error !\n");
                // If this frame also revealed the change, the session gets 14 and then 1; if not,
                // 1 alone.
                first = first == 14 ? first : 1;
                second = first == 14 ? 1 : -1;
                handOn = false;
            } else if (r == 1) {
                if (first == 14) {
                    second = 2;
                } else {
                    first = 2;
                }
                sdp = m_sdpText;
            }
        } else if (m_state == kStateFailed) {
            handOn = false;
        }
    }
    if (first >= 0) {
        sendEvent(first, first == 1 ? nullptr : &sdp);
    }
    if (second >= 0) {
        sendEvent(second, second == 1 ? nullptr : &sdp);
    }
    return handOn;
}

// Takes facts from a key frame or an audio frame and builds the SDP when the enabled media have
// theirs. Returns 0 while something is missing, 1 when built and -1 on failure. advance() calls it
// with m_sdpMutex held.
int CLocalLiveStreamSource::initSdp(const Memory::CPacket& frame)
{
    const int type = frameType(frame);
    int ready = 0;
    if (isKeyFrame(type)) {
        if (!m_videoEnable) {
            SVR_WARN("<channel:%d subtype:%d> video enable false!\n", m_channel, m_subtype);
            ready = -1;
        } else if (!m_facts.videoReady && init_video_encode_info(frame) < 0) {
            SVR_ERR("<channel:%d subtype:%d> init video failed!\n", m_channel, m_subtype);
            ready = -1;
        }
    } else if (type == 'A') {
        if (!m_audioEnable) {
            SVR_WARN("<channel:%d subtype:%d> audio enable false!\n", m_channel, m_subtype);
            ready = -1;
        } else if (!m_facts.audioReady && init_audio_encode_info(frame) < 0) {
            SVR_ERR("<channel:%d subtype:%d> init audio failed!\n", m_channel, m_subtype);
            ready = -1;
        }
    }
    if (ready == 0) {
        // With both media on, a first key frame gives 0 and the audio frame after it gives 1. With
        // audio off, the key frame is enough.
        if (m_videoEnable) {
            ready = m_facts.videoReady && (!m_audioEnable || m_facts.audioReady) ? 1 : 0;
        } else {
            ready = m_audioEnable && m_facts.audioReady ? 1 : 0;
        }
    }
    if (ready == 0) {
        return 0;
    }
    if (ready < 0) {
        m_state = kStateFailed;
        return -1;
    }
    if (m_state == kStateReady) {
        return 1;
    }
    int result = 1;
    m_maker.initSession();
    m_maker.setLiveRange();
    // Old indexes are dropped first, so frames of a medium missing from the new SDP fail the index
    // checks of the frame methods.
    m_videoIndex = -1;
    m_audioIndex[0] = -1;
    m_audioIndex[1] = -1;
    if (m_facts.videoReady) {
        if (m_maker.addVideoMedia() < 0) {
            SVR_ERR("<channel:%d subtype:%d> init video sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            m_videoIndex = kVideoIndex;
        }
    }
    if (result == 1 && m_facts.audioReady) {
        if (m_maker.addAudioMedia() < 0) {
            SVR_ERR("<channel:%d subtype:%d> init audio sdp failed!\n", m_channel, m_subtype);
            result = -1;
        } else {
            // Audio tracks follow the configured entries in order.
            int slot = 0;
            for (int i = 0; i < kMaxAudioEntries && slot < 2; ++i) {
                // Channels 0 and 1 become kAudioIndex0 and kAudioIndex0 + 1; entries that are not
                // ready or lie above 1 get no track.
                if (m_facts.audio.entries[i].ready && m_facts.audio.entries[i].channel <= 1) {
                    m_audioIndex[slot] = kAudioIndex0 + m_facts.audio.entries[i].channel;
                    ++slot;
                }
            }
        }
    }
    m_maker.addAssistMedia();
    m_assistIndex = kAssistIndex;
    m_maker.addMetadataMedia();
    m_metadataIndex = kMetadataIndex;
    m_maker.addBackChannelMedia();
    // The modifier sees the SDP before its text is taken below, so changes it makes there reach
    // the session.
    if (result == 1 && m_modifier && m_maker.getSdp() != nullptr && !m_modifier->initSdp(*m_maker.getSdp())) {
        SVR_ERR("modifier->initSdp failed \n");
        result = -1;
    }
    m_state = result == 1 ? kStateReady : kStateFailed;
    if (m_maker.getSdp() != nullptr) {
        m_sdpText = m_maker.getSdp()->getSdpText();
    }
    m_h264Flag = m_facts.video.h264Flag != 0;
    SVR_INFO("init sdp finish. ret:%d, modifier:%p \n", result, static_cast<void*>(m_modifier.get()));
    return result;
}

// Calls a copy of the callback, so no lock is held while the session handles the event. A null sdp
// sends an info without text, as for events 1 and 8. No member is read after proc() returns,
// because the handler may end this source.
void CLocalLiveStreamSource::sendEvent(int event, const std::string* sdp)
{
    StreamSvr::StreamEventProc proc;
    {
        Ravud::CGuard guard(m_procMutex);
        proc = m_event;
    }
    if (proc.empty()) {
        return;
    }
    SdpInfo info;
    if (sdp != nullptr) {
        // Mode 0: the sessions' packers take the recvonly sections, the
        // media this source sends (mode 1 is the client side's view).
        info.set(sdp->c_str(), 0);
        Ravud::CGuard guard(m_sdpMutex);
        info.word1 = m_h264Flag ? 1 : 0;
    } else {
        info.set(nullptr, 0);
    }
    proc(event, &info);
}

// Before start() the frame callback is empty and the frame is dropped. With a modifier the session
// gets the modifier's output; if there is none, nothing is sent rather than the unmodified frame.
void CLocalLiveStreamSource::deliver(int mediaIndex, const Memory::CPacket& frame)
{
    StreamSvr::StreamFrameProc proc;
    {
        Ravud::CGuard guard(m_procMutex);
        proc = m_frame;
    }
    if (proc.empty()) {
        return;
    }
    StreamSvr::CMediaFrame media(frame);
    if (m_modifier) {
        StreamSvr::CMediaFrame out;
        if (!m_modifier->modify(mediaIndex, media, out) || !out.valid()) {
            SVR_WARN("outframe invalid, drop the frame \n");
            return;
        }
        proc(mediaIndex, out);
        return;
    }
    proc(mediaIndex, media);
}

void CLocalLiveStreamSource::onModifierNotify(int flag, int)
{
    if (flag == 0) {
        sendEvent(8, nullptr);
    }
}

void CLocalLiveStreamSource::onEncodeConfig(int channel, const Json::Value& config)
{
    // A null configuration passes the type test but has size 0, so the range test refuses it.
    if (channel != m_channelNo || m_subtype < 0 || !(config.isNull() || config.isArray()) ||
        static_cast<Json::ArrayIndex>(m_subtype) >= config.size()) {
        SVR_ERR("channel is not same Or m_subtype error , channel=%d, m_channel=%d m_subtype = %d \n", channel,
                m_channelNo, m_subtype);
        return;
    }
    bool videoChange = false;
    bool audioRestart = false;
    {
        Ravud::CGuard guard(m_configMutex);
        const Json::Value fresh = config[m_subtype];
        const Json::Value old = m_encodeCfg;
        // Leaves before anything is restarted, so the running stream goes on with its old
        // settings.
        if (get_config(fresh) < 0) {
            return;
        }
        const bool comparable = old.isObject() && fresh.isObject() && old.isMember("AudioEnable") &&
                                old.isMember("VideoEnable") && fresh.isMember("AudioEnable") &&
                                fresh.isMember("VideoEnable");
        if (comparable) {
            if (old["AudioEnable"] != fresh["AudioEnable"]) {
                SVR_INFO("<channel:%d,subtype:%d> audio enable exchange!\n", m_channel, m_subtype);
                audioRestart = true;
            }
            if (old["VideoEnable"] != fresh["VideoEnable"]) {
                SVR_INFO("<channel:%d,subtype:%d> video enable exchange !\n", m_channel, m_subtype);
                videoChange = true;
            }
            // Looked at only when the audio switch is unchanged, since a change there restarts
            // audio anyway. Channels going from [0] to [0, 1] set audioRestart, and two encoders
            // are then created instead of one.
            if (!audioRestart && old["Audio"].isObject() && fresh["Audio"].isObject() &&
                old["Audio"]["Channels"].isArray() && fresh["Audio"]["Channels"].isArray() &&
                old["Audio"]["Channels"] != fresh["Audio"]["Channels"]) {
                SVR_INFO("<channel:%d,subtype:%d> audio count exchange!\n", m_channel, m_subtype);
                audioRestart = true;
            }
        }
        if (!videoChange && !audioRestart) {
            SVR_INFO("have not change. \n");
            return;
        }
        m_encodeCfg = fresh;
    }
    if (state() <= 1) {
        SVR_WARN("<channel:%d,subtype:%d> encode exchange in init processing sdp!\n", m_channel, m_subtype);
    }
    const Media::EncodeProc videoProc(&CLocalLiveStreamSource::on_video_proc, this);
    if (videoChange) {
        // The encoder object is kept when video goes off, so turning it on again merely starts it.
        // A source that began without video gets its encoder here.
        if (!m_videoEnable && m_videoEnc) {
            SVR_INFO("video encode disable, ret = %d \n", m_videoEnc->stop(videoProc) ? 1 : 0);
        } else if (m_videoEnable) {
            if (!m_videoEnc) {
                m_videoEnc = Component::getComponentInstance<Media::IDevVideoEnc>(
                    Component::ClassID(), Component::defaultServerInfo(), m_channelNo, 0, m_subtype);
            }
            if (m_videoEnc) {
                SVR_INFO("video encode enable, ret = %d \n", m_videoEnc->start(videoProc) ? 1 : 0);
            }
        }
    }
    if (audioRestart) {
        const Media::EncodeProc audioProc(&CLocalLiveStreamSource::on_audio_proc, this);
        configureAudioFacts();
        for (int i = 0; i < 2; ++i) {
            if (m_audioEnc[i]) {
                SVR_INFO("audio[%d] encode disable, ret = %d \n", i, m_audioEnc[i]->stop(audioProc) ? 1 : 0);
                // createAudioEncoders() fills free slots only; an encoder left in its slot would
                // stay on its old input.
                m_audioEnc[i] = Component::TComPtr<Media::IDevAudioEnc>();
            }
        }
        if (m_audioEnable) {
            createAudioEncoders();
            for (int i = 0; i < 2; ++i) {
                if (m_audioEnc[i]) {
                    SVR_INFO("m_audioInfo[%d].audioEnc->start, ret = %d, audioChannel:%d, m_subtype:%d \n", i,
                             m_audioEnc[i]->start(audioProc) ? 1 : 0, i, m_subtype);
                }
            }
        }
    }
    Ravud::CGuard guard(m_sdpMutex);
    // Picked up by the next frame: advance() then runs initSdp() and sends event 2 with the new
    // SDP once the facts are complete.
    m_state = kStateChanged;
}

}  // namespace StreamApp
}  // namespace Korvex
