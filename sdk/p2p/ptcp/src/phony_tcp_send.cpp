// The engine's sending side: queueing, the send step, segment assembly,
// acknowledgements, round-trip estimation, congestion control,
// retransmission and the clock step.
#include <algorithm>
#include <cstdlib>

#include "p2p_ptcp/phony_tcp.h"
#include "p2p_ptcp/ptcp_log.h"
#include "phony_tcp_wire.h"

namespace Korvex {
namespace Nyx {

namespace {

// Keeps the window sums far from wrapping on very long connections.
const uint32_t kMaxCwnd = 1u << 30;

}  // namespace

uint32_t CPhonyTcp::queue(const Memory::CPacket& packet, bool control)
{
    uint32_t size = static_cast<uint32_t>(packet.size());
    if (size > m_sbuf.writeRemaining()) {
        if (control) {
            PTCP_LOG(ptcpLogError, "%s %d control segment length must zero!\n", PTCP_WHERE);
        }
        return 0;
    }
    int written = 0;
    if (m_sbuf.write(packet, &written) != fifoDone) {
        return 0;
    }
    SendRecord record;
    record.seq = m_snd_una + (m_sbuf.dataLength() - size);
    record.length = size;
    record.gapResendTime = 0;
    record.sentAt = 0;
    record.transmissions = 0;
    record.control = control;
    record.resendRequested = false;
    record.sacked = false;
    record.lost = false;
    record.enqueued = Ravud::Clock::monotonicMillis();
    m_unsent.push_back(record);
    return size;
}

void CPhonyTcp::attemptSend(int request)
{
    if (m_state == tcpClosed) {
        return;
    }
    uint32_t now = wire::now();
    if (static_cast<int32_t>(now - m_lastSend) > static_cast<int32_t>(m_rx_rto)) {
        m_cwnd = 4 * m_mss;  // restart after idle
    }
    while (!m_unsent.empty()) {
        uint32_t effective = m_cwnd;
        if (m_dupAcks == 1 || m_dupAcks == 2) {
            effective += m_dupAcks * m_mss;
        }
        uint32_t window = std::min(m_snd_wnd, effective);
        uint32_t inFlight = m_snd_nxt - m_snd_una;
        // The peer's window covers all unacknowledged data; the congestion
        // window only what is still on the path: data the peer already holds
        // behind a hole has left it. Without this every hole would stop the
        // sender for the round trip its repair takes.
        uint32_t onPath = inFlight - std::min(m_sackedBytes, inFlight);
        uint32_t usable = std::min(m_snd_wnd > inFlight ? m_snd_wnd - inFlight : 0,
                                   effective > onPath ? effective - onPath : 0);
        uint32_t held = m_sbuf.dataLength();
        uint32_t available = std::min(held > inFlight ? held - inFlight : 0, m_mss);
        if (available > usable) {
            // Not into a tiny window.
            if (static_cast<uint64_t>(usable) * 4 < window) {
                break;
            }
            available = usable;
        }
        if (available == 0) {
            break;
        }
        SendRecord& record = m_unsent.front();
        bool last = record.length > available;
        if (last) {
            PTCP_LOG(ptcpLogTrace,
                     "%s:%d, unenough space! segmentLen: %u nAvailable:%u nUseable:%u dataLen:%u "
                     "nInFlight:%u m_snd_wnd:%u cwnd:%u\n",
                     PTCP_WHERE, record.length, available, usable, held, inFlight, m_snd_wnd,
                     m_cwnd);
        }
        // Packets are never split: the record goes whole.
        if (!transmit(record, now)) {
            PTCP_LOG(ptcpLogError, "%s %d transmit failed\n", PTCP_WHERE);
            closedown(kErrorAborted);
            return;
        }
        request = ackNone;  // the segment carries the acknowledgement
        if (last) {
            return;
        }
    }
    if (request != ackDelayed) {
        return;
    }
    if (m_ts_ack != 0) {
        packet(m_snd_nxt, 0, 0, 0, now, false);
    } else {
        m_ts_ack = wire::stamp(now);
    }
}

bool CPhonyTcp::transmit(SendRecord& record, uint32_t now)
{
    if (packet(record.seq, record.control ? kFlagControl : 0, record.seq - m_snd_una, record.length,
               now, false) != 0) {
        PTCP_LOG(ptcpLogError, "%s %d packet failed\n", PTCP_WHERE);
        return false;
    }
    if (record.transmissions != 0) {
        if (++record.transmissions == 0) {
            record.transmissions = 1;
        }
        record.sentAt = now;
        record.lost = false;
        ++m_retransmissions;
    } else {
        SendRecord sent = record;
        sent.transmissions = 1;
        sent.resendRequested = false;
        sent.sentAt = now;
        if (m_unacked.empty()) {
            m_probeBase = now;  // a new flight: the probe counts from here
        }
        m_snd_nxt += sent.length;
        m_unsent.pop_front();
        m_unacked.push_back(sent);
    }
    if (m_rtoBase == 0) {
        m_rtoBase = wire::stamp(now);
    }
    return true;
}

int CPhonyTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t length, uint32_t now,
                      bool withGaps)
{
    uint8_t* h = m_header;
    wire::writeBe32(h, kConversation);
    wire::writeBe32(h + 4, seq);
    wire::writeBe32(h + 8, m_rcv_nxt);
    h[12] = 0;
    h[13] = flags;
    wire::writeBe16(h + 14, static_cast<uint16_t>(std::min<uint32_t>(m_rcvWnd >> m_rcvScale, 0xFFFF)));
    wire::writeBe32(h + 16, now);
    wire::writeBe32(h + 20, m_ts_recent);
    m_lastAckedAt = m_rcv_nxt;

    int count = 0;
    m_parts[count++] = PhonyTcpPart{m_header, kHeaderSize};
    if (length > 0) {
        FifoPart part{nullptr, 0};
        uint32_t parts = 0;
        uint32_t got = 0;
        if (m_sbuf.readOffsetLocked(&part, &parts, length, offset, &got) != fifoDone) {
            PTCP_LOG(ptcpLogError, "%s %d packet failed!\n", PTCP_WHERE);
            return -1;
        }
        if (got != length) {
            PTCP_LOG(ptcpLogError, "%s %d read length is not equal, read len:%u need len:%u\n!\n",
                     PTCP_WHERE, got, length);
            return -1;
        }
        m_parts[count++] = PhonyTcpPart{part.data, part.length};
    } else if (withGaps && !m_ahead.empty()) {
        // Gap k: [first missing, last missing] as offsets from the base, each
        // in 16 bits; a gap that does not fit is left out with those after it.
        // One list spans 64 KiB, so behind a wide window on a lossy path the
        // holes past that span would wait until the acknowledgement reaches
        // them, one span per round trip. Successive lists take turns: each
        // starts where the last one stopped, and after the last hole the
        // next starts again at the acknowledgement.
        auto it = m_gapCursor == 0 ? m_ahead.end() : m_ahead.lower_bound(m_gapCursor);
        if (it == m_ahead.end() || it == m_ahead.begin()) {
            it = m_ahead.begin();
        }
        uint32_t end = it == m_ahead.begin() ? m_rcv_nxt : std::prev(it)->first + std::prev(it)->second;
        const uint32_t base = end;
        uint32_t gaps = 0;
        m_gapCursor = 0;
        for (; it != m_ahead.end(); ++it) {
            if (it->first != end) {
                uint32_t first = end - base;
                uint32_t last = it->first - base - 1;
                if (gaps < kMaxGaps && first <= 0xFFFF && last - first > 0xFFFF) {
                    // A hole longer than even a list that starts at it can
                    // say (a burst of losses): as much as fits is named, the
                    // next list goes on after it, and the rest comes as the
                    // acknowledgement moves. Leaving it out would leave it to
                    // the timeout, one record at a time. A shorter hole that
                    // does not fit here starts the next list.
                    wire::writeLe32(m_ext + 7 + 4 * gaps, first | (0xFFFFu << 16));
                    ++gaps;
                    auto next = std::next(it);
                    m_gapCursor = next != m_ahead.end() ? next->first : 0;
                    break;
                }
                if (gaps == kMaxGaps || last > 0xFFFF) {
                    m_gapCursor = it->first;
                    break;
                }
                wire::writeLe32(m_ext + 7 + 4 * gaps, first | (last << 16));
                ++gaps;
            }
            end = it->first + it->second;
        }
        if (gaps > 0) {
            uint32_t optionLength = 4 + 4 * gaps;
            m_ext[0] = static_cast<uint8_t>(optionLength + 2);
            m_ext[1] = 0;
            m_ext[2] = static_cast<uint8_t>(optionLength);
            wire::writeLe32(m_ext + 3, base);
            h[12] = 1;
            m_parts[count++] = PhonyTcpPart{m_ext, 3 + optionLength};
        }
    }
    int result = m_notify->TcpWritePacket(this, m_parts, count);
    ++m_segmentsSent;
    if (result != 0 && length > 0) {
        PTCP_LOG(ptcpLogError, "%s %d TcpWritePacket failed!\n", PTCP_WHERE);
        return result;
    }
    if (length > 0) {
        m_lastSend = now;
    }
    m_ts_ack = 0;
    return 0;
}

void CPhonyTcp::growCwnd(uint32_t step)
{
    m_cwnd = std::min(kMaxCwnd, m_cwnd + step);
}

bool CPhonyTcp::processSender(const Segment& segment, uint32_t now)
{
    if (wire::notAfter(segment.seq, m_lastAckedAt) &&
        wire::before(m_lastAckedAt, segment.seq + segment.length)) {
        m_ts_recent = segment.tsval;
    }
    uint32_t ack = segment.ack;
    // Measured as distances from m_snd_una: an acknowledgement half the
    // sequence space away would pass both signed comparisons at once.
    if (ack != m_snd_una && ack - m_snd_una <= m_snd_nxt - m_snd_una) {
        if (segment.tsecr != 0) {
            int32_t rtt = static_cast<int32_t>(now - segment.tsecr);
            if (rtt < 0) {
                // An echo from the future is no measurement; the segment's
                // acknowledgement still counts.
                PTCP_LOG(ptcpLogError, "%s %d rtt lower zero! process crushed!\n", PTCP_WHERE);
            } else {
                uint32_t sample = static_cast<uint32_t>(rtt);
                if (m_minRtt == 0 || sample < m_minRtt) {
                    m_minRtt = std::max(sample, 1u);
                }
                if (sample < 20) {
                    sample /= 2;
                }
                if (m_rx_srtt == 0) {
                    m_rx_srtt = sample;
                    m_rx_rttvar = sample / 2;
                } else {
                    uint32_t delta = sample > m_rx_srtt ? sample - m_rx_srtt : m_rx_srtt - sample;
                    m_rx_rttvar = static_cast<uint32_t>((3ull * m_rx_rttvar + delta) / 4);
                    m_rx_srtt = static_cast<uint32_t>((7ull * m_rx_srtt + sample) / 8);
                }
                uint64_t rto = m_rx_srtt + std::max<uint64_t>(1, 4ull * m_rx_rttvar);
                m_rx_rto = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(rto, 250), 60000));
            }
        }
        m_snd_wnd = static_cast<uint32_t>(segment.window) << m_sndScale;
        uint32_t acked = ack - m_snd_una;
        m_snd_una = ack;
        m_probeBase = now;
        m_probeWait = 0;
        m_rtoBase = ack == m_snd_nxt ? 0 : wire::stamp(now);
        if (!m_sbuf.consumeReadData(acked)) {
            PTCP_LOG(ptcpLogError, "call consumeReadData failed, nAcked[%u]!\n", acked);
            return false;
        }
        while (acked > 0) {
            if (m_unacked.empty()) {
                PTCP_LOG(ptcpLogError, "%s %d retrans list is crushed empty!\n", PTCP_WHERE);
                return false;
            }
            SendRecord& front = m_unacked.front();
            if (front.length <= acked) {
                acked -= front.length;
                delivered(front, now);
                if (front.sacked) {
                    m_sackedBytes -= std::min(m_sackedBytes, front.length);
                }
                m_unacked.pop_front();
            } else {
                if (front.sacked) {
                    m_sackedBytes -= std::min(m_sackedBytes, acked);
                }
                front.length -= acked;
                acked = 0;
            }
        }
        if (m_dupAcks >= 3) {
            if (wire::notAfter(m_recover, m_snd_una)) {
                m_cwnd = std::min(kMaxCwnd, std::max(m_snd_nxt - m_snd_una, m_ssthresh) + 8 * m_mss);
                m_dupAcks = 0;
            } else {
                if (!m_unacked.empty()) {
                    m_unacked.front().resendRequested = true;
                }
                growCwnd(std::max(m_mss / 16, m_mss * m_mss / std::max(m_cwnd, 1u)));
            }
        } else {
            m_dupAcks = 0;
            if (m_cwnd < m_ssthresh) {
                growCwnd(m_mss);
            } else {
                growCwnd(std::max(m_mss / 4, m_mss * m_mss / std::max(m_cwnd, 1u)));
            }
        }
    } else if (ack == m_snd_una) {
        m_snd_wnd = static_cast<uint32_t>(segment.window) << m_sndScale;
        if (segment.length == 0) {
            uint32_t inFlight = m_snd_nxt - m_snd_una;
            if (inFlight == 0) {
                m_dupAcks = 0;
            } else {
                ++m_dupAcks;
                if (m_dupAcks == 3) {
                    m_recover = m_snd_nxt;
                    if (!m_unacked.empty()) {
                        m_unacked.front().resendRequested = true;
                    }
                    m_ssthresh = std::max(inFlight, 8 * m_mss);
                    m_cwnd = std::min(kMaxCwnd, m_ssthresh + 8 * m_mss);
                } else if (m_dupAcks > 3) {
                    growCwnd(std::max(m_mss / 4, m_mss * m_mss / std::max(m_cwnd, 1u)));
                }
            }
        }
    }
    return true;
}

void CPhonyTcp::delivered(const SendRecord& record, uint32_t now)
{
    // An arrival sooner than the shortest round trip after a resend belongs
    // to an earlier copy: it says nothing about when the resend went.
    if (record.transmissions > 1 && now - record.sentAt < m_minRtt) {
        return;
    }
    if (!m_rackValid || wire::before(m_rackSentAt, record.sentAt)) {
        m_rackSentAt = record.sentAt;
        m_rackValid = true;
    }
}

bool CPhonyTcp::probeTail(uint32_t now)
{
    if (m_state != tcpEstablished || m_unacked.empty() || m_rx_srtt == 0) {
        return true;
    }
    uint32_t wait = m_probeWait != 0 ? m_probeWait : std::max<uint32_t>(2 * m_rx_srtt + m_ackDelay, 20);
    if (wire::before(now, m_probeBase + wait)) {
        return true;
    }
    auto it = std::find_if(m_unacked.begin(), m_unacked.end(),
                           [](const SendRecord& record) { return !record.sacked; });
    if (it == m_unacked.end()) {
        return true;
    }
    if (!transmit(*it, now)) {
        return false;
    }
    ++m_probes;
    m_probeBase = wire::stamp(now);
    m_probeWait = std::min(2 * wait, std::max(m_rx_rto, wait));
    return true;
}

void CPhonyTcp::markGaps(uint32_t base, const uint8_t* gaps, uint32_t count)
{
    uint32_t now = wire::now();
    auto bySeq = [](const SendRecord& record, uint32_t value) { return wire::before(record.seq, value); };
    auto hold = [&](SendRecord& record) {
        if (!record.sacked && record.transmissions != 0) {
            record.sacked = true;
            record.resendRequested = false;
            m_sackedBytes += record.length;
            m_probeBase = now;
            m_probeWait = 0;
            delivered(record, now);
        }
    };
    // Between two gaps the peer holds the data, and the list ends at a held
    // record (whose length it does not say).
    uint32_t heldFrom = base;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t gap = wire::readLe32(gaps + 4 * k);
        uint32_t first = base + (gap & 0xFFFF);
        uint32_t last = base + (gap >> 16);
        if (wire::before(last, first) || wire::before(first, heldFrom)) {
            break;
        }
        auto it = std::lower_bound(m_unacked.begin(), m_unacked.end(), heldFrom, bySeq);
        for (; it != m_unacked.end() && wire::before(it->seq, first); ++it) {
            if (wire::notAfter(it->seq + it->length, first)) {
                hold(*it);
            }
        }
        heldFrom = last + 1;
        if (k + 1 == count) {
            it = std::lower_bound(m_unacked.begin(), m_unacked.end(), heldFrom, bySeq);
            if (it != m_unacked.end() && it->seq == heldFrom) {
                hold(*it);
            }
        }
    }
    // A missing record whose last copy went well before something the peer
    // holds is lost again; otherwise the quiet time after a resend applies.
    uint32_t reorder = std::max<uint32_t>(m_minRtt / 4, 10);
    uint32_t horizon = m_rackSentAt - reorder;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t gap = wire::readLe32(gaps + 4 * k);
        uint32_t first = base + (gap & 0xFFFF);
        uint32_t last = base + (gap >> 16);
        if (wire::before(last, first)) {
            continue;
        }
        auto it = std::lower_bound(m_unacked.begin(), m_unacked.end(), first, bySeq);
        for (; it != m_unacked.end() && wire::notAfter(it->seq, last); ++it) {
            if (it->length > 0 && wire::notAfter(it->seq + it->length - 1, last)) {
                it->resendRequested = true;
                if (m_rackValid && it->transmissions > 1 && wire::before(it->sentAt, horizon)) {
                    it->lost = true;
                }
            }
        }
    }
}

bool CPhonyTcp::retransAckSegment(uint32_t now)
{
    uint32_t quiet = std::min<uint32_t>(m_rx_srtt, 200);
    for (size_t i = 0; i < m_unacked.size(); ++i) {
        SendRecord& record = m_unacked[i];
        if (!record.resendRequested) {
            continue;
        }
        // A record found lost by send order goes at once: its last copy
        // had the time to arrive.
        if (!record.lost && record.gapResendTime != 0 && now - record.gapResendTime <= quiet) {
            record.resendRequested = false;
            continue;
        }
        // A hole holds the peer's window at its place until it is filled.
        // When half that window is in use, or this copy replaces a lost
        // resend, a second copy keeps one more loss from stopping the
        // sender for another round trip.
        bool twice = record.lost || m_snd_nxt - m_snd_una >= m_snd_wnd / 2;
        if (!transmit(record, now) || (twice && !transmit(record, now))) {
            PTCP_LOG(ptcpLogError, "%s:%d, close down.\n", PTCP_WHERE);
            return false;
        }
        record.gapResendTime = wire::stamp(now);
        record.resendRequested = false;
    }
    return true;
}

void CPhonyTcp::notifyClock(uint32_t now)
{
    m_lock.enter();
    if (m_state == tcpClosed) {
        PTCP_LOG(ptcpLogWarn, "%s %d ptcp enter Closed status!\n", PTCP_WHERE);
        m_lock.leave();
        return;
    }
    if (m_rtoBase != 0 && wire::notAfter(m_rtoBase + m_rx_rto, now)) {
        if (m_unacked.empty()) {
            PTCP_LOG(ptcpLogError, "%s %d retrans list is empty, process crushed!\n", PTCP_WHERE);
            m_lock.leave();
            closedown(kErrorAborted);
            return;
        }
        if (!transmit(m_unacked.front(), now)) {
            PTCP_LOG(ptcpLogError, "%s %d retransmit segments failed!\n", PTCP_WHERE);
            m_lock.leave();
            closedown(kErrorAborted);
            return;
        }
        ++m_timeouts;
        m_probeBase = wire::stamp(now);
        uint32_t limit = m_state < tcpEstablished ? 100 : 60000;
        m_rx_rto = std::min(2 * m_rx_rto, limit);
        m_rtoBase = wire::stamp(now);
    }
    if (m_snd_wnd == 0 && wire::notAfter(m_lastSend + m_rx_rto, now)) {
        if (now - m_lastRecv >= 15000) {
            PTCP_LOG(ptcpLogWarn, "%s:%d, now=%u, last_recv=%u, snd_wnd=%d, last_send=%u, rx_rto=%u\n",
                     PTCP_WHERE, now, m_lastRecv, static_cast<int>(m_snd_wnd), m_lastSend, m_rx_rto);
            m_lock.leave();
            closedown(kErrorAborted);
            return;
        }
        packet(m_snd_nxt - 1, 0, 0, 0, now, false);
        m_lastSend = now;
        m_rx_rto = std::min(2 * m_rx_rto, 60000u);
    }
    if (m_ts_ack != 0 && wire::notAfter(m_ts_ack + m_ackDelay, now)) {
        packet(m_snd_nxt, 0, 0, 0, now, false);
    }
    if (!retransAckSegment(now) || !probeTail(now)) {
        PTCP_LOG(ptcpLogError, "%s %d retransmit sack node failed!\n", PTCP_WHERE);
        m_lock.leave();
        closedown(kErrorAborted);
        return;
    }
    m_lock.leave();
}

}  // namespace Nyx
}  // namespace Korvex
