/*
 * Serves one talk connection: checks the request head and its credentials, then passes encoder
 * audio to the client and client audio to the decoder. handOff() serves the bytes already read on
 * the caller's thread, then lets the channel read on; both routes end in onCommand() and
 * onMedia(). The state moves from kInitiating to kTalking and ends in kStopped, with
 * kStopWhileInitiating for a stop during the hand-off. A running talk ends through stop(), which
 * leaves teardown() to a reactor timer, while a refused hand-off is torn down at once. Deletion
 * waits until both holds are dropped.
 */
#include "rtspsvr_talkback/talkback_svr_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "component/component.h"
#include "netautoadaptor/assistance.h"
#include "rtspsvr_auth/auth_module.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "rtspsvr_talkback/talkback_separator.h"
#include "streamframe/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "varedovuradi/sock.h"

// Passes this to the log, so the static create() and the free functions cannot use it.
#define TALK_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

namespace {

using StreamSvr::SVR_LOG_DEBUG;
using StreamSvr::SVR_LOG_ERR;
using StreamSvr::SVR_LOG_INFO;
using StreamSvr::SVR_LOG_WARN;

// The device's talk stream of each audio input.
const int kTalkStream = 5;
const char kChallengeHeader[] = "WWW-Authenticate";
// Longer credentials are no credentials.
const size_t kMaxCredentials = 1023;

// Raised in the constructor and lowered in the destructor, so it also counts sessions that are
// stopped but still held.
std::atomic<int> g_live{0};

// Position of the first match without regard to case, npos if there is none. Writing the bound as
// a sum keeps it right for a text shorter than the needle, where a difference of sizes would wrap.
size_t findNoCase(const std::string& text, const char* needle) {
    const size_t n = std::strlen(needle);
    for (size_t at = 0; at + n <= text.size(); ++at) {
        if (::strncasecmp(text.c_str() + at, needle, n) == 0) return at;
    }
    return std::string::npos;
}

// The value of the head's Authorization line; empty without one.
std::string credentialsOf(const std::string& head) {
    // The leading line feed ties the match to the start of a line, so the word inside another
    // header's value is not taken for the header.
    const size_t line = findNoCase(head, "\nAuthorization:");
    if (line == std::string::npos) return std::string();
    // 15 is the length of the needle: the line feed, 13 letters and the colon. From
    // "\nAuthorization: Basic abc\r\n" the result is "Basic abc".
    size_t at = line + 15;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    const size_t end = head.find_first_of("\r\n", at);
    return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// 1 Basic, 2 Digest, 0 anything else.
int schemeOf(const std::string& credentials) {
    // The space belongs to the prefix, so a longer word that merely begins with a scheme's name is
    // not accepted.
    if (::strncasecmp(credentials.c_str(), "Digest ", 7) == 0) return 2;
    if (::strncasecmp(credentials.c_str(), "Basic ", 6) == 0) return 1;
    return 0;
}

// Overwrites the characters but keeps the size; a caller that needs an empty string clears it
// afterwards.
void wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// The client's address as text for the credential check; empty when it cannot be read or is of
// another family.
std::string peerText(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
        // An IPv4 client on an IPv6 socket appears as a mapped address. Its last four bytes, from
        // offset 12, are printed as plain IPv4, so the same client has the same text on either
        // kind of socket.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
        }
    }
    return text;
}

// A reply without a body. extra holds complete header lines, each with its own line end, or
// nothing. The client ignores a head without the HOST line, so refusals carry it too.
std::string statusHead(int status, const char* reason, const std::string& extra) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nHOST: Talk Server/1.0\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

}  // namespace

int CHttpTalkbackSvrSession::liveCount() { return g_live.load(); }

CHttpTalkbackSvrSession::CHttpTalkbackSvrSession() { ++g_live; }

// The auth module is kept until here rather than ended in teardown().
CHttpTalkbackSvrSession::~CHttpTalkbackSvrSession() {
    if (m_auth != nullptr) m_auth->destroy();
    --g_live;
}

// Gathers the devices a talk needs: the decoder is required, and one encoder of the two is enough.
// The session starts with two holds, one for the caller and one for the connection.
CHttpTalkbackSvrSession* CHttpTalkbackSvrSession::create() {
    // The session's final steps run on the reactor.
    if (!VarEdovuradi::CNetThread::IsPoolBuilt() && VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
        SVR_ERR("talkback: the reactor cannot start\n");
        return nullptr;
    }
    Component::TComPtr<Media::IDevAudioEnc> enc = Component::getComponentInstance<Media::IDevAudioEnc>(
        Component::ClassID(), Component::defaultServerInfo(), 0, kTalkStream);
    Component::TComPtr<Media::IDevAudioEnc> enc1 = Component::getComponentInstance<Media::IDevAudioEnc>(
        Component::ClassID(), Component::defaultServerInfo(), 1, kTalkStream);
    Component::TComPtr<Media::IAudioDec> dec = Component::getComponentInstance<Media::IAudioDec>();
    if (!dec) {
        SVR_ERR("get audio decode failed\n");
        return nullptr;
    }
    // From here the session owns the decoder. teardown() gives it back under the same numbers 0, 0
    // used here.
    CHttpTalkbackSvrSession* session = new CHttpTalkbackSvrSession;
    session->m_audioDec = dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc());
    if ((enc || enc1) && session->m_audioDec != nullptr) {
        SVR_INFO("%s:%d get audio_enc:%p, audio_enc1:%p, audio_dec:%p\n", __FUNCTION__, __LINE__,
                 static_cast<void*>(enc.get()), static_cast<void*>(enc1.get()),
                 static_cast<void*>(session->m_audioDec));
        session->m_audioEnc = enc;
        session->m_audioEnc1 = enc1;
        return session;
    }
    SVR_ERR("audio_dec : %p, audio_enc : %p, audio_enc1 : %p\n", static_cast<void*>(session->m_audioDec),
            static_cast<void*>(enc.get()), static_cast<void*>(enc1.get()));
    // The decoder goes back directly, as teardown() is not run on this path.
    if (session->m_audioDec != nullptr) {
        dec->destroyDecoder(0, 0);
        session->m_audioDec = nullptr;
    }
    session->m_tornDown = true;
    // Nobody gets the component reference.
    session->dropHold();
    // The last use of the session: handle_close() drops the second hold, and that deletes it.
    session->Close();
    return nullptr;
}

void CHttpTalkbackSvrSession::destroy() {
    // Released without ever being given a connection: nothing else would
    // end it.
    if (!m_handedOff) deleteUnstarted();
    // Comes last because deleteUnstarted() can lead to the connection's hold being dropped; this
    // hold keeps the object alive until here.
    dropHold();
}

// fetch_sub returns the count before the subtraction: the first caller sees 2 and leaves, the
// second sees 1 and deletes. The object may be gone after this call, so callers touch no member
// afterwards.
void CHttpTalkbackSvrSession::dropHold() {
    if (m_holds.fetch_sub(1) == 1) delete this;
}

Ravud::CVersion CHttpTalkbackSvrSession::getVersion() const {
    return Ravud::CVersion("CHttpTalkbackSvrSession", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

// Takes over a connection whose first bytes were already read. On true the session has closed sock
// and lives on its own duplicate; on false sock is still open and belongs to the caller, and the
// session is finished.
bool CHttpTalkbackSvrSession::handOff(int sock, const char* bytes, int length) {
    if (m_handedOff) {
        TALK_LOG(SVR_LOG_ERR, "the session serves a connection already\n");
        return false;
    }
    // Set before the checks, so a failed attempt uses the session up too. The failure paths below
    // run deleteUnstarted() themselves, and destroy() must not do it again.
    m_handedOff = true;
    if (sock <= 0 || bytes == nullptr || length <= 0) {
        TALK_LOG(SVR_LOG_ERR, "Invalid parameter, sock=%d, buf=%p, len=%d\n", sock, static_cast<const void*>(bytes),
                 length);
        deleteUnstarted();
        return false;
    }
    m_peer = peerText(sock);
    m_channel = StreamSvr::CTransportChannelInterleave::create();
    if (m_channel == nullptr) {
        deleteUnstarted();
        return false;
    }
    (void)m_channel->addInterleaveChannel(0);
    (void)m_channel->setMediaCallback(StreamSvr::ChannelMediaProc(&CHttpTalkbackSvrSession::onMedia, this));
    (void)m_channel->setCommandCallback(StreamSvr::ChannelCommandProc(&CHttpTalkbackSvrSession::onCommand, this));
    (void)m_channel->setExceptionCallback(
        StreamSvr::ChannelExceptionProc(&CHttpTalkbackSvrSession::onException, this));
    // Placed before the socket is set and a request is served, so the talk audio finds its send
    // path ready.
    attachStrategy();
    // The channel works on a descriptor of its own, which its transport
    // closes on the reactor: the caller's handle is closed only by whoever
    // holds it when the hand-off ends.
    std::shared_ptr<VarEdovuradi::CSockStream> own = std::make_shared<VarEdovuradi::CSockStream>();
    // Close-on-exec keeps a child process from inheriting the connection and holding it open.
    const int duplicate = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0 || own->Attach(duplicate) != 0) {
        // If Attach() failed without taking the descriptor, nobody else would close it.
        if (duplicate >= 0 && !own->IsValid()) ::close(duplicate);
        TALK_LOG(SVR_LOG_ERR, " set interleave channel sock faild\n");
        deleteUnstarted();
        return false;
    }
    if (m_channel->setInterleaveChannelSock(own, true) != 0) {
        TALK_LOG(SVR_LOG_ERR, " set interleave channel sock faild\n");
        deleteUnstarted();
        return false;
    }
    // Owned here until the channel accepts it at the end, so the early returns free it. It keeps
    // heads as received, because authorize() needs the Authorization line.
    std::unique_ptr<CHttpTalkbackStreamSeparator> separator(new (std::nothrow) CHttpTalkbackStreamSeparator(true));
    int room = 0;
    uint8_t* buffer = separator ? separator->GetBuffer(&room) : nullptr;
    // The bytes are copied into the separator's own buffer, so they must fit it whole.
    if (buffer == nullptr || room < length) {
        TALK_LOG(SVR_LOG_ERR, "set streamseparator failed\n");
        deleteUnstarted();
        return false;
    }
    // The first bytes are served here, before the channel reads more.
    {
        Ravud::CGuard guard(m_mutex);
        // While this is set, stop() and onCommand() just note that the talk must end. Tearing down
        // at that point would take away the channel and separator this method is still using.
        m_handling = true;
    }
    std::memcpy(buffer, bytes, static_cast<size_t>(length));
    int count = separator->separate(length);
    bool refused = count < 0;
    // separate(0) cuts what did not fit the item list and returns 0 when at most an unfinished
    // piece is left. That piece stays in the separator, and the channel continues it with the next
    // bytes.
    while (!refused && count > 0) {
        handleItems(*separator, count);
        {
            Ravud::CGuard guard(m_mutex);
            // Two ways to end early: a stop noted during the hand-off, or a head that was refused.
            refused = m_state == kStopWhileInitiating || m_refused;
        }
        if (refused) break;
        count = separator->separate(0);
        refused = count < 0;
    }
    bool stopped;
    {
        Ravud::CGuard guard(m_mutex);
        m_handling = false;
        // Read together with clearing m_handling. A stop before this point is seen here; one after
        // it sets kStopped and schedules the teardown itself.
        stopped = m_state == kStopWhileInitiating;
    }
    if (refused || stopped) {
        TALK_LOG(SVR_LOG_ERR, "status[%d]: deal request failed\n", stopped ? kStopWhileInitiating : kInitiating);
        deleteUnstarted();
        return false;
    }
    if (m_channel->setStreamSeparator(separator.get(), true) != 0) {
        TALK_LOG(SVR_LOG_ERR, "set streamseparator failed\n");
        deleteUnstarted();
        return false;
    }
    (void)separator.release();
    // From here on the session lives on the channel's duplicate.
    ::close(sock);
    return true;
}

// Gives the channel a strategy object for pacing the talk audio. This is optional: when a step
// fails the audio is written directly and the hand-off goes on.
void CHttpTalkbackSvrSession::attachStrategy() {
    // Without the pacing threads (no server started them) a strategy would
    // hold every frame: the audio is then written directly.
    if (NetAutoAdaptor::CAssistance::threadCount() <= 0) {
        TALK_LOG(SVR_LOG_INFO, "no pacing threads, talk audio is written directly\n");
        return;
    }
    std::unique_ptr<StreamSvr::CTransportStrategy> strategy(new (std::nothrow) StreamSvr::CTransportStrategy);
    if (!strategy) {
        TALK_LOG(SVR_LOG_ERR, "talk send strategy: out of memory, audio is written directly\n");
        return;
    }
    // Default-constructed, so the talk uses the stock queue and threshold values.
    const StreamSendStrategy defaults;
    StreamSvr::TransStrategyParam param = {};
    param.srcMode = 0;
    param.hdlPolicy = 0;
    param.sendMode = 1;
    param.transStrategy.streamStrategy = 1;
    param.transStrategy.policy = static_cast<uint32_t>(defaults.policy);
    param.transStrategy.maxQueueDelay = static_cast<uint32_t>(defaults.maxQueueDelay);
    param.transStrategy.maxDataLength = static_cast<uint32_t>(defaults.maxDataLength);
    param.transStrategy.threshold = static_cast<uint32_t>(defaults.threshold);
    // Evaluated left to right and stopped at the first failure, so the channel gets a strategy
    // only after it was set up in full.
    if (strategy->init(param) != 0 || strategy->setAlgorithm(0) != 0 ||
        m_channel->setTransStrategyProcessor(strategy.get()) != 0) {
        TALK_LOG(SVR_LOG_ERR, "talk send strategy refused, audio is written directly\n");
        strategy->close();
        return;
    }
    // The channel owns it now and ends it in its destroy.
    (void)strategy.release();
    TALK_LOG(SVR_LOG_DEBUG, "talk audio paced by the send strategy\n");
}

// Feeds cut items to the callbacks the channel uses later, so the first bytes and later ones are
// treated alike. Channel -1 marks a head.
void CHttpTalkbackSvrSession::handleItems(CHttpTalkbackStreamSeparator& separator, int count) {
    int n = 0;
    StreamSvr::SeparatorItem* items = separator.getPacket(&n);
    for (int i = 0; items != nullptr && i < n && i < count; ++i) {
        if (items[i].channel == -1) {
            onCommand(items[i].frame);
        } else {
            onMedia(items[i].channel, items[i].frame);
        }
    }
}

// Decides on a request head by the configured auth type. Digest usually takes two heads: the first
// has no credentials and gets 401 with a challenge (kRequestChallenged, the connection stays), the
// second answers it. The module is kept between them, since the answer refers to its challenge.
CHttpTalkbackSvrSession::RequestResult CHttpTalkbackSvrSession::authorize(const std::string& text) {
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    const int type = config->RtspSvrConfigRtspAuthType;
    TALK_LOG(SVR_LOG_INFO, "talk auth type %d\n", type);
    if (type == kAuthNone) return kRequestTalk;
    if (m_auth == nullptr) {
        // The plain RTSP entry's type guards talking too; an unset type
        // serves nobody.
        m_auth = type == kAuthUnset ? nullptr : createAuthModule(type, kAccountDevice);
        if (m_auth == nullptr) {
            TALK_LOG(SVR_LOG_ERR, "talk refused: auth type %d\n", type);
            (void)sendText(statusHead(403, "Forbidden", ""));
            return kRequestRefused;
        }
        // Remembered with the module: if the configured type changes between two heads, the scheme
        // test below still fits the module that was made.
        m_authType = type;
        m_auth->setChannelInfo(false, 2, -1, nullptr);
        m_auth->parseRequest(text.c_str(), static_cast<int>(text.size()));
        if (config->digestNonceSeconds > 0) {
            m_auth->setChallengeLifetime(static_cast<uint32_t>(config->digestNonceSeconds));
        }
    }
    std::string credentials = credentialsOf(text);
    // Overlong credentials count as none, so the client is challenged instead of checked.
    if (credentials.size() > kMaxCredentials) {
        wipe(credentials);
        credentials.clear();
    }
    const int scheme = schemeOf(credentials);
    // The scheme must suit the module: kAuthAlter takes both, the others just their own. Anything
    // else falls through to a challenge.
    const bool checkable = (scheme == 2 && (m_authType == kAuthDigest || m_authType == kAuthAlter)) ||
                           (scheme == 1 && (m_authType == kAuthBasic || m_authType == kAuthAlter));
    if (checkable) {
        // A digest answer covers the request method, so the module needs it along with the
        // client's fields.
        if (scheme == 2) credentials += ", Method=\"POST\"";
        const int result = m_auth->checkAuth(credentials.c_str(), m_peer.c_str());
        wipe(credentials);
        switch (result) {
        case kAuthAccepted:
            return kRequestTalk;
        // A new password would not help in these cases, so the request is refused with 403 at
        // once. Other results count as failed logins.
        case kAuthNoRight:
        case kAuthNotCheckable:
        case kAuthNotInitialised:
            TALK_LOG(SVR_LOG_ERR, "talk refused: auth result %d\n", result);
            (void)sendText(statusHead(403, "Forbidden", ""));
            return kRequestRefused;
        default:
            break;
        }
        // Counts checked logins that failed; a head without credentials is a normal first step and
        // is not counted. With a limit of 5 the fifth failure gets a 401 without a challenge and
        // ends the connection.
        if (++m_authFailures >= kMaxAuthFailures) {
            TALK_LOG(SVR_LOG_ERR, "%d failed logins, talk closed\n", m_authFailures);
            (void)sendText(statusHead(401, "Unauthorized", ""));
            return kRequestRefused;
        }
    }
    wipe(credentials);
    AuthChallengePair pairs[IAuthModule::kMaxChallenges];
    // Passed in as the size of the array and used afterwards as the number of pairs. The loop is
    // still held to the array's size.
    int n = IAuthModule::kMaxChallenges;
    std::string extra;
    if (m_auth->getChallenge(pairs, n) >= 1) {
        for (int i = 0; i < std::min<int>(n, IAuthModule::kMaxChallenges); ++i) {
            extra += std::string(kChallengeHeader) + ": " + pairs[i].value + "\r\n";
        }
    }
    // A challenge that cannot be sent would leave the client waiting, so it counts as a refusal.
    return sendText(statusHead(401, "Unauthorized", extra)) ? kRequestChallenged : kRequestRefused;
}

// Checks the head, has it authorised, answers 200 and starts the talk. kRequestChallenged leaves
// everything as it was for the next head.
CHttpTalkbackSvrSession::RequestResult CHttpTalkbackSvrSession::dealRequest(const std::string& text) {
    // The head may carry credentials: only its size is logged.
    TALK_LOG(SVR_LOG_INFO, "deal_request: %d bytes\n", static_cast<int>(text.size()));
    if (text.find("\r\n\r\n") == std::string::npos || text.find("/videotalk HTTP/1.1") == std::string::npos) {
        TALK_LOG(SVR_LOG_ERR, "unknown request of %d bytes\n", static_cast<int>(text.size()));
        return kRequestRefused;
    }
    if (m_authorised) {
        // Talking already: a repeated head changes nothing.
        return kRequestTalk;
    }
    const RequestResult result = authorize(text);
    if (result != kRequestTalk) return result;
    m_authorised = true;
    TALK_LOG(SVR_LOG_INFO, "send response:%s\n", kTalkReplyHead);
    // The reply goes first: capture frames are dropped until startTalk() sets kTalking, so no
    // audio is handed to the channel ahead of the 200.
    if (!sendText(kTalkReplyHead) || !startTalk()) return kRequestRefused;
    return kRequestTalk;
}

// Starts the encoders and the decoder. An encoder that fails is logged and the talk goes on
// without it; without a started decoder the client's audio is dropped. False only when a stop was
// noted during the hand-off.
bool CHttpTalkbackSvrSession::startTalk() {
    const Media::EncodeProc capture(&CHttpTalkbackSvrSession::onCapture, this);
    if (m_audioEnc && !m_audioEnc->start(capture)) {
        TALK_LOG(SVR_LOG_ERR, "start audio_enc failed\n");
    }
    if (m_audioEnc1 && !m_audioEnc1->start(capture)) {
        TALK_LOG(SVR_LOG_ERR, "start audio_enc1 failed\n");
    }
    const bool playing = m_audioDec != nullptr && m_audioDec->start();
    bool stopNow = false;
    {
        // Frames captured before this point are dropped by onCapture(). The state moves on from
        // kInitiating alone, so a stop that came in meanwhile is not overwritten.
        Ravud::CGuard guard(m_mutex);
        m_playing = playing;
        if (m_state == kStopWhileInitiating) {
            stopNow = true;
        } else if (m_state == kInitiating) {
            m_state = kTalking;
        }
    }
    return !stopNow;
}

// Sends a head as a command frame. A short count from putBuffer means packet memory ran out.
bool CHttpTalkbackSvrSession::sendText(const std::string& text) {
    StreamSvr::CMediaFrame frame(static_cast<int>(text.size()), 0);
    if (!frame.valid() || frame.putBuffer(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
        TALK_LOG(SVR_LOG_ERR, "invalid media frame, maybe packet pool's memory is unsufficient\n");
        return false;
    }
    return m_channel != nullptr && m_channel->sendCommand(frame) >= 0;
}

void CHttpTalkbackSvrSession::onCommand(StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) {
        TALK_LOG(SVR_LOG_ERR, "invalid request\n");
        return;
    }
    std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
    RequestResult result = dealRequest(text);
    // The head may have held credentials.
    wipe(text);
    std::memset(frame.getBuffer(), 0, frame.size());
    // During the hand-off a refusal is noted for handOff() to act on; later it stops the session.
    // A challenged client keeps its connection and may send another head.
    if (result == kRequestRefused) {
        bool handling;
        {
            Ravud::CGuard guard(m_mutex);
            handling = m_handling;
            if (handling) m_refused = true;
        }
        if (!handling) stop();
    }
}

void CHttpTalkbackSvrSession::onMedia(int channel, StreamSvr::CMediaFrame& frame) {
    if (!frame.valid()) {
        TALK_LOG(SVR_LOG_ERR, "recv invalid audio data\n");
        return;
    }
    // The lock keeps the teardown from taking the decoder away meanwhile.
    Ravud::CGuard guard(m_mutex);
    // teardown() clears m_playing under this lock before it destroys the decoder, so the pointer
    // is good while both conditions hold.
    if (!m_playing || m_state != kTalking) {
        // Audio of a client not (yet) allowed to talk goes nowhere.
        SVR_LOG_LIMITED(SVR_LOG_WARN, "talk audio before the talk started dropped, channel %d\n", channel);
        return;
    }
    (void)m_audioDec->putBuffer(frame.getBuffer(), static_cast<int>(frame.size()), 1.0);
}

// Called by the encoders with captured audio; frames it from the packet and hands it to the
// channel.
void CHttpTalkbackSvrSession::onCapture(int channel, Memory::CPacket& packet) {
    {
        // Released before sending. m_channel can be used without it because teardown() stops both
        // encoders before it destroys the channel.
        Ravud::CGuard guard(m_mutex);
        if (m_state != kTalking) {
            TALK_LOG(SVR_LOG_DEBUG, "talk have't been started or have't been stopped, data will be dropped\n");
            return;
        }
    }
    const Stream::CMediaFrame piece(packet);
    if (packet.getBuffer() == nullptr || packet.size() == 0) {
        TALK_LOG(SVR_LOG_ERR, "invalid audio data, igored.\n");
        return;
    }
    // Packets of another type are filtered out, since the client treats whatever arrives in this
    // framing as audio.
    if (piece.getType() != 'A') {
        TALK_LOG(SVR_LOG_WARN, "filter data, packet [type=%c] is not audio,  will be dropped\n", piece.getType());
        return;
    }
    // Goes into the header high byte first: 1024 is 0x400 and becomes 0, 0, 4, 0.
    const uint32_t length = static_cast<uint32_t>(packet.size());
    Stream::CMediaFrame header(CHttpTalkbackStreamSeparator::kHeaderSize);
    const uint8_t head[CHttpTalkbackStreamSeparator::kHeaderSize] = {
        '$', static_cast<uint8_t>(channel & 0xff), static_cast<uint8_t>(length >> 24),
        static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (header.getBuffer() == nullptr || header.putBuffer(head, sizeof head) != sizeof head) {
        TALK_LOG(SVR_LOG_ERR, "send audio failed, insufficient packet pool's memory\n");
        return;
    }
    StreamSvr::CMediaFrame frame(packet);
    if (!frame.valid()) {
        TALK_LOG(SVR_LOG_ERR, "send audio failed, insufficient packet pool's memory\n");
        return;
    }
    // The header is attached to the audio frame rather than sent ahead of it, so the two pass
    // through the channel in one sendMedia() call.
    frame.setExtraPacket(header);
    if (m_channel->sendMedia(frame, 0, 0) < 0) {
        SVR_LOG_LIMITED(SVR_LOG_ERR, "send talk audio failed\n");
    }
}

void CHttpTalkbackSvrSession::onException(int code) {
    TALK_LOG(SVR_LOG_ERR, "recv exception [%d], ready to stop talk and release resource\n", code);
    stop();
}

// Ends a talk from whichever thread notices the end. The first call wins and later ones return, so
// one teardown is scheduled.
void CHttpTalkbackSvrSession::stop() {
    {
        Ravud::CGuard guard(m_mutex);
        if (m_state == kStopped || m_state == kStopWhileInitiating) {
            TALK_LOG(SVR_LOG_ERR, "CHttpTalkbackSvrSession has stoped \n");
            return;
        }
        if (m_handling) {
            TALK_LOG(SVR_LOG_ERR, "CHttpTalkbackSvrSession initiating now \n");
            m_state = kStopWhileInitiating;
            return;
        }
        // Set at once, so audio in both directions is dropped from now on although the devices are
        // stopped later.
        m_state = kStopped;
        m_playing = false;
    }
    // The rest runs on the reactor: this may be the channel's own callback.
    // Timer ids are negative; -1 says the handler is closed.
    if (SetTimer(0) == -1) {
        TALK_LOG(SVR_LOG_ERR, "talk teardown could not be scheduled\n");
    }
}

// The teardown scheduled by stop(). Close() comes after it because handle_close() drops the
// connection's hold, which may delete the session.
int64_t CHttpTalkbackSvrSession::handle_timeout(int) {
    teardown();
    Close();
    return -1;
}

// Releases devices and channel in a fixed order: the encoders, which send through the channel; the
// channel, whose deliveries feed the decoder; then the decoder. m_tornDown makes a repeated call
// harmless.
void CHttpTalkbackSvrSession::teardown() {
    if (m_tornDown) return;
    m_tornDown = true;
    {
        // Needed here as well for callers that did not come through stop(). The lock is let go
        // before the channel is destroyed, since a delivery being waited for may need it in
        // onMedia().
        Ravud::CGuard guard(m_mutex);
        m_state = kStopped;
        m_playing = false;
    }
    const Media::EncodeProc capture(&CHttpTalkbackSvrSession::onCapture, this);
    if (m_audioEnc) {
        TALK_LOG(SVR_LOG_INFO, "%s:%d stop audio_enc:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(m_audioEnc.get()));
        (void)m_audioEnc->stop(capture);
        m_audioEnc = Component::TComPtr<Media::IDevAudioEnc>();
    }
    if (m_audioEnc1) {
        TALK_LOG(SVR_LOG_INFO, "%s:%d stop audio_enc1:%p\n", __FUNCTION__, __LINE__,
                 static_cast<void*>(m_audioEnc1.get()));
        (void)m_audioEnc1->stop(capture);
        m_audioEnc1 = Component::TComPtr<Media::IDevAudioEnc>();
    }
    // No capture runs now; destroy waits for a delivery in progress.
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    if (m_audioDec != nullptr) {
        TALK_LOG(SVR_LOG_INFO, "%s:%d stop audio_dec:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(m_audioDec));
        m_audioDec->stop();
        Component::TComPtr<Media::IAudioDec> dec = Component::getComponentInstance<Media::IAudioDec>();
        if (dec) dec->destroyDecoder(0, 0);
        m_audioDec = nullptr;
    }
}

// Ends a session whose hand-off failed or never happened, on the caller's thread. The encoders may
// be running already if the first bytes held an accepted head, so the full teardown is used.
void CHttpTalkbackSvrSession::deleteUnstarted() {
    {
        Ravud::CGuard guard(m_mutex);
        // Makes a late stop(), for example from a channel exception, return early instead of
        // scheduling another teardown.
        m_state = kStopped;
        m_handling = false;
    }
    teardown();
    Close();
}

// The connection's hold ends here. The session is deleted now if the component reference is
// already gone, otherwise when destroy() drops it.
int CHttpTalkbackSvrSession::handle_close(VarEdovuradi::CNetHandler*) {
    dropHold();
    return 0;
}

namespace {

// Hands out sessions under the class id "Local"; create() may return null when a device is
// lacking.
class CHttpTalkbackSvrFactory : public IHttpTalkbackSvrSession::IFactory {
public:
    const char* getClassId() const override { return "Local"; }
    IHttpTalkbackSvrSession* create() override { return CHttpTalkbackSvrSession::create(); }
};

}  // namespace

// The static initialiser runs once, so calling this again does not register a second factory.
void initStreamAppHttpTalkbackSvrComponent() {
    // Registered for the life of the process: the registry may be gone
    // before a static factory's destructor would run.
    static CHttpTalkbackSvrFactory* factory = [] {
        CHttpTalkbackSvrFactory* f = new CHttpTalkbackSvrFactory;
        f->registerFactory(IHttpTalkbackSvrSession::iid);
        return f;
    }();
    (void)factory;
}

}  // namespace StreamApp
}  // namespace Korvex
