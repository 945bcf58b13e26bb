// The library's readers of device replies into the caller's records.
#ifndef KXNETSDK_REPLIES_H
#define KXNETSDK_REPLIES_H

#include <stddef.h>

#include "kxnetsdk/kxnet_protocol.h"
#include "kxnetsdk/kxnetsdk.h"

namespace KxNet {

// The device record of a login (either reply may be empty); info is cleared
// first. The serial and facts are filled only when ok.
void decodeLoginReply(const Message& hello, const Message& reply, bool ok, KX_DEVICE_INFO& info);
// Up to capacity recordings into records; the count, or -1 for a malformed
// reply (records may then be partly written).
int decodeRecords(const Message& reply, int channel, KX_RECORDFILE_INFO* records, size_t capacity);
// The talk formats; false for a malformed reply.
bool decodeTalkFormats(const Message& reply, KX_TALK_FORMAT_LIST& list);
// A search answer's fields; false when a field is missing.
bool decodeFound(const CFields& fields, KX_DEVICE_NETINFO& out);

TimeFields toFields(const KX_NET_TIME& t);
KX_NET_TIME toNetTime(const TimeFields& f);
// Copies text into a fixed field, cut to capacity - 1 and terminated.
void copyText(char* out, size_t capacity, const std::string& text);

}  // namespace KxNet

#endif
