/*
 * Copies the fields of decoded messages into the caller's fixed-size C records. Each record is
 * zeroed before it is filled, and the getters leave their target alone when a field is missing, so
 * an absent optional field reads as zero or empty text. Strings go through copyText and times
 * through toNetTime.
 */
#include "replies.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace KxNet {

// The casts keep the bits, so toNetTime undoes this exactly.
TimeFields toFields(const KX_NET_TIME& t)
{
    TimeFields f;
    f.year = static_cast<int32_t>(t.dwYear);
    f.month = static_cast<int32_t>(t.dwMonth);
    f.day = static_cast<int32_t>(t.dwDay);
    f.hour = static_cast<int32_t>(t.dwHour);
    f.minute = static_cast<int32_t>(t.dwMinute);
    f.second = static_cast<int32_t>(t.dwSecond);
    return f;
}

KX_NET_TIME toNetTime(const TimeFields& f)
{
    KX_NET_TIME t;
    t.dwYear = static_cast<uint32_t>(f.year);
    t.dwMonth = static_cast<uint32_t>(f.month);
    t.dwDay = static_cast<uint32_t>(f.day);
    t.dwHour = static_cast<uint32_t>(f.hour);
    t.dwMinute = static_cast<uint32_t>(f.minute);
    t.dwSecond = static_cast<uint32_t>(f.second);
    return t;
}

// The subtraction is unsigned, so capacity must be at least 1. With capacity 8, a 10-character
// text keeps 7. Bytes after the terminator are left as they were.
void copyText(char* out, size_t capacity, const std::string& text)
{
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Attempts left and lock time are read before ok is tested, so a refused login can still report
// them. The serial comes from hello, the counts from reply.
void decodeLoginReply(const Message& hello, const Message& reply, bool ok, KX_DEVICE_INFO& info)
{
    std::memset(&info, 0, sizeof info);
    int32_t v = 0;
    if (reply.fields.getInt(kLeftTimes, v)) {
        // The record has one byte for this. Clamping turns 300 into 255 and -1 into 0, where a
        // plain cast would give 44 and 255.
        info.byLeftLogTimes = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    if (reply.fields.getInt(kLockLeft, v)) {
        info.nLockLeftTime = v;
    }
    if (!ok) {
        return;
    }
    std::string serial;
    // The result can be ignored: without the field, serial stays empty and so does the record's
    // text.
    hello.fields.getText(kSerial, serial);
    copyText(info.sSerialNumber, sizeof info.sSerialNumber, serial);
    reply.fields.getInt(kChannels, info.nChanNum);
    reply.fields.getInt(kInPorts, info.nInPortNum);
    reply.fields.getInt(kOutPorts, info.nOutPortNum);
    reply.fields.getInt(kDisks, info.nDiskNum);
    reply.fields.getInt(kDvrType, info.nDVRType);
}

// The records array must have room for capacity elements. Capacity is also the limit for
// getNested, so a reply with more entries returns -1, and that happens before any record is
// touched. A reply without entries returns 0.
int decodeRecords(const Message& reply, int channel, KX_RECORDFILE_INFO* records, size_t capacity)
{
    std::vector<CFields> entries;
    if (!reply.fields.getNested(kRecord, entries, capacity)) {
        return -1;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        KX_RECORDFILE_INFO& r = records[i];
        std::memset(&r, 0, sizeof r);
        // The channel is the one the caller passed in, not a field of the reply.
        r.ch = static_cast<uint32_t>(channel);
        std::string name;
        entries[i].getText(kName, name);
        // At most 124 bytes of name, then the terminator.
        copyText(r.filename, 125, name);
        int32_t v = 0;
        if (entries[i].getInt(kSize, v)) {
            // The cast brings back sizes above 2147483647, which getInt delivers as negative
            // numbers.
            r.size = static_cast<uint32_t>(v);
        }
        if (entries[i].getInt(kType, v)) {
            r.nRecordFileType = static_cast<uint8_t>(v);
        }
        TimeFields t;
        if (entries[i].getTime(kStart, t)) {
            r.starttime = toNetTime(t);
        }
        t = TimeFields();
        if (entries[i].getTime(kEnd, t)) {
            r.endtime = toNetTime(t);
        }
    }
    return static_cast<int>(entries.size());
}

// More than 64 entries fails like a malformed entry, with the list left zeroed, so list.type needs
// room for 64.
bool decodeTalkFormats(const Message& reply, KX_TALK_FORMAT_LIST& list)
{
    std::memset(&list, 0, sizeof list);
    std::vector<CFields> entries;
    if (!reply.fields.getNested(kEntry, entries, 64)) {
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        int32_t v = 0;
        entries[i].getInt(kType, list.type[i].encodeType);
        entries[i].getInt(kDepth, list.type[i].nAudioBit);
        // dwSampleRate is unsigned and cannot bind to getInt's int32_t reference, hence the detour
        // through v.
        if (entries[i].getInt(kRate, v)) {
            list.type[i].dwSampleRate = static_cast<uint32_t>(v);
        }
        entries[i].getInt(kPeriod, list.type[i].nPacketPeriod);
    }
    list.nSupportNum = static_cast<int>(entries.size());
    return true;
}

// All five fields are required and are read before any is copied, so on false out is all zeros. An
// empty text still counts as present.
bool decodeFound(const CFields& fields, KX_DEVICE_NETINFO& out)
{
    std::memset(&out, 0, sizeof out);
    int32_t state = 0;
    int32_t port = 0;
    std::string serial, ip, mac;
    if (!fields.getText(kSerial, serial) || !fields.getText(kIp, ip) || !fields.getText(kMac, mac) ||
        !fields.getInt(kState, state) || !fields.getInt(kPort, port)) {
        return false;
    }
    copyText(out.szSerialNo, sizeof out.szSerialNo, serial);
    copyText(out.szIP, sizeof out.szIP, ip);
    copyText(out.szMac, sizeof out.szMac, mac);
    out.nPort = port;
    out.byInitStatus = static_cast<uint8_t>(state);
    return true;
}

}  // namespace KxNet
