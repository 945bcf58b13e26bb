/*
 * Carries media over a stream socket in both directions. On the receiving side, each pass reads
 * straight into the separator's buffer, cuts the bytes into frames and hands them to the data
 * procedure under m_lock, so a separator and a procedure must be set before data arrives. On the
 * sending side, m_send_lock guards a small state machine that keeps commands from landing inside a
 * half-sent packet: they wait in m_cmd_buf until the packet is whole or a timer flushes them.
 * settle judges the outcome of the writes, and a failed sender passes the news by message to the
 * receiving side, where reportFailure tells the procedure once.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include "infra/clock.h"
#include "streamsvr/svrlog.h"
#include "transport_impl.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// The system's reason for the failure logged just before.
void printReason()
{
    char text[256];
    // This form of strerror_r returns the message and may leave text untouched, so the returned
    // pointer has to be printed. errno is read here, which means no other call that could change
    // it may come between the failure and this function.
    const char* msg = strerror_r(errno, text, sizeof(text));
    SVR_LOG_LIMITED(SVR_LOG_WARN, "reason %s\n", msg);
}

}  // namespace

// A null socket is logged but tolerated: the stream type becomes 0, startRecv does nothing and the
// buffer options answer 0.
CTransportTcp::CTransportTcp(const std::shared_ptr<VarEdovuradi::CSockStream>& sock, bool ownSock, bool attached)
    : CTransport(ownSock), m_sock(sock), m_stream_type(sock ? sock->GetType() : 0), m_attached(attached)
{
    if (!m_sock) {
        SVR_ERR("m_sock is null\n");
    }
}

CTransportTcp::~CTransportTcp()
{
    if (!m_sock) {
        return;
    }
    if (m_own_sock) {
        SVR_DEBUG("release sock fd %d \n", m_sock->GetHandle());
        // While others still share the socket object it must keep its descriptor. Only the last
        // holder detaches, so that destroying the object does not close a descriptor this
        // transport does not own.
        m_sock->Close();
    } else if (m_sock.use_count() == 1) {
        // The owner keeps the descriptor open; its number is not needed here.
        (void)m_sock->Detach();
    }
}

void CTransportTcp::close()
{
    // A receiving transport is closed by its receive handler at the next
    // pass; the reactor then deletes it.
    Close();
}

// Deletes the transport itself, so it must have been created with new, and nobody may touch it
// after this call.
int CTransportTcp::handle_close(VarEdovuradi::CNetHandler*)
{
    // A delivery still running on another path ends before the object goes.
    m_lock.enter();
    // Taking and leaving the lock only waits for its current holder. It has to be free again
    // before the delete, because it is a member of the object.
    m_lock.leave();
    delete this;
    return 0;
}

int CTransportTcp::setOption(int option, const void* value, int length)
{
    (void)length;
    if (value == nullptr) {
        SVR_ERR("optValue == NULL, invalid parameter.\n");
        return -1;
    }
    switch (option) {
    case transportOptSndBuffer:
    case transportOptRecvBuffer: {
        if (m_stream_type != VarEdovuradi::SOCK_TYPE_STREAM || !m_sock) {
            return 0;
        }
        const int bytes = *static_cast<const int*>(value);
        const bool send = option == transportOptSndBuffer;
        // When 65536 is asked for, a reported 65536 or 131072 counts as already set and the socket
        // is left alone.
        const int old = send ? m_sock->GetSockSendBuf() : m_sock->GetSockRecvBuf();
        // The kernel keeps twice the size asked for and reports that.
        if (old == bytes || old == 2 * bytes) {
            return 0;
        }
        if (send) {
            SVR_INFO("CTransportTcp::setOption transportOptSndBuffer, oldbuf:%d, sendbuf:%u \n", old, bytes);
            // A refusal is only logged and the option still answers 0; the size read back
            // afterwards shows what the socket really uses.
            if (m_sock->SetSockSendBuf(bytes) != 0) {
                SVR_WARN("CTransportTcp::setOption send buffer of %u refused\n", bytes);
            }
            SVR_INFO("CTransportTcp::setOption transportOptSndBuffer, curbuf:%d \n", m_sock->GetSockSendBuf());
        } else {
            SVR_INFO("CTransportTcp::setOption transportOptRecvBuffer, oldbuf:%d, recvbuf:%u \n", old, bytes);
            if (m_sock->SetSockRecvBuf(bytes) != 0) {
                SVR_WARN("CTransportTcp::setOption receive buffer of %u refused\n", bytes);
            }
            SVR_INFO("CTransportTcp::setOption transportOptRecvBuffer, curbuf:%d \n", m_sock->GetSockRecvBuf());
        }
        return 0;
    }
    case transportOptLowSpeedRecv:
        // startRecv passes this value to startReceive, so it has to be set earlier to count there.
        m_low_speed_recv.store(*static_cast<const int*>(value));
        SVR_INFO("CTransportTcp::setOption transportOptLowSpeedRecv:%d \n", m_low_speed_recv.load());
        return 0;
    case transportOptRtpPacketOptimizing: {
        Ravud::CRecursiveGuard guard(m_lock);
        // Only the value 1 switches this on. The separator is told about it in setStreamSeparator,
        // so one that is already installed is not changed by setting the option.
        m_copy_optimizing = *static_cast<const int*>(value) == 1;
        SVR_INFO(m_copy_optimizing ? "copy optimizing adapted \n" : "copy optimizing adapted false\n");
        return 0;
    }
    default:
        return -1;
    }
}

void CTransportTcp::startRecv()
{
    Ravud::CRecursiveGuard guard(m_lock);
    if (m_started || !m_sock) {
        return;
    }
    SVR_INFO("startRecv \n");
    // m_started is set only on success, so a failed start can be tried again, while a repeated
    // start of a running transport does nothing.
    if (startReceive(*m_sock, m_low_speed_recv.load()) == 0) {
        m_started = true;
    }
}

void CTransportTcp::stopRecv()
{
    // A receive pass in progress ends at its next read.
    m_stopping.store(true);
    Ravud::CRecursiveGuard guard(m_lock);
    // With m_lock held, no pass is running on another thread and the flag has done its work. Left
    // set, it would keep later passes from reading anything.
    m_stopping.store(false);
    if (!m_started) {
        return;
    }
    SVR_INFO("stopRecv begin \n");
    // Stopping also ends sending: from here on send and sendPair answer -1 without touching the
    // socket.
    m_send_exception.store(1);
    // Frames still left in the batch find the procedure empty and are skipped. That matters when
    // the procedure itself called stopRecv, which the recursive lock allows.
    m_data_proc = TransportDataProc();
    SVR_INFO("stopRecv \n");
    stopReceive(*m_sock);
    m_started = false;
}

int CTransportTcp::setStreamSeparator(IStreamSeparator* separator, bool ownSeparator)
{
    SVR_INFO("setStreamSeparator begin. \n");
    if (separator == nullptr) {
        SVR_ERR("CTransportTcp::setStreamSeparator >>> invalid parameter. \n");
        return -1;
    }
    // Ownership passes only on success. After a -1 the caller still has to look after the
    // separator.
    Ravud::CRecursiveGuard guard(m_lock);
    if (m_exception) {
        SVR_ERR("setStreamSeparator error,m_exception occur \n");
        return -1;
    }
    // Handing in the installed separator again skips both the transfer and the delete, so it
    // merely updates the ownership and optimizing settings.
    if (m_stream_separator != nullptr && m_stream_separator != separator) {
        // The new separator carries on with the bytes the old one holds.
        separator->setStatus(m_stream_separator->getStatus());
        // The old separator may go only after its status has been taken over above.
        if (m_own_separator) {
            delete m_stream_separator;
        }
    }
    m_stream_separator = separator;
    if (m_copy_optimizing) {
        separator->setOptimizing(1);
    }
    m_own_separator = ownSeparator;
    return 0;
}

// Callers hold m_lock. The code travels in the argument that otherwise carries the channel, next
// to an empty frame, so the procedure recognises a failure by a negative first argument.
void CTransportTcp::reportFailure(int code)
{
    if (m_exception) {
        return;
    }
    // Set before the procedure runs, so a failure met again from inside it is not reported a
    // second time.
    m_exception = true;
    if (!m_data_proc.empty()) {
        CMediaFrame empty;
        m_data_proc(code, empty);
    }
}

int CTransportTcp::handle_stream_input()
{
    if (!m_attached) {
        SVR_ERR("attach socket failed, check blockmod\n");
        stopReceive(*m_sock);
        return -1;
    }
    Ravud::CRecursiveGuard guard(m_lock);
    if (m_exception) {
        return -1;
    }
    if (!dueForRead()) {
        return 0;
    }
    if (m_stream_separator == nullptr || m_data_proc.empty()) {
        SVR_ERR("m_stream_separator is %p , m_data_proc is [%s]!!!\n", static_cast<void*>(m_stream_separator),
                m_data_proc.empty() ? "invalid" : "valid");
        return -1;
    }
    int result = 0;
    int delivered = 0;
    int reads = 0;
    int64_t bytes = 0;
    // The read budget keeps a busy connection from holding the thread, and m_stopping is checked
    // before each read so that stopRecv need not wait for the whole budget.
    for (; reads < kReadsPerTick && !m_stopping.load(); ++reads) {
        int freeLen = 0;
        uint8_t* buf = m_stream_separator->GetBuffer(&freeLen);
        if (buf == nullptr || freeLen <= 0) {
            result = -1;
            SVR_ERR("m_stream_separator->GetBuffer buf_len = %d, buf = %p\n", freeLen, static_cast<void*>(buf));
            break;
        }
        if (m_stream_type != VarEdovuradi::SOCK_TYPE_STREAM) {
            SVR_ERR("handle_stream_input unsupport m_stream_type: %d. \n", m_stream_type);
            break;
        }
        // The bytes land directly in the separator's own buffer, which is why separate below is
        // told only their number. A result of 0 ends the pass without an error, while a negative
        // one ends the connection.
        const int n = m_sock->Recv(reinterpret_cast<char*>(buf), freeLen);
        if (n < 0) {
            result = n;
            SVR_WARN("remote close the session. \n");
            printReason();
            break;
        }
        if (n == 0) {
            break;
        }
        bytes += n;
        // A separator whose item list filled up keeps whole packets back in
        // its buffer: they are taken now (separating no new bytes), since
        // the next read may bring nothing and would strand them.
        int state = m_stream_separator->separate(n);
        int count = 0;
        // Repeats until a round yields no packets. If one read fills the item list with three
        // packets and two more are held back, the rounds give 3, 2 and 0, and the next read starts
        // with no complete packet left behind.
        do {
            if (state < 0) {
                result = -1;
                SVR_ERR("state_code:%d m_stream_separator->separate failed, this=%p\n", state,
                        static_cast<void*>(this));
                break;
            }
            count = 0;
            SeparatorItem* items = m_stream_separator->getPacket(&count);
            for (int i = 0; i < count; ++i) {
                m_channel = items[i].channel;
                if (m_data_proc.empty()) {
                    // The procedure may have stopped receiving.
                    SVR_ERR("m_data_proc is empty!\n");
                    // The remaining items are passed over one by one, and the check after the loop
                    // then ends the pass.
                    continue;
                }
                m_data_proc(m_channel, items[i].frame);
            }
            delivered = count;
            // The procedure may have called stopRecv or hit a failure, so the state is checked
            // again before the separator and the socket are used further.
            if (!m_started || m_exception || m_stream_separator == nullptr) {
                // Stopped from inside the procedure.
                return m_exception ? -1 : delivered;
            }
            if (count > 0) {
                state = m_stream_separator->separate(0);
            }
        } while (count > 0);
        if (result < 0) {
            break;
        }
    }
    // A failure on the sending side fails this pass too, even when the reading went well.
    if (result >= 0 && m_send_exception.load() == 0) {
        if (reads == kReadsPerTick) {
            // The socket never ran dry: read on at once.
            requestImmediatePass();
        }
        noteReceived(bytes, m_sock->GetHandle(), &m_lastBusyPass);
        return delivered;
    }
    SVR_ERR("net exception occur, recv ret:%d, m_send_exception:%d \n", result, m_send_exception.load());
    // If only sending failed, result is not negative, so -1 is reported in its place.
    reportFailure(result < 0 ? result : -1);
    stopReceive(*m_sock);
    return -1;
}

int CTransportTcp::handle_message(int, int msg, int)
{
    if (msg != msgSendFailed) {
        return -1;
    }
    Ravud::CRecursiveGuard guard(m_lock);
    // A receive pass may have noticed m_send_exception and reported it before this message
    // arrived; then there is nothing left to do.
    if (m_started && !m_exception) {
        SVR_ERR("net exception occur, recv ret:%d, m_send_exception:%d \n", 0, m_send_exception.load());
        reportFailure(-1);
        stopReceive(*m_sock);
    }
    return 0;
}

// Runs with m_send_lock held, so it sends a message instead of calling reportFailure, which needs
// m_lock. A data procedure that calls send takes the two locks in the opposite order, and nesting
// them here could deadlock.
void CTransportTcp::failSending()
{
    m_send_exception.store(1);
    // Without incoming bytes no receive tick would come to report it.
    Notify(GetID(), msgSendFailed, 0);
}

bool CTransportTcp::waitWritable(int ms)
{
    struct pollfd p;
    p.fd = m_sock->GetHandle();
    p.events = POLLOUT;
    p.revents = 0;
    // A positive result also covers an error or a hang-up on the socket, so true means that a
    // write will not block, not that it will succeed. A negative ms waits without limit.
    return ::poll(&p, 1, ms) > 0;
}

int CTransportTcp::sendRaw(const char* data, int length)
{
    if (data == nullptr || length < 0) {
        SVR_ERR("data == NULL, invalid parameter.\n");
        return -1;
    }
    // Only the lock is shared with send: the packet state, the waiting commands and the stall
    // clock are not consulted, so the bytes go out at whatever point the stream has reached.
    Ravud::CGuard guard(m_send_lock);
    const int ret = m_sock->Send(data, length);
    if (ret < 0) {
        printReason();
    }
    return ret;
}

int CTransportTcp::write(const char* data, int length)
{
    if (length == 0) {
        return 0;
    }
    return m_sock->Send(data, length);
}

bool CTransportTcp::queueCommand(const char* data, int length)
{
    // All or nothing: if 100 bytes are free and 120 are offered, none are added and the caller
    // must treat it as an overflow.
    if (m_cmd_buf.size() + static_cast<size_t>(length) > kCmdBufCap) {
        SVR_ERR("send data error, dataLen=%d, m_cmd_buf_len=%d \n", length, static_cast<int>(m_cmd_buf.size()));
        return false;
    }
    m_cmd_buf.append(data, static_cast<size_t>(length));
    return true;
}

// A packet goes out as leading parts followed by a last part, and commands may go only between
// packets. For packet data the result is the number of the caller's bytes the socket took, so
// after a short count the caller offers the rest again with the same type.
int CTransportTcp::send(const char* data, int length, int type)
{
    if (data == nullptr || length < 0) {
        SVR_ERR("data == NULL, invalid parameter.\n");
        return -1;
    }
    if (m_send_exception.load() != 0) {
        return -1;
    }
    Ravud::CGuard guard(m_send_lock);
    int result = 0;
    // decided is the write outcome that settle judges, and result is what the caller is told. They
    // differ when waiting commands made progress but none of the caller's bytes were sent.
    int decided = 0;
    bool overflow = false;
    if (!m_packet_open && m_cmd_buf.empty()) {
        const int written = write(data, length);
        decided = written;
        result = written;
        if (written >= 0) {
            // A leading part opens the packet even when fully written, since more must follow; a
            // last part does so only when cut short. If 400 of 1000 bytes go out, the packet stays
            // open until the other 600 are sent as a last part.
            if ((type == transportSendLeading && written > 0) ||
                (type == transportSendLast && written > 0 && written < length)) {
                m_packet_open = true;
            } else if (type == transportSendCommand && written < length) {
                // A command never goes out in part: the rest waits here.
                overflow = !queueCommand(data + written, length - written);
            }
        }
    } else if (!m_packet_open) {
        // A new command joins the end of the queue, so commands leave in the order they were
        // given.
        if (type == transportSendCommand) {
            overflow = !queueCommand(data, length);
        }
        if (!overflow) {
            const int waiting = static_cast<int>(m_cmd_buf.size());
            const int written = write(m_cmd_buf.data(), waiting);
            decided = written;
            // Packet data may not overtake waiting commands. With 300 bytes waiting and 200
            // written, 100 stay queued and a media part gets 0 back, meaning that none of it was
            // taken.
            if (written >= 0 && written < waiting) {
                m_cmd_buf.erase(0, static_cast<size_t>(written));
            } else if (written == waiting) {
                m_cmd_buf.clear();
                if (type != transportSendCommand) {
                    const int own = write(data, length);
                    decided = own;
                    result = own;
                    if (own >= 0 && ((type == transportSendLeading && own > 0) ||
                                     (type == transportSendLast && own > 0 && own < length))) {
                        m_packet_open = true;
                    }
                }
            }
        }
    } else if (type == transportSendCommand) {
        overflow = !queueCommand(data, length);
        // The queue has taken the whole command, so the caller is told that all of it was
        // accepted.
        result = length;
    } else {
        const int written = write(data, length);
        decided = written;
        result = written;
        if (type == transportSendLast && written == length) {
            m_packet_open = false;
            // The packet is whole: the commands that waited for it go now.
            while (!m_cmd_buf.empty()) {
                const int flushed = write(m_cmd_buf.data(), static_cast<int>(m_cmd_buf.size()));
                if (flushed < 0) {
                    // The packet itself went out, but a failed flush means the connection is
                    // broken, so settle must see this error and not the earlier success.
                    decided = flushed;
                    break;
                }
                if (flushed == 0) {
                    break;
                }
                m_cmd_buf.erase(0, static_cast<size_t>(flushed));
            }
        }
    }
    if (overflow) {
        // Cutting a command short would corrupt the peer's parser; the
        // connection fails instead.
        SVR_ERR("send data error, dataLen=%d, ret=%d \n", length, result);
        if (m_send_exception.load() == 0) {
            failSending();
        }
        return -1;
    }
    const int ret = settle(decided, result, length);
    // Commands still waiting need the timer, because no further send may come along to push them
    // out.
    if (ret >= 0 && !m_cmd_buf.empty()) {
        armFlush();
    }
    return ret;
}

int CTransportTcp::sendPair(const char* first, int firstLength, const char* second, int secondLength)
{
    if (first == nullptr || second == nullptr || firstLength <= 0 || secondLength <= 0) {
        SVR_ERR("data == NULL, invalid parameter.\n");
        return -1;
    }
    if (m_send_exception.load() != 0) {
        return -1;
    }
    {
        // The scope ends before the calls to send below, because send takes m_send_lock itself.
        Ravud::CGuard guard(m_send_lock);
        if (!m_packet_open && m_cmd_buf.empty()) {
            struct iovec parts[2];
            parts[0].iov_base = const_cast<char*>(first);
            parts[0].iov_len = static_cast<size_t>(firstLength);
            parts[1].iov_base = const_cast<char*>(second);
            parts[1].iov_len = static_cast<size_t>(secondLength);
            const int total = firstLength + secondLength;
            // Both parts go out in one gathered write without being copied together. A short write
            // leaves the packet open, and the caller continues with the rest as a last part.
            const int written = m_sock->WriteV(parts, 2);
            if (written > 0 && written < total) {
                m_packet_open = true;
            }
            return settle(written, written, total);
        }
    }
    const int head = send(first, firstLength, transportSendLeading);
    // If the first part was cut short, the second must not follow it. Otherwise the counts add up:
    // a head of 12 and 600 bytes of the body give 612.
    if (head != firstLength) {
        return head;
    }
    const int body = send(second, secondLength, transportSendLast);
    return body < 0 ? body : head + body;
}

void CTransportTcp::armFlush()
{
    // A negative id means the timer is already running, and 0 means there is none. If SetTimer
    // fails the field keeps its 0, so the next send tries again.
    if (m_flush_timer < 0) {
        return;
    }
    // Timer ids are negative; -1 means no timer.
    const int id = SetTimer(kFlushIntervalUs);
    if (id == -1) {
        return;
    }
    m_flush_timer = id;
}

// Returning -1 ends the timer and 0 lets it fire again. m_flush_timer goes back to 0 whenever the
// flush timer ends, otherwise armFlush would believe it was still running.
int64_t CTransportTcp::handle_timeout(int timerId)
{
    {
        Ravud::CGuard guard(m_send_lock);
        if (timerId == m_flush_timer) {
            if (m_send_exception.load() != 0 || m_cmd_buf.empty()) {
                m_flush_timer = 0;
                return -1;
            }
            if (m_packet_open) {
                // The packet's final part flushes them.
                return 0;
            }
            const int written = write(m_cmd_buf.data(), static_cast<int>(m_cmd_buf.size()));
            if (written > 0) {
                m_cmd_buf.erase(0, static_cast<size_t>(written));
            }
            // With a result of 0 passed in, settle turns negative only for a write error or a
            // stall that lasted too long. This way a blocked connection is noticed even when
            // nobody calls send.
            if (settle(written, 0, 0) < 0 || m_cmd_buf.empty()) {
                m_flush_timer = 0;
                return -1;
            }
            return 0;
        }
    }
    return -1;
}

// Callers hold m_send_lock. A positive outcome clears the stall, a negative one fails the
// connection, and 0 starts or continues the stall clock, which fails the connection once
// kStallFailMs is reached.
int CTransportTcp::settle(int decided, int result, int length)
{
    (void)length;
    if (decided > 0) {
        m_stalling = false;
        return result;
    }
    if (decided < 0) {
        if (m_send_exception.load() == 0) {
            SVR_ERR("send data error:%d, %d, %d \n", decided, result, m_sock->GetHandle());
            printReason();
            failSending();
        }
        return -1;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    if (!m_stalling) {
        m_stalling = true;
        m_stall_start = now;
        m_stall_warned = 0;
        return result;
    }
    const uint64_t elapsed = now - m_stall_start;
    if (elapsed >= kStallFailMs) {
        if (m_send_exception.load() == 0) {
            SVR_ERR("socket exception for timeout! \n");
            SVR_ERR("send data time out error, ret:%d, report = %d, except = %d \n", decided, 1, 1);
            failSending();
        }
        return -1;
    }
    // Limits the warning to one for each interval. If kStallWarnMs were 1000, checks after 1200,
    // 1700 and 2100 ms would give steps 1, 1 and 2, so the second stays silent.
    const uint64_t step = elapsed / kStallWarnMs;
    if (step > m_stall_warned) {
        m_stall_warned = step;
        SVR_WARN("net warnning %llu!\n", static_cast<unsigned long long>(elapsed));
    }
    return result;
}

}  // namespace StreamSvr
}  // namespace Korvex
