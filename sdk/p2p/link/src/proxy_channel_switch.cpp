// The move of a channel's sessions from one PTCP channel to another: the
// client pauses on the old one, resumes with the device's token on the new
// one, and falls back to the old one when the new one does not answer. The
// device end hands a paused channel the PTCP channel its resume came on.
#include <cstring>
#include <map>
#include <mutex>

#include "infra/random.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

std::mutex& tokenLock()
{
    static std::mutex lock;
    return lock;
}

// Tokens of paused channels: each is taken once, and a channel's newer pause
// replaces its older token.
std::map<uint32_t, CProxyChannel*>& tokens()
{
    static std::map<uint32_t, CProxyChannel*> table;
    return table;
}

uint32_t tokenKey(const NyxResumeToken& token)
{
    uint32_t key = 0;
    std::memcpy(&key, token.bytes, sizeof(key));
    return key;
}

bool sameToken(const NyxResumeToken& a, const NyxResumeToken& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

bool dropped(const std::shared_ptr<CPtcpChannel>& channel)
{
    const int state = channel ? channel->state() : ptcpChannelDisconnect;
    return state == ptcpChannelConnFail || state == ptcpChannelDisconnect;
}

}  // namespace

bool CProxyChannel::issueResumeToken(CProxyChannel* channel, NyxResumeToken& token)
{
    std::lock_guard<std::mutex> guard(tokenLock());
    for (std::map<uint32_t, CProxyChannel*>::iterator it = tokens().begin(); it != tokens().end();) {
        it = it->second == channel ? tokens().erase(it) : std::next(it);
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        // From the cryptographic generator: whoever guesses a token takes the channel.
        if (!Ravud::Random::bytes(token.bytes, sizeof(token.bytes))) {
            break;
        }
        if (tokens().emplace(tokenKey(token), channel).second) {
            return true;
        }
    }
    std::memset(token.bytes, 0, sizeof(token.bytes));
    return false;
}

CProxyChannel* CProxyChannel::takeResumeToken(const NyxResumeToken& token, const std::shared_ptr<CPtcpChannel>& on,
                                              const CProxyChannel* taker)
{
    // One lock from the look-up to the offer: a paused channel forgets its
    // tokens under it before it goes, so it cannot go in between.
    std::lock_guard<std::mutex> guard(tokenLock());
    std::map<uint32_t, CProxyChannel*>::iterator it = tokens().find(tokenKey(token));
    if (it == tokens().end()) {
        return nullptr;
    }
    CProxyChannel* channel = it->second;
    tokens().erase(it);
    if (channel != taker) {
        channel->offerResumed(on, token);
    }
    return channel;
}

void CProxyChannel::forgetResumeTokens(const CProxyChannel* channel)
{
    std::lock_guard<std::mutex> guard(tokenLock());
    for (std::map<uint32_t, CProxyChannel*>::iterator it = tokens().begin(); it != tokens().end();) {
        it = it->second == channel ? tokens().erase(it) : std::next(it);
    }
}

bool CProxyChannel::beginSwitch(const std::shared_ptr<CPtcpChannel>& next)
{
    if (m_role != roleClient || !next || m_state.load() != proxyChannelConnSuccess) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_receiveLock);
    if (m_switch || m_switchState.load() != switchStateInit) {
        return false;
    }
    m_switch = next;
    m_switchState = switchStateIceSuccess;
    return true;
}

std::shared_ptr<CPtcpChannel> CProxyChannel::currentChannel()
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    return m_channel;
}

std::vector<std::shared_ptr<CPtcpChannel>> CProxyChannel::takeRetired()
{
    std::lock_guard<std::mutex> guard(m_retiredLock);
    std::vector<std::shared_ptr<CPtcpChannel>> out;
    out.swap(m_retired);
    return out;
}

bool CProxyChannel::handedOver() { return m_handedOver.load(); }

void CProxyChannel::retire(const std::shared_ptr<CPtcpChannel>& channel)
{
    if (channel) {
        std::lock_guard<std::mutex> guard(m_retiredLock);
        m_retired.push_back(channel);
    }
}

bool CProxyChannel::onSwitchMessage(const NyxMessageHeader& header, const Memory::CPacket& packet,
                                    CPtcpChannel& from)
{
    NyxResumeToken token;
    const bool hasToken = readNyxToken(packet.getBuffer(), packet.size(), token);
    if (m_role == roleClient) {
        if (header.type == nyxTypePauseAck && hasToken) {
            NYX_LOG(nyxInfo, "recv nyxTypePauseAck\r\n");
            int expected = switchStatePause;
            {
                std::lock_guard<std::mutex> guard(m_tokenLock);
                if (m_switchState.load() == switchStatePause) {
                    m_token = token;
                }
            }
            if (!m_switchState.compare_exchange_strong(expected, switchStatePauseAck)) {
                NYX_LOG(nyxError, "recv nyxTypePauseAck in switch state[%d].\r\n", expected);
            }
        } else if (header.type == nyxTypeResumeAck && hasToken) {
            NYX_LOG(nyxInfo, "recv nyxTypeResumeAck\r\n");
            {
                std::lock_guard<std::mutex> guard(m_tokenLock);
                if (!sameToken(token, m_token)) {
                    return true;
                }
            }
            const bool onSwitch = m_switch && &from == m_switch.get();
            int state = m_switchState.load();
            // The device is where its answer came from: an answer on the new
            // channel that comes after the fall-back still moves there.
            if (onSwitch && (state == switchStateResume || state == switchStateResumeAckTimeout)) {
                m_switchState.compare_exchange_strong(state, switchStateSwitchSuccess);
            } else if (!onSwitch && state == switchStateResumeAckTimeout) {
                m_switchState.compare_exchange_strong(state, switchStateResumeRelay);
            }
        }
        return true;
    }
    switch (header.type) {
    case nyxTypePause: {
        m_readPaused = true;
        if (!issueResumeToken(this, token)) {
            NYX_LOG(nyxError, "no resume token, the channel stays paused\n");
            return true;
        }
        queueControl(makeNyxPauseAck(token));
        return true;
    }
    case nyxTypeResume: {
        bool carrying = false;
        {
            std::lock_guard<std::mutex> guard(m_sessionLock);
            carrying = !m_sessions.empty();
        }
        // A channel that carries sessions of its own is never given away
        // (only its own token may resume it).
        CProxyChannel* paused = nullptr;
        if (hasToken) {
            paused = takeResumeToken(token, carrying ? std::shared_ptr<CPtcpChannel>() : m_channel, this);
        }
        if (paused != nullptr && paused != this && carrying) {
            paused = nullptr;
        }
        if (paused == nullptr) {
            NYX_LOG(nyxWarn, "refuse a resume with an unknown token\n");
            ++m_refusedResumes;
            return true;
        }
        if (paused == this) {
            // The client stays on this channel.
            queueControl(makeNyxResumeAck(token));
            return true;
        }
        // A channel made for a new link: the paused one takes it at its next pass.
        m_handedOver = true;
        {
            std::lock_guard<std::mutex> guard(m_controlLock);
            m_control.clear();
        }
        return false;
    }
    case nyxTypeResumeSuccess:
        m_readPaused = false;
        return true;
    default:
        return true;
    }
}

void CProxyChannel::offerResumed(const std::shared_ptr<CPtcpChannel>& channel, const NyxResumeToken& token)
{
    if (!channel) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_resumeLock);
    m_resumedOn = channel;
    m_resumedToken = token;
}

void CProxyChannel::adoptResumed()
{
    std::shared_ptr<CPtcpChannel> next;
    NyxResumeToken token;
    {
        std::lock_guard<std::mutex> guard(m_resumeLock);
        next.swap(m_resumedOn);
        token = m_resumedToken;
    }
    if (!next) {
        return;
    }
    std::shared_ptr<CPtcpChannel> old;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        // What the client sent on the old channel before its resume comes first.
        receiveFrom(*m_channel);
        old = m_channel;
        m_channel = next;
    }
    retire(old);
    queueControl(makeNyxResumeAck(token));
    NYX_LOG(nyxInfo, "channel resumed on a new link\n");
}

void CProxyChannel::fallBackToMain(uint64_t now)
{
    NyxResumeToken token;
    {
        std::lock_guard<std::mutex> guard(m_tokenLock);
        token = m_token;
    }
    m_switchState = switchStateResumeAckTimeout;
    m_relayResumeTime = now;
    ++m_switchFailures;
    queueControl(makeNyxResume(token));
}

void CProxyChannel::procLinkSwitch(uint64_t now)
{
    std::shared_ptr<CPtcpChannel> next;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        next = m_switch;
    }
    const int state = m_switchState.load();
    switch (state) {
    case switchStateInit:
    case switchStateIceCheck:
        return;
    case switchStateIceSuccess:
        // From here no local connection is read: all the client sent before
        // the pause travels ahead of it on the old channel.
        m_readPaused = true;
        if (m_channel->send(makeNyxPause()) > 0) {
            NYX_LOG(nyxTrace, "set switch state to switchStatePause\r\n");
            m_pauseTime = now;
            m_switchState = switchStatePause;
        }
        return;
    case switchStatePause:
        if (now > m_pauseTime + kLinkSwitchStepTimeoutMs) {
            NYX_LOG(nyxError, "recv nyxTypePauseAck timeout, set state to Disconnect.\r\n");
            m_state = proxyChannelDisconnect;
        }
        return;
    case switchStatePauseAck: {
        if (now > m_pauseTime + kLinkSwitchStepTimeoutMs || dropped(next)) {
            NYX_LOG(nyxInfo, "send nyxTypeResume timeout, set switch state to switchStateResumeAckTimeout.\r\n");
            fallBackToMain(now);
            return;
        }
        NyxResumeToken token;
        {
            std::lock_guard<std::mutex> guard(m_tokenLock);
            token = m_token;
        }
        // Tried again at the next pass while the new channel still connects.
        if (next->state() == ptcpChannelConnSuccess && next->send(makeNyxResume(token)) > 0) {
            NYX_LOG(nyxInfo, "set switch state switchStateResume\r\n");
            int expected = switchStatePauseAck;
            m_switchState.compare_exchange_strong(expected, switchStateResume);
        }
        return;
    }
    case switchStateResume:
        // The new channel dropping after the pause resumes on the old one too.
        if (now > m_pauseTime + kLinkSwitchStepTimeoutMs || dropped(next)) {
            NYX_LOG(nyxInfo, "recv nyxTypeResumeAck in p2p channel timeout, set state to "
                             "linkSwitchStateSwitchResumeTimeout.\r\n");
            fallBackToMain(now);
        }
        return;
    case switchStateResumeAckTimeout:
        if (now > m_relayResumeTime + kLinkSwitchStepTimeoutMs) {
            NYX_LOG(nyxError, "recv nyxTypeResumeAck in relay channel timeout, set state to disconnect.\r\n");
            m_state = proxyChannelDisconnect;
        }
        return;
    case switchStateResumeRelay: {
        NYX_LOG(nyxInfo, "resume channel to relay.\r\n");
        {
            std::lock_guard<std::mutex> guard(m_receiveLock);
            m_switch.reset();
        }
        retire(next);
        queueControl(makeNyxResumeSuccess());
        flushControl();
        m_readPaused = false;
        m_switchState = switchStateInit;
        return;
    }
    case switchStateSwitchSuccess: {
        std::shared_ptr<CPtcpChannel> old;
        {
            std::lock_guard<std::mutex> guard(m_receiveLock);
            // Whatever the device sent on the old channel is taken before it goes.
            receiveFrom(*m_channel);
            old = m_channel;
            m_channel = next;
            m_switch.reset();
        }
        retire(old);
        queueControl(makeNyxResumeSuccess());
        flushControl();
        m_readPaused = false;
        m_switchState = switchStateInit;
        NYX_LOG(nyxInfo, "link switch success.\r\n");
        return;
    }
    default:
        NYX_LOG(nyxError, "error link switch state[%d]\r\n", state);
        return;
    }
}

}  // namespace Nyx
}  // namespace Korvex
