/*
 * Encodes and decodes the binary messages exchanged with a device: a fixed header, then a payload
 * of tagged fields, with integers in big-endian order. A CFieldWriter collects fields and
 * encodeMessage puts the header in front of them. On the way in, CMessageReader cuts messages out
 * of a byte stream and decodeDatagram takes exactly one from a packet; both pass through
 * headerCheck and decodeOne to CFields::parse, after which the getters look fields up by tag.
 * Smaller helpers make the login digest, mask secrets, parse numeric addresses and send whole
 * buffers.
 */
#include "kxnetsdk/kxnet_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>

#include "infra/byte_reader.h"
#include "infra/byte_writer.h"

namespace KxNet {

using Korvex::Ravud::CByteReader;
using Korvex::Ravud::getBe32;
using Korvex::Ravud::putBe16;
using Korvex::Ravud::putBe32;

namespace {

// A 2-byte tag and a 4-byte length. The length counts the value only, so an integer field takes 6
// + 4 = 10 bytes.
constexpr size_t kFieldHeaderBytes = 6;
// Six 32-bit integers, year down to second: 6 * 4 = 24.
constexpr size_t kTimeBytes = 24;

// The put methods all end here, so this layout must stay in step with CFields::parse. Tag 5 with a
// 3-byte value becomes 00 05 00 00 00 03 and then the three bytes.
void appendField(std::vector<uint8_t>& out, uint16_t tag, const void* data, size_t size)
{
    const size_t at = out.size();
    out.resize(at + kFieldHeaderBytes + size);
    putBe16(out.data() + at, tag);
    putBe32(out.data() + at + 2, static_cast<uint32_t>(size));
    // An empty value may come with a null pointer, which memcpy must not get even for zero bytes.
    if (size > 0) {
        std::memcpy(out.data() + at + kFieldHeaderBytes, data, size);
    }
}

}  // namespace

// Splits one level of fields; nested ones stay raw bytes until getNested parses them. The payload
// is copied first, so the fields do not depend on the caller's buffer afterwards. An empty payload
// is valid and gives no fields.
bool CFields::parse(const uint8_t* data, size_t size)
{
    m_bytes.assign(data, data + size);
    m_fields.clear();
    CByteReader reader(m_bytes.data(), m_bytes.size());
    while (reader.remaining() > 0) {
        // Tested while bytes remain, so exactly kMaxFields fields pass and one more fails the
        // parse.
        if (m_fields.size() >= kMaxFields) {
            return false;
        }
        Field f;
        f.tag = reader.be16();
        f.length = reader.be32();
        // An offset rather than a pointer, so it still holds when the object is copied and m_bytes
        // gets a new address.
        f.offset = static_cast<uint32_t>(reader.position());
        // Catches both a field header that is cut short and a length that runs past the end.
        if (!reader.ok() || !reader.skip(f.length)) {
            m_fields.clear();
            return false;
        }
        m_fields.push_back(f);
    }
    return reader.ok();
}

bool CFields::has(uint16_t tag) const
{
    size_t n = 0;
    return view(tag, n) != nullptr;
}

// Finds the first field with the tag, so later duplicates are seen only by getNested. Null means
// absent, while a present but empty field gives a non-null pointer and length 0. The pointer leads
// into m_bytes and does not survive another parse.
const uint8_t* CFields::view(uint16_t tag, size_t& length) const
{
    // An address to return for an empty field, since null is kept for an absent one.
    static const uint8_t kEmpty = 0;
    for (const Field& f : m_fields) {
        if (f.tag == tag) {
            length = f.length;
            return f.length > 0 ? m_bytes.data() + f.offset : &kEmpty;
        }
    }
    length = 0;
    return nullptr;
}

// Leaves out untouched when the field is missing or not 4 bytes long, so a caller can preset a
// default. FF FF FF FF reads as -1.
bool CFields::getInt(uint16_t tag, int32_t& out) const
{
    size_t n = 0;
    const uint8_t* p = view(tag, n);
    if (p == nullptr || n != 4) {
        return false;
    }
    out = static_cast<int32_t>(getBe32(p));
    return true;
}

bool CFields::getText(uint16_t tag, std::string& out) const
{
    size_t n = 0;
    const uint8_t* p = view(tag, n);
    if (p == nullptr) {
        return false;
    }
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool CFields::getBytes(uint16_t tag, std::vector<uint8_t>& out) const
{
    size_t n = 0;
    const uint8_t* p = view(tag, n);
    if (p == nullptr) {
        return false;
    }
    out.assign(p, p + n);
    return true;
}

bool CFields::getTime(uint16_t tag, TimeFields& out) const
{
    size_t n = 0;
    const uint8_t* p = view(tag, n);
    if (p == nullptr || n != kTimeBytes) {
        return false;
    }
    // The order must match the one in putTime.
    int32_t* parts[] = {&out.year, &out.month, &out.day, &out.hour, &out.minute, &out.second};
    for (size_t i = 0; i < 6; ++i) {
        *parts[i] = static_cast<int32_t>(getBe32(p + 4 * i));
    }
    return true;
}

// Parses each field with this tag, in payload order, into an object with its own copy of the
// bytes. No match is a success with an empty list. More matches than limit is a failure, not a
// shortened list: with limit 2 the third match returns false.
bool CFields::getNested(uint16_t tag, std::vector<CFields>& out, size_t limit) const
{
    out.clear();
    for (const Field& f : m_fields) {
        if (f.tag != tag) {
            continue;
        }
        if (out.size() >= limit) {
            return false;
        }
        CFields nested;
        if (!nested.parse(m_bytes.data() + f.offset, f.length)) {
            out.clear();
            return false;
        }
        out.push_back(std::move(nested));
    }
    return true;
}

// Negative values travel as two's complement, which getInt turns back. Like the other put methods
// it returns the writer, so calls can be chained.
CFieldWriter& CFieldWriter::putInt(uint16_t tag, int32_t v)
{
    uint8_t b[4];
    putBe32(b, static_cast<uint32_t>(v));
    appendField(m_bytes, tag, b, sizeof b);
    return *this;
}

CFieldWriter& CFieldWriter::putText(uint16_t tag, const std::string& v)
{
    appendField(m_bytes, tag, v.data(), v.size());
    return *this;
}

CFieldWriter& CFieldWriter::putBytes(uint16_t tag, const void* data, size_t size)
{
    appendField(m_bytes, tag, data, size);
    return *this;
}

CFieldWriter& CFieldWriter::putTime(uint16_t tag, const TimeFields& t)
{
    uint8_t b[kTimeBytes];
    const int32_t parts[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    for (size_t i = 0; i < 6; ++i) {
        putBe32(b + 4 * i, static_cast<uint32_t>(parts[i]));
    }
    appendField(m_bytes, tag, b, sizeof b);
    return *this;
}

// Takes the nested writer's bytes as they are now; fields added to it later are not included.
// Repeating one tag builds the list that getNested reads.
CFieldWriter& CFieldWriter::putNested(uint16_t tag, const CFieldWriter& nested)
{
    appendField(m_bytes, tag, nested.m_bytes.data(), nested.m_bytes.size());
    return *this;
}

// Header layout: magic at byte 0, type at 4, a reserved zero at 6, id at 8 and payload length at
// 12. An empty writer gives a bare header with length 0.
std::vector<uint8_t> encodeMessage(uint16_t type, uint32_t id, const CFieldWriter& fields)
{
    const std::vector<uint8_t>& payload = fields.bytes();
    std::vector<uint8_t> out(kHeaderBytes + payload.size());
    putBe32(out.data(), kMagic);
    putBe16(out.data() + 4, type);
    putBe16(out.data() + 6, 0);
    putBe32(out.data() + 8, id);
    putBe32(out.data() + 12, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(out.data() + kHeaderBytes, payload.data(), payload.size());
    }
    return out;
}

namespace {

// 0: not enough bytes yet; -1: not a message; else the whole message's size.
long headerCheck(const uint8_t* p, size_t available)
{
    // No verdict until the whole header is there, even if the first bytes already differ from the
    // magic.
    if (available < kHeaderBytes) {
        return 0;
    }
    CByteReader r(p, kHeaderBytes);
    const uint32_t magic = r.be32();
    r.be16();
    const uint16_t reserved = r.be16();
    r.be32();
    const uint32_t length = r.be32();
    // The length limit bounds how much the stream reader collects for one message.
    if (magic != kMagic || reserved != 0 || length > kMaxPayload) {
        return -1;
    }
    const size_t whole = kHeaderBytes + length;
    return available < whole ? 0 : static_cast<long>(whole);
}

// The caller must have had headerCheck accept these bytes, since magic and length are not looked
// at again. On failure out may already hold the new type and id.
bool decodeOne(const uint8_t* p, size_t whole, Message& out)
{
    CByteReader r(p, kHeaderBytes);
    r.be32();
    out.type = r.be16();
    r.be16();
    out.id = r.be32();
    return out.fields.parse(p + kHeaderBytes, whole - kHeaderBytes);
}

}  // namespace

// Appends stream bytes; the caller then drains them with next until it returns false. Failure is
// permanent, because after a bad header there is no way to find where the next message starts.
bool CMessageReader::feed(const uint8_t* data, size_t size)
{
    if (m_failed) {
        return false;
    }
    // Drop what was consumed before growing, so a long stream does not keep
    // every message it ever carried.
    if (m_start > 0 && (m_start == m_buffer.size() || m_start > (64u << 10))) {
        // Erasing moves the remaining bytes down, so it waits until all is consumed or more than
        // 64 KiB is, instead of running for each message.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_start));
        m_start = 0;
    }
    if (size > 0) {
        m_buffer.insert(m_buffer.end(), data, data + size);
    }
    // A bad header is refused at once, not after a payload that never comes.
    if (headerCheck(m_buffer.data() + m_start, m_buffer.size() - m_start) < 0) {
        m_failed = true;
    }
    return !m_failed;
}

// False means either that more bytes are needed or that the stream has failed; the result of feed
// tells the two apart.
bool CMessageReader::next(Message& out)
{
    if (m_failed) {
        return false;
    }
    const long whole = headerCheck(m_buffer.data() + m_start, m_buffer.size() - m_start);
    if (whole < 0) {
        m_failed = true;
        return false;
    }
    if (whole == 0) {
        return false;
    }
    if (!decodeOne(m_buffer.data() + m_start, static_cast<size_t>(whole), out)) {
        m_failed = true;
        return false;
    }
    m_start += static_cast<size_t>(whole);
    // Checks the following header right away. If it is bad, the message just decoded is still
    // delivered and the next call returns false.
    if (headerCheck(m_buffer.data() + m_start, m_buffer.size() - m_start) < 0) {
        m_failed = true;
    }
    return true;
}

// The packet must be exactly one message: a short one and one with trailing bytes are both
// refused, where the stream reader would wait or keep the rest.
bool decodeDatagram(const uint8_t* data, size_t size, Message& out)
{
    if (data == nullptr) {
        return false;
    }
    const long whole = headerCheck(data, size);
    if (whole <= 0 || static_cast<size_t>(whole) != size) {
        return false;
    }
    return decodeOne(data, size, out);
}

// HMAC-SHA256 keyed with the password over the nonce followed directly by the user name. The
// result is 32 bytes, or empty when the HMAC call fails.
std::vector<uint8_t> loginDigest(const std::vector<uint8_t>& nonce, const std::string& user,
                                 const std::string& password)
{
    std::vector<uint8_t> message(nonce);
    message.insert(message.end(), user.begin(), user.end());
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), message.data(), message.size(),
             out.data(), &length) == nullptr) {
        return {};
    }
    out.resize(length);
    return out;
}

// Takes literal addresses only and never does a name lookup. IPv4 is tried first, then IPv6 with
// or without brackets, so "[::1]" is read as "::1". The length returned is that of the family's
// own structure, not of sockaddr_storage.
bool resolveNumeric(const std::string& ip, int port, sockaddr_storage& out, unsigned& length)
{
    if (port < 0 || port > 65535) {
        return false;
    }
    std::memset(&out, 0, sizeof out);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
        return true;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string bare = ip;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// send may take only part of the data: if 600 of 1000 bytes go out, the next call starts at offset
// 600. On false some bytes may already have been sent.
bool sendWhole(int fd, const uint8_t* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// XORs data with a keystream from HMAC-SHA256 over nonce, label and a block counter, so a second
// call with the same key, nonce and label restores it. The output is as long as the data. An empty
// result means failure unless data was empty.
std::string sealSecret(const std::string& key, const std::vector<uint8_t>& nonce, const std::string& label,
                       const std::string& data)
{
    std::string out(data);
    uint8_t block[EVP_MAX_MD_SIZE];
    unsigned int blockLength = 0;
    // The counter makes each block differ: 40 bytes use all 32 of block 0 and 8 of block 1.
    for (size_t at = 0, counter = 0; at < out.size(); ++counter) {
        std::vector<uint8_t> message(nonce);
        message.insert(message.end(), label.begin(), label.end());
        uint8_t c[4];
        putBe32(c, static_cast<uint32_t>(counter));
        message.insert(message.end(), c, c + 4);
        if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), block,
                 &blockLength) == nullptr || blockLength == 0) {
            return std::string();
        }
        for (unsigned int i = 0; i < blockLength && at < out.size(); ++i, ++at) {
            out[at] = static_cast<char>(out[at] ^ block[i]);
        }
    }
    return out;
}

}  // namespace KxNet
