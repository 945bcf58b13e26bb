/*
 * Holds the receive state of a stream separator and cuts complete RTSP messages out of raw bytes.
 * The buffer, fill level and item table sit in one status object that getStatus and setStatus hand
 * over whole, so a separator can carry on from held data. Received bytes go in at the position
 * GetBuffer returns; takeMessage then copies a finished message into the next item, which
 * getPacket exposes. A message is cut only once its header end and its whole announced body have
 * arrived.
 */
#include "streamsvr/streamseparator.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "separator_cut.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

IStreamSeparator::SeparatorStatus::SeparatorStatus()
    : buffer(nullptr),
      recvPacket(kRecvBufferSize, 0),
      recvLen(0),
      items(kItemBlock),
      itemCapacity(kItemBlock),
      itemCount(0),
      filled(0),
      bufferCapacity(kRecvBufferSize),
      consumed(0),
      heldFrom(0)
{
    // Without memory the capacity drops to 0 and buffer stays null, so GetBuffer reports no room
    // instead of handing out a pointer.
    if (recvPacket.valid()) {
        recvPacket.resize(kRecvBufferSize);
        buffer = recvPacket.getBuffer();
    } else {
        bufferCapacity = 0;
    }
}

IStreamSeparator::IStreamSeparator() : m_status(new SeparatorStatus) {}

IStreamSeparator::~IStreamSeparator() {}

uint8_t* IStreamSeparator::GetBuffer(int* freeLen)
{
    SeparatorStatus& st = *m_status;
    // The free part starts after the recvLen bytes already held; recvLen is not advanced here.
    if (st.buffer != nullptr && st.recvLen < st.bufferCapacity) {
        *freeLen = st.bufferCapacity - st.recvLen;
        return st.buffer + st.recvLen;
    }
    *freeLen = 0;
    SVR_ERR("StreamSeparator have not enough buffer(%d) to recv(%d)\n", st.recvLen,
            st.bufferCapacity);
    return nullptr;
}

void IStreamSeparator::setOptimizing(int) {}

SeparatorItem* IStreamSeparator::getPacket(int* count)
{
    *count = m_status->itemCount;
    return m_status->items.data();
}

IStreamSeparator::StatusPtr IStreamSeparator::getStatus() const
{
    return m_status;
}

int IStreamSeparator::setStatus(const StatusPtr& status)
{
    // A null status is refused because the other methods dereference m_status unchecked.
    if (!status) {
        SVR_ERR("invalid parameter. \n");
        return -1;
    }
    m_status = status;
    return 0;
}

namespace SeparatorCut {

namespace {

const char* const kMessageWords[] = {"RTSP/",    "OPTIONS",  "GET_PARAMETER", "DESCRIBE",
                                     "SETUP",    "PLAY",     "PAUSE",         "TEARDOWN",
                                     "SET_PARAMETER", "ANNOUNCE"};

// Case-insensitive search of word within [p, p + n); offset or -1.
int findNoCase(const uint8_t* p, int n, const char* word)
{
    const int w = static_cast<int>(strlen(word));
    // The bound keeps the comparison inside the n bytes, which need no terminator; a word longer
    // than n gives -1.
    for (int i = 0; i + w <= n; ++i) {
        if (strncasecmp(reinterpret_cast<const char*>(p + i), word, w) == 0) {
            return i;
        }
    }
    return -1;
}

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool isMessageStart(const uint8_t* p, int avail)
{
    for (const char* word : kMessageWords) {
        const int w = static_cast<int>(strlen(word));
        // A word that has only partly arrived does not match: "OPT" gives false.
        if (w <= avail && strncasecmp(reinterpret_cast<const char*>(p), word, w) == 0) {
            return true;
        }
    }
    return false;
}

int headerEnd(const uint8_t* p, int avail)
{
    for (int i = 0; i + 4 <= avail; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
            return i + 4;
        }
    }
    return -1;
}

int contentLength(const uint8_t* p, int headerLength)
{
    static const char kName[] = "Content-Length";
    const int at = findNoCase(p, headerLength, kName);
    if (at < 0) {
        return 0;
    }
    // The first number on the rest of that line.
    int i = at + static_cast<int>(sizeof(kName)) - 1;
    // Stopping at the line end keeps digits of a later header from being taken as the length.
    while (i < headerLength && p[i] != '\r' && p[i] != '\n' && !isDigit(p[i])) {
        ++i;
    }
    if (i >= headerLength || !isDigit(p[i])) {
        SVR_ERR("offset:%d is invalid, and there is no number.\n", i);
        return -1;
    }
    // Index i is already past the name, so p[i - 1] is always readable; for "-5" it is the sign.
    if (p[i - 1] == '-') {
        SVR_ERR("prevChar:%c or offset:%d is invalid, and there is a negative number.\n", p[i - 1],
                i);
        return -1;
    }
    long long value = 0;
    for (; i < headerLength && isDigit(p[i]); ++i) {
        value = value * 10 + (p[i] - '0');
        // Checked after each digit, so a long run of digits cannot overflow value, and the cast in
        // the log below fits an int.
        if (value > INT_MAX) {
            SVR_ERR("content_len:%d is invalid.\n", -1);
            return -1;
        }
    }
    if (value > kMaxContentLength) {
        SVR_ERR("Content-Length(%d) is invalid, and the value of Content-Length ranges from 0 to "
                "%d \n",
                static_cast<int>(value), kMaxContentLength);
        return -1;
    }
    return static_cast<int>(value);
}

CutResult cutMessage(const uint8_t* p, int avail, SeparatorItem& item, int* length)
{
    const int header = headerEnd(p, avail);
    if (header < 0) {
        return kCutNoHeaderEnd;
    }
    // Read before the body is awaited, so a bad length breaks the stream at once.
    const int body = contentLength(p, header);
    if (body < 0) {
        return kCutBroken;
    }
    // Both are bounded (buffer size, kMaxContentLength), so the sum is too;
    // checked all the same before it sizes an allocation.
    const long long total = static_cast<long long>(header) + body;
    if (total <= 0 || total >= INT_MAX) {
        SVR_ERR("content_len(%d), header_len(%d), pkt_len(%d) is invalid\n", body, header,
                static_cast<int>(total));
        return kCutBroken;
    }
    const int messageLength = static_cast<int>(total);
    // With a 60-byte header and a 40-byte body, 99 bytes are still incomplete and the item is
    // untouched.
    if (avail < messageLength) {
        return kCutIncomplete;
    }
    // One byte more than the message, for the NUL that item.length leaves out.
    item.frame.reinit(messageLength + 1, MEDIA_MEMORY_PACKET);
    if (!item.frame.valid()) {
        SVR_ERR("get packet failed, size:%d\n", messageLength + 1);
        return kCutBroken;
    }
    static const uint8_t kNul = 0;
    item.frame.putBuffer(p, messageLength);
    item.frame.putBuffer(&kNul, 1);
    item.channel = -1;
    item.length = messageLength;
    *length = messageLength;
    return kCutDone;
}

TakeResult takeMessage(IStreamSeparator::SeparatorStatus& st, const uint8_t* p, int avail, int& pos)
{
    int length = 0;
    // Needs itemCount below itemCapacity on entry, as the slot is used before any check.
    const CutResult cut = cutMessage(p, avail, st.items[st.itemCount], &length);
    if (cut == kCutBroken) {
        return kTakeBroken;
    }
    if (cut != kCutDone) {
        return kTakeStop;
    }
    // Moved only after a full cut, so an incomplete message is still at pos when more bytes
    // arrive.
    pos += length;
    // Filling the last slot also returns kTakeStop, though that message was taken and pos has
    // moved.
    return ++st.itemCount == st.itemCapacity ? kTakeStop : kTakeNext;
}

const char* describeBytes(const uint8_t* p, int n, char* out, int outSize)
{
    static const char kHex[] = "0123456789abcdef";
    int len = snprintf(out, outSize, "%d bytes:", n);
    const int shown = n < kLogBytes ? n : kLogBytes;
    // Each byte adds three characters, and the margin leaves room for the NUL: bytes 13 and 10
    // give "2 bytes: 0d 0a".
    for (int i = 0; i < shown && len + 4 < outSize; ++i) {
        out[len++] = ' ';
        out[len++] = kHex[p[i] >> 4];
        out[len++] = kHex[p[i] & 15];
    }
    // If snprintf had to truncate, len is not below outSize and the text is already terminated.
    if (len < outSize) {
        out[len] = '\0';
    }
    return out;
}

}  // namespace SeparatorCut

}  // namespace StreamSvr
}  // namespace Korvex
