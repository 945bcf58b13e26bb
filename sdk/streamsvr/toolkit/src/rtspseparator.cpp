#include "streamsvr/rtspseparator.h"

#include <string.h>
#include <strings.h>

#include <bitset>
#include <list>
#include <set>
#include <utility>

#include "infra/byte_reader.h"
#include "packet_views.h"
#include "separator_cut.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// '$', channel, 16-bit big-endian length.
const int kInterleaveHeader = 4;
// Plain mode cuts while more than this many bytes are held.
const int kPlainMinHeld = 13;
// Zero-copy mode cuts while at least this many bytes are unconsumed; the
// same margin bounds the resynchronising skip.
const int kZeroCopyMinHeld = 16;
// Plain mode moves the held bytes to another receive packet when fewer bytes
// than this are left behind them and items still hold the current one.
const int kMinRoom = 8192;
// Zero-copy mode compacts the buffer when fewer bytes are left after the
// consumed offset.
const int kCompactMargin = 2048;
// GetBuffer calls an old receive packet survives a buffer switch.
const uint32_t kOldBufferCalls = 2;
// Out of step, a packet header is only believed for packets up to this long
// (they can be checked where they lie).
const int kResyncMaxItem = IStreamSeparator::kRecvBufferSize - 64;
// Longest message word ("GET_PARAMETER").
const int kLongestWord = 13;

// Frame states of zero-copy mode.
enum { kFrameNone = 0, kFrameInProgress = 1, kFrameEnded = 2 };
// Reasons for a buffer switch.
enum { kReasonReleased = 1, kReasonConsumer = 3, kReasonOtherChannel = 4 };

using Ravud::getBe32;

bool asciiLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool asciiDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Whether a message starts at p among bytes that are out of step: a status
// line ("RTSP/1.0 200"), or a method word and a space (so that "RTSP/1.0"
// at the end of a request line does not count).
bool messageStartsHere(const uint8_t* p, int avail)
{
    if (!asciiLetter(p[0]) || !SeparatorCut::isMessageStart(p, avail)) {
        return false;
    }
    if (strncasecmp(reinterpret_cast<const char*>(p), "RTSP/", 5) == 0) {
        return avail >= 12 && p[8] == ' ' && asciiDigit(p[9]) && asciiDigit(p[10]) && asciiDigit(p[11]);
    }
    int k = 0;
    while (k < avail && k <= kLongestWord && (asciiLetter(p[k]) || p[k] == '_')) {
        ++k;
    }
    return k < avail && p[k] == ' ';
}

// Bytes from p (avail of them, at least 1) up to the next '$' or message
// start, which may be a packet or a message; stops kZeroCopyMinHeld bytes
// before the end, where a word may not be whole yet.
int skipToCandidate(const uint8_t* p, int avail)
{
    int skip = 1;
    while (avail >= skip + kZeroCopyMinHeld && p[skip] != '$' && !messageStartsHere(p + skip, avail - skip)) {
        ++skip;
    }
    return skip;
}

// Out of step (after bytes that were neither a packet nor a message), the
// '$' at p starts a real packet only when it carries RTP or RTCP (version 2)
// and ends where the next such packet or a message starts: 1 yes, 0 no, -1
// more bytes must come first (so the packet goes out with the next one). A
// false header inside payload or junk would swallow the packets behind it.
int checkResync(const uint8_t* p, int avail)
{
    const int itemLength = ((p[2] << 8) | p[3]) + kInterleaveHeader;
    if (itemLength == kInterleaveHeader || itemLength > kResyncMaxItem) {
        return 0;
    }
    if (avail <= kInterleaveHeader) {
        return -1;
    }
    if ((p[kInterleaveHeader] & 0xC0) != 0x80) {
        return 0;
    }
    if (avail <= itemLength) {
        return -1;
    }
    const uint8_t* next = p + itemLength;
    const int rest = avail - itemLength;
    if (next[0] == '$') {
        // That one carries RTP or RTCP too.
        if (rest <= kInterleaveHeader) {
            return -1;
        }
        return (next[kInterleaveHeader] & 0xC0) == 0x80 ? 1 : 0;
    }
    if (SeparatorCut::isMessageStart(next, rest)) {
        return 1;
    }
    // A message word that is not whole yet.
    return asciiLetter(next[0]) && rest < kLongestWord ? -1 : 0;
}

}  // namespace

struct RtspSeparatorInternal {
    bool mode = false;
    // Out of step with the stream: headers are checked before they are
    // believed, until a packet or a message checks out.
    bool resync = false;
    int32_t blockSize = IStreamSeparator::kRecvBufferSize;
    bool poolActive = false;
    std::list<Memory::CPacket> blocks;
    bool boundary = false;
    int32_t reason = 0;
    int32_t currentChannel = -1;
    int32_t frameState = kFrameNone;
    // The last time stamp of each interleave channel (a byte), once seen:
    // looked up for every packet, so a table rather than a tree.
    uint32_t lastTimestamps[256] = {};
    std::bitset<256> stampSeen;
    // Buffers left by switches: the receive packet and the pooled blocks
    // that items of the frame then in progress may still point into. They go
    // once a frame boundary was cut after the switch and the third GetBuffer
    // call since it has come.
    std::list<Memory::CPacket> retired;
    // Where plain mode's items come from.
    CPacketViews views;
    uint32_t oldBufferAge = 0;
    bool boundarySinceSwitch = false;

    // Channels whose last raw packet did not end a frame: a consumer may hold
    // packets of theirs. At a switch they become the channels to wait for.
    std::bitset<256> openChannels;
    std::set<int> waitingChannels;

    void retire(const Memory::CPacket& packet)
    {
        retired.push_back(packet);
        oldBufferAge = 0;
        for (int channel = 0; channel < 256; ++channel) {
            if (openChannels.test(channel)) {
                waitingChannels.insert(channel);
            }
        }
        if (currentChannel == -1 && frameState == kFrameInProgress) {
            waitingChannels.insert(-1);
        }
        boundarySinceSwitch = waitingChannels.empty();
    }

    // An item of channel was cut that ends a frame (message, marker) or
    // starts the next (new time stamp).
    void noteBoundary(int channel)
    {
        if (!waitingChannels.empty()) {
            waitingChannels.erase(channel);
        }
        if (!retired.empty() && waitingChannels.empty()) {
            boundarySinceSwitch = true;
        }
    }

    // Plain mode: the same for a whole item, copied or not.
    void notePlainItem(const SeparatorItem& item)
    {
        if (retired.empty() || boundarySinceSwitch) {
            return;
        }
        const uint8_t* p = item.frame.getBuffer();
        if (item.channel < 0) {
            noteBoundary(-1);
        } else if (item.length >= 16 && item.channel < 256) {
            if ((p[5] & 0x80) != 0 ||
                (stampSeen.test(item.channel) && lastTimestamps[item.channel] != getBe32(p + 8))) {
                noteBoundary(item.channel);
            }
        }
    }

    // A frame of another channel made the separator ask for a switch; kept
    // apart from the reason word, which the consumer overwrites with its
    // releases.
    bool otherChannel = false;

    void requestLeave()
    {
        reason = kReasonOtherChannel;
        otherChannel = true;
    }
    int32_t switchReason() const { return otherChannel ? int32_t(kReasonOtherChannel) : reason; }

    void clearSwitch()
    {
        poolActive = false;
        boundary = false;
        reason = 0;
        otherChannel = false;
    }
};

CRtspSeparator::CRtspSeparator() : m_internal(new RtspSeparatorInternal)
{
    SVR_DEBUG("CRtspSeparator create, this:%p\n", static_cast<void*>(this));
}

CRtspSeparator::~CRtspSeparator()
{
    delete m_internal;
}

void CRtspSeparator::setOptimizing(int on)
{
    m_internal->mode = on != 0;
}

bool CRtspSeparator::isOptimizing() const
{
    return m_internal->mode;
}

int CRtspSeparator::separate(int received)
{
    if (received < 0) {
        return -1;
    }
    // A packet half taken in plain mode is finished in plain mode.
    if (m_internal->mode && !m_status->pending.frame.valid()) {
        return separateZeroCopy(received);
    }
    return separatePlain(received);
}

uint8_t* CRtspSeparator::GetBuffer(int* freeLen)
{
    ageOldBuffer();
    if (m_internal->mode && !m_status->pending.frame.valid()) {
        if (!ownReceivePacket()) {
            *freeLen = 0;
            return nullptr;
        }
        return getBufferZeroCopy(freeLen);
    }
    return IStreamSeparator::GetBuffer(freeLen);
}

void CRtspSeparator::ageOldBuffer()
{
    RtspSeparatorInternal& in = *m_internal;
    if (in.retired.empty()) {
        return;
    }
    if (in.oldBufferAge < kOldBufferCalls) {
        ++in.oldBufferAge;
        return;
    }
    if (!in.boundarySinceSwitch) {
        return;  // the frame in progress at the switch may still be held
    }
    SVR_WARN(">>>>>>>clear old_packet_buf: %p <<<<<<\n",
             static_cast<void*>(in.retired.front().getBuffer()));
    in.retired.clear();
    in.waitingChannels.clear();
    in.oldBufferAge = 0;
}

int CRtspSeparator::separatePlain(int received)
{
    SeparatorStatus& st = *m_status;
    st.recvLen += received;
    if (st.recvLen > st.bufferCapacity) {
        SVR_ERR("m_recv_len:%d is larger than %d. \n", st.recvLen, st.bufferCapacity);
        return -1;
    }
    // The entries are refilled in place; what the last call left beyond
    // this call's items goes before the held bytes are kept.
    CPacketViews& views = m_internal->views;
    st.itemCount = 0;
    auto broken = [&views, &st]() {
        views.clearStale(st);
        return -1;
    };

    SeparatorItem& pending = st.pending;
    const int held = st.recvLen;
    int pos = 0;
    int awaited = 0;  // bytes still missing of an interleaved packet left held
    // Items are views of the receive packet when the held bytes are in it;
    // in a block left by zero-copy mode (switched off by hand) they are copied.
    const uint8_t* packetStart = st.recvPacket.getBuffer();
    const bool inPacket = packetStart != nullptr && st.buffer >= packetStart &&
                          st.buffer + st.bufferCapacity <= packetStart + st.recvPacket.size();
    // A pending packet is only ever made just before the loop ends.
    bool hasPending = pending.frame.valid();
    while (held - pos > 0) {
        if (!hasPending && inPacket && !m_internal->resync && st.buffer[pos] == '$') {
            // Whole interleaved packets, the bulk of a stream, in a loop of
            // their own with its counts in registers; what ends the run (a
            // message, a packet not whole yet, a bad length, the last free
            // entry) is taken below.
            SeparatorItem* const items = st.items.data();
            const uint8_t* const base = st.buffer;
            const int capacity = st.itemCapacity;
            int count = st.itemCount;
            int at = pos;
            BytesHold* const hold = views.holdFor(st.recvPacket, packetStart);
            while (held - at > kPlainMinHeld && base[at] == '$') {
                const uint8_t* q = base + at;
                const int itemLength = ((q[2] << 8) | q[3]) + kInterleaveHeader;
                if (itemLength == kInterleaveHeader || held - at < itemLength) {
                    break;
                }
                // One copy per byte: the item is the stretch of the receive
                // packet it was received into, which is not written again
                // while the item lives (see keepHeld).
                if (!views.replace(items[count], count, hold, st.recvPacket, packetStart, q, itemLength)) {
                    st.itemCount = count;
                    SVR_ERR("get packet failed, size:%d\n", itemLength);
                    return broken();
                }
                items[count].channel = q[1];
                items[count].length = itemLength;
                at += itemLength;
                if (++count == capacity) {
                    break;
                }
            }
            st.itemCount = count;
            pos = at;
            if (count == capacity || held - pos <= 0) {
                break;
            }
        }
        const uint8_t* p = st.buffer + pos;
        const int avail = held - pos;
        if (hasPending) {
            // The tail of a packet completes it however short it is.
            const int need = pending.length - static_cast<int>(pending.frame.size());
            if (avail < need) {
                pending.frame.putBuffer(p, avail);
                pos = held;
                break;
            }
            pending.frame.putBuffer(p, need);
            st.items[st.itemCount++] = pending;
            pending.clear();
            hasPending = false;
            pos += need;
            if (st.itemCount == st.itemCapacity) {
                break;
            }
            continue;
        }
        if (avail <= kPlainMinHeld) {
            break;
        }
        if (p[0] != '$' && SeparatorCut::isMessageStart(p, avail)) {
            const int before = st.itemCount;
            const SeparatorCut::TakeResult took = SeparatorCut::takeMessage(st, p, avail, pos);
            if (took == SeparatorCut::kTakeBroken) {
                return broken();
            }
            if (st.itemCount > before) {
                m_internal->resync = false;
            }
            if (took == SeparatorCut::kTakeStop) {
                break;
            }
            continue;
        }
        if (p[0] == '$' && m_internal->resync) {
            const int checked = checkResync(p, avail);
            if (checked < 0) {
                const int itemLength = ((p[2] << 8) | p[3]) + kInterleaveHeader;
                awaited = itemLength + kLongestWord - avail;
                break;
            }
            if (checked == 0) {
                pos += skipToCandidate(p, avail);
                continue;
            }
            m_internal->resync = false;
        }
        if (p[0] == '$') {
            const int channel = p[1];
            const int length = (p[2] << 8) | p[3];
            if (length == 0) {
                SVR_ERR("rtp over rtsp stream error, len:%d \n", length);
                return broken();
            }
            const int itemLength = length + kInterleaveHeader;
            if (avail < itemLength && itemLength <= static_cast<int>(st.recvPacket.size())) {
                // Its bytes stay where they are (moved at most once, see
                // keepHeld) until the packet is whole.
                awaited = itemLength - avail;
                break;
            }
            SeparatorItem& item = avail < itemLength ? pending : st.items[st.itemCount];
            if (avail < itemLength) {
                // Longer than a receive buffer: gathered in a frame of its own.
                item.frame.reinit(itemLength, MEDIA_MEMORY_PACKET);
                if (!item.frame.valid()) {
                    SVR_ERR("get packet failed, size:%d\n", itemLength);
                    return broken();
                }
                item.frame.putBuffer(p, avail);
                pending.channel = channel;
                pending.length = itemLength;
                pos = held;
                break;
            }
            // Whole packets in the receive packet were cut above; these are
            // in a block left by zero-copy mode.
            item.frame.reinit(itemLength, MEDIA_MEMORY_PACKET);
            if (item.frame.putBuffer(p, itemLength) != itemLength) {
                SVR_ERR("get packet failed, size:%d\n", itemLength);
                return broken();
            }
            item.channel = channel;
            item.length = itemLength;
            pos += itemLength;
            if (++st.itemCount == st.itemCapacity) {
                break;
            }
            continue;
        }
        if (!m_internal->resync) {
            char text[80];
            SVR_ERR("rtp over rtsp stream error, %s \n",
                    SeparatorCut::describeBytes(p, avail, text, sizeof(text)));
            m_internal->resync = true;
        }
        pos += skipToCandidate(p, avail);
    }

    views.clearStale(st);
    if (!m_internal->retired.empty()) {
        for (int i = 0; i < st.itemCount; ++i) {
            m_internal->notePlainItem(st.items[i]);
        }
    }
    if (!keepHeld(pos, held - pos, awaited)) {
        return -1;
    }
    return st.itemCount;
}

bool CRtspSeparator::keepHeld(int pos, int left, int awaited)
{
    return m_internal->views.keepHeld(*m_status, pos, left, awaited > kMinRoom ? awaited : kMinRoom);
}

// Zero-copy mode writes the receive packet from its start: items that plain
// mode cut from it (still held by their consumers) must not be under it.
bool CRtspSeparator::ownReceivePacket()
{
    return m_internal->views.ownReceivePacket(*m_status);
}

// Counts the item at index, growing the array when it is full. false when
// memory ran out.
bool CRtspSeparator::countItem(int index)
{
    SeparatorStatus& st = *m_status;
    st.itemCount = index + 1;
    if (st.filled < st.itemCount) {
        st.filled = st.itemCount;
    }
    return st.itemCount < st.itemCapacity || growItems(index);
}

bool CRtspSeparator::growItems(int index)
{
    SeparatorStatus& st = *m_status;
    const bool afterMessage = st.items[index].channel == -1;
    if (afterMessage) {
        SVR_ERR("m_status num: %d\n", st.itemCapacity);
    } else {
        SVR_INFO("packet max num = %d\n", st.itemCapacity);
    }
    st.items.resize(st.itemCapacity + kItemBlock);
    st.itemCapacity += kItemBlock;
    return true;
}

int CRtspSeparator::separateZeroCopy(int received)
{
    SeparatorStatus& st = *m_status;
    RtspSeparatorInternal& in = *m_internal;
    if (received > st.bufferCapacity - st.recvLen) {
        SVR_ERR("m_recv_len:%d is larger than %d. \n", st.recvLen + received, st.bufferCapacity);
        return -1;
    }
    st.recvLen += received;
    st.itemCount = 0;
    int made = 0;

    // Starts or continues an item of channel at R that is not complete yet;
    // another channel's frame in progress asks for a buffer switch.
    auto waitFor = [&in](int channel) {
        in.boundary = false;
        if (in.frameState != kFrameInProgress || in.currentChannel == channel) {
            in.currentChannel = channel;
            in.frameState = kFrameInProgress;
        } else {
            in.requestLeave();
        }
    };

    for (;;) {
        const int avail = st.recvLen - st.consumed;
        if (avail < kZeroCopyMinHeld) {
            if (avail > 0) {
                in.boundary = false;
            }
            break;
        }
        uint8_t* p = st.buffer + st.consumed;
        if (p[0] != '$' && SeparatorCut::isMessageStart(p, avail)) {
            int length = 0;
            const SeparatorCut::CutResult cut =
                SeparatorCut::cutMessage(p, avail, st.items[made], &length);
            if (cut == SeparatorCut::kCutBroken) {
                return -1;
            }
            if (cut != SeparatorCut::kCutDone) {
                if (cut == SeparatorCut::kCutNoHeaderEnd) {
                    SVR_ERR("get msg type failed \n");
                }
                waitFor(-1);
                break;
            }
            in.resync = false;
            st.consumed += length;
            st.heldFrom = st.consumed;
            in.boundary = true;
            in.noteBoundary(-1);
            // The message is delivered in every case; it only ends the cut
            // when a switch is due.
            const bool otherFrame = in.frameState == kFrameInProgress && in.currentChannel != -1;
            countItem(made++);
            if (otherFrame) {
                in.requestLeave();
                break;
            }
            in.currentChannel = -1;
            in.frameState = kFrameEnded;
            if (in.poolActive) {
                break;
            }
            continue;
        }
        int checked = 1;
        if (p[0] == '$' && in.resync) {
            checked = checkResync(p, avail);
            if (checked < 0) {
                in.boundary = false;
                break;
            }
        }
        if (p[0] != '$' || checked == 0) {
            const int skip = skipToCandidate(p, avail);
            if (!in.resync) {
                SVR_ERR("rtsp error pos = %d\n", skip);
                in.resync = true;
            }
            // Skipped bytes are free, but packets of a frame in progress
            // before them may still be held.
            const bool nothingHeld = st.heldFrom == st.consumed;
            st.consumed += skip;
            if (nothingHeld) {
                st.heldFrom = st.consumed;
            }
            in.boundary = true;
            continue;
        }
        in.resync = false;
        const int channel = p[1];
        const int length = (p[2] << 8) | p[3];
        if (length == 0) {
            SVR_ERR("rtp over rtsp stream error, len: %d\n", length);
            return -1;
        }
        const int itemLength = length + kInterleaveHeader;
        if (avail < itemLength) {
            waitFor(channel);
            break;
        }
        const int packetStart = st.consumed;
        SeparatorItem& item = st.items[made];
        st.consumed += itemLength;
        item.frame.setRaw(p, itemLength, &st.heldFrom, &in.reason, st.consumed);
        item.channel = channel;
        item.length = itemLength;
        in.boundary = false;

        // Frame boundaries of RTP: a new time stamp on the channel (the
        // previous frame ended before this packet, which starts the next and
        // stays held), or the marker bit (the frame ends with this packet).
        // Packets too short for an RTP header carry neither.
        bool marker = false;
        if (length >= 12) {
            const uint32_t timestamp = getBe32(p + kInterleaveHeader + 4);
            if (in.stampSeen.test(channel) && in.lastTimestamps[channel] != timestamp) {
                st.heldFrom = packetStart;
                in.boundary = true;
                in.noteBoundary(channel);
            }
            in.lastTimestamps[channel] = timestamp;
            in.stampSeen.set(channel);
            marker = (p[kInterleaveHeader + 1] & 0x80) != 0;
            if (marker) {
                st.heldFrom = st.consumed;
                in.boundary = true;
                in.noteBoundary(channel);
            }
        }
        in.openChannels.set(channel, !marker);
        if (in.frameState != kFrameInProgress || in.currentChannel == channel) {
            in.currentChannel = channel;
            in.frameState = marker ? kFrameEnded : kFrameInProgress;
            countItem(made++);
            if (marker && in.poolActive) {
                break;
            }
            continue;
        }
        // Another channel's frame is in progress: deliver this packet and
        // let the next GetBuffer move to a fresh buffer.
        countItem(made++);
        in.requestLeave();
        break;
    }
    st.itemCount = made;
    return made;
}

uint8_t* CRtspSeparator::getBufferZeroCopy(int* freeLen)
{
    SeparatorStatus& st = *m_status;
    RtspSeparatorInternal& in = *m_internal;
    *freeLen = 0;
    if (st.buffer == nullptr) {
        SVR_ERR("there is no user socket recv buffer \n");
        return nullptr;
    }
    const int32_t reason = in.switchReason();
    if (reason == kReasonConsumer || reason == kReasonOtherChannel ||
        ((reason != 0 || in.boundary) && in.poolActive)) {
        return switchBuffer(freeLen);
    }
    const int capacity = st.bufferCapacity;
    if (st.heldFrom < 0 || st.heldFrom > capacity) {
        // A release record of an earlier buffer: its offset means nothing
        // here, so only what is cut counts as released.
        st.heldFrom = st.consumed;
    }
    if (st.heldFrom == st.recvLen && in.boundary) {
        // Everything received is cut and released: start over.
        st.buffer = st.recvPacket.getBuffer();
        st.bufferCapacity = static_cast<int32_t>(st.recvPacket.size());
        st.consumed = st.heldFrom = st.recvLen = 0;
        *freeLen = st.bufferCapacity;
        return st.buffer;
    }
    if (st.consumed <= capacity - kCompactMargin && st.recvLen < capacity) {
        if (st.heldFrom == st.recvLen) {
            if (st.heldFrom == 0 && st.consumed == 0) {
                *freeLen = capacity;
                return st.buffer;
            }
            return newPooledBlock(freeLen);
        }
        *freeLen = st.recvLen < st.heldFrom ? st.heldFrom - st.recvLen : capacity - st.recvLen;
        return st.buffer + st.recvLen;
    }
    // Compacting is safe only when nothing before the consumed offset is
    // held; after an earlier compaction the items cut since then are.
    const int unconsumed = st.recvLen - st.consumed;
    if (unconsumed < st.heldFrom && st.heldFrom <= st.consumed) {
        memmove(st.buffer, st.buffer + st.consumed, unconsumed);
        st.recvLen = unconsumed;
        st.consumed = 0;
        *freeLen = st.heldFrom - unconsumed;
        return st.buffer + st.recvLen;
    }
    return newPooledBlock(freeLen);
}

uint8_t* CRtspSeparator::newPooledBlock(int* freeLen)
{
    SeparatorStatus& st = *m_status;
    RtspSeparatorInternal& in = *m_internal;
    Memory::CPacket block(in.blockSize, 0);
    if (!block.valid()) {
        SVR_ERR("not enough buffer for using \n");
        return nullptr;
    }
    block.resize(in.blockSize);
    const int unconsumed = st.recvLen - st.consumed;
    if (in.blockSize < unconsumed) {
        SVR_ERR("buffer(%d, %d) too small\n", unconsumed, in.blockSize);
        return nullptr;
    }
    in.blocks.push_back(block);
    in.poolActive = true;
    memcpy(block.getBuffer(), st.buffer + st.consumed, unconsumed);
    st.buffer = block.getBuffer();
    st.bufferCapacity = in.blockSize;
    st.consumed = st.heldFrom = 0;
    st.recvLen = unconsumed;
    *freeLen = st.bufferCapacity - unconsumed;
    return st.buffer + st.recvLen;
}

uint8_t* CRtspSeparator::switchBuffer(int* freeLen)
{
    SeparatorStatus& st = *m_status;
    RtspSeparatorInternal& in = *m_internal;
    // Bytes before R are cut (and delivered) already; H only differs from R
    // while a frame is in progress, and then its items stay in the old
    // buffer, which is kept.
    const int start = st.consumed;
    const int32_t reason = in.switchReason();
    Memory::CPacket fresh;
    if (in.blocks.empty()) {
        if (reason != kReasonConsumer && reason != kReasonOtherChannel) {
            SVR_ERR("internal error \n");
            in.clearSwitch();
            return nullptr;
        }
        // Back to plain mode. The old packet stays alive for the raw items
        // that point into it, so the rest always moves to a new packet.
        in.mode = false;
        const int capacity = st.bufferCapacity;
        fresh = Memory::CPacket(capacity, 0);
        if (!fresh.valid()) {
            SVR_ERR("%d is larger than the available packet buffer", capacity);
            return nullptr;
        }
        fresh.resize(capacity);
        in.retire(st.recvPacket);
        in.openChannels.reset();
    } else {
        const long long grown = static_cast<long long>(st.recvPacket.size()) +
                                static_cast<long long>(in.blocks.size()) * in.blockSize;
        if (grown > 0x7fffffffLL) {
            SVR_ERR("packet length overflow\n");
            return nullptr;
        }
        const int capacity = static_cast<int>(grown);
        SVR_WARN("now buffer length: %d\n", capacity);
        // Items may still point into the receive packet and any block of
        // this round.
        in.retire(st.recvPacket);
        SVR_WARN("save last packet_buf: %p to old_buf\n",
                 static_cast<void*>(st.recvPacket.getBuffer()));
        for (const Memory::CPacket& block : in.blocks) {
            in.retired.push_back(block);
        }
        in.blocks.clear();
        fresh = Memory::CPacket(capacity, 0);
        if (!fresh.valid()) {
            SVR_ERR("have not enough mem \n");
            in.clearSwitch();
            return nullptr;
        }
        fresh.resize(capacity);
        if (reason != 0 && reason != kReasonReleased) {
            in.mode = false;
            in.openChannels.reset();
        }
    }
    const int copy = st.recvLen - start;
    if (copy < 0 || copy > static_cast<int>(fresh.size())) {
        SVR_ERR("internal error\n");
        in.clearSwitch();
        return nullptr;
    }
    memcpy(fresh.getBuffer(), st.buffer + start, copy);
    st.recvPacket = fresh;
    st.buffer = fresh.getBuffer();
    st.bufferCapacity = static_cast<int32_t>(fresh.size());
    st.recvLen = copy;
    st.consumed = st.heldFrom = 0;
    in.clearSwitch();
    *freeLen = st.bufferCapacity - copy;
    return st.buffer + st.recvLen;
}

}  // namespace StreamSvr
}  // namespace Korvex
