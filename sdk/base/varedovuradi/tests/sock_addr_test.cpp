/*
 * Sets the address classes from text, numbers and system records, then reads back text, port,
 * length and raw record to see that each view agrees. Most tables build a fresh object per row, so
 * one row's outcome can't leak into the next. Rows expected to fail also check what the object
 * holds afterwards. The last test turns name lookups off through a static switch and must turn
 * them on again, because the localhost cases here need them.
 */
#include "varedovuradi/sock_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Korvex::VarEdovuradi;

namespace {

// A null result becomes "(null)", so a refused call shows up as an ordinary string mismatch;
// building a std::string from null would be undefined. 32 bytes hold the longest dotted text, 15
// characters, uncut.
std::string v4Text(const CSockAddrIPv4& a) {
    char buf[32];
    return a.GetIpStr(buf, sizeof(buf)) ? buf : "(null)";
}

// 80 bytes leave room for brackets, a scope and a port around the address, since this class
// returns null when the whole text does not fit.
std::string v6Text(const CSockAddrIPv6& a) {
    char buf[80];
    return a.GetIpStr(buf, sizeof(buf)) ? buf : "(null)";
}

// Texts resolved without the network: literals and the hosts file's localhost.
TEST(SockAddrIPv4, TextTable) {
    // On rows with rc -1, expected is the address the object started with: a refused text must
    // leave it alone. Null and empty text count as success and give 0.0.0.0.
    struct Case {
        const char* text;
        int rc;
        const char* expected;
    } cases[] = {
        {nullptr, 0, "0.0.0.0"},
        {"", 0, "0.0.0.0"},
        {"192.168.0.10", 0, "192.168.0.10"},
        {"010.1.2.3", 0, "10.1.2.3"},  // leading zeros are decimal, not octal
        {"::ffff:10.0.0.1", 0, "10.0.0.1"},
        {"::1", -1, "9.9.9.9"},
        {"fe80::1", -1, "9.9.9.9"},
        {"localhost", 0, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        CSockAddrIPv4 a(0x09090909, 1);
        EXPECT_EQ(c.rc, a.SetAddr(c.text, 554)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.expected, v4Text(a)) << (c.text ? c.text : "null");
        // Address and port change together or not at all: "::1" fails, so the port stays 1 and
        // does not become 554.
        EXPECT_EQ(c.rc == 0 ? 554 : 1, a.GetPort());
    }
}

TEST(SockAddrIPv4, RecordAndValidity) {
    CSockAddrIPv4 empty;
    EXPECT_EQ(SOCKADDR_TYPE_IPV4, empty.GetType());
    EXPECT_TRUE(empty.IsValid());  // 0.0.0.0 port 0 is valid
    EXPECT_EQ(16, empty.GetAddrLen());

    CSockAddrIPv4 bcast(0xffffffff, 0);
    EXPECT_FALSE(bcast.IsValid());
    bcast.SetPort(9);
    EXPECT_TRUE(bcast.IsValid());

    // The constructor and GetIp use host byte order, while the record carries network order, hence
    // htonl and htons in the checks. GetAddr hands back the pointer it was given, so null in gives
    // null out.
    CSockAddrIPv4 a(0x7f000001, 8554);
    struct sockaddr_in rec;
    ASSERT_EQ(reinterpret_cast<struct sockaddr*>(&rec), a.GetAddr(reinterpret_cast<struct sockaddr*>(&rec)));
    EXPECT_EQ(AF_INET, rec.sin_family);
    EXPECT_EQ(htons(8554), rec.sin_port);
    EXPECT_EQ(htonl(0x7f000001), rec.sin_addr.s_addr);
    EXPECT_EQ(nullptr, a.GetAddr(nullptr));
    CSockAddrIPv4 copy(rec);
    EXPECT_EQ(0x7f000001u, copy.GetIp());
    EXPECT_EQ(8554, copy.GetPort());
}

TEST(SockAddrIPv4, TextBufferLimits) {
    CSockAddrIPv4 a(0xc0a8000a, 1);  // 192.168.0.10
    char buf[16];
    // 6 bytes are refused outright, while 7 succeed with six characters and the terminator. A
    // non-null result from this class therefore does not prove that the address is complete.
    EXPECT_EQ(nullptr, a.GetIpStr(buf, 6));
    EXPECT_EQ(nullptr, a.GetIpStr(nullptr, 16));
    ASSERT_NE(nullptr, a.GetIpStr(buf, 7));
    EXPECT_STREQ("192.16", buf);  // cut to size - 1
}

TEST(SockAddrIPv6, TextTable) {
    struct Case {
        const char* text;
        int rc;
        const char* expected;  // with port 554
    } cases[] = {
        {"::1", 0, "[::1]:554"},
        {"fe80::1%1", 0, "[fe80::1%1]:554"},
        {"127.0.0.1", 0, "[::ffff:127.0.0.1]:554"},  // IPv4 text stored mapped
        {"010.1.2.3", 0, "[::ffff:10.1.2.3]:554"},
        {nullptr, -1, "[2001:db8::9]:554"},
    };
    for (const Case& c : cases) {
        CSockAddrIPv6 a;
        // The object gets a known address and port first. SetIp must replace just the address, so
        // 554 appears in each expected text, and the null row must still show 2001:db8::9.
        ASSERT_EQ(0, a.SetIp("2001:db8::9"));
        a.SetPort(554);
        EXPECT_EQ(c.rc, a.SetIp(c.text)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.expected, v6Text(a)) << (c.text ? c.text : "null");
        EXPECT_EQ(554, a.GetPort());
    }
}

TEST(SockAddrIPv6, ValidityAndText) {
    CSockAddrIPv6 a;
    EXPECT_EQ(28, a.GetAddrLen());
    EXPECT_FALSE(a.IsValid());
    a.SetPort(554);
    EXPECT_FALSE(a.IsValid());  // address ::
    ASSERT_EQ(0, a.SetIp("::1"));
    EXPECT_TRUE(a.IsValid());
    a.SetPort(0);
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ("::1", v6Text(a));  // no port: no brackets

    char buf[32];
    // The text is only "::1" at this point, yet 16 bytes are refused: the size given is checked
    // against a minimum, not just against the current text.
    EXPECT_EQ(nullptr, a.GetIpStr(buf, 16));
    EXPECT_EQ(nullptr, a.GetIpStr(nullptr, 32));
    a.SetPort(65535);
    // The address takes 38 characters, the brackets 2 and ":65535" 6, so 46 plus the terminator
    // cannot go into 32 bytes.
    ASSERT_EQ(0, a.SetIp("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"));
    EXPECT_EQ(nullptr, a.GetIpStr(buf, sizeof(buf)));  // does not fit: no cut text

    struct sockaddr_in v4;
    std::memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    CSockAddrIPv6 fromWrongFamily(*reinterpret_cast<struct sockaddr_in6*>(&v4));
    EXPECT_EQ("(null)", v6Text(fromWrongFamily));
    struct sockaddr_in6 rec;
    a.GetAddr(reinterpret_cast<struct sockaddr*>(&rec));
    // The family field alone decides: the rest of the record is still a good IPv6 address, but
    // SetAddr returns -1.
    rec.sin6_family = AF_INET;
    EXPECT_EQ(-1, a.SetAddr(rec));
}

TEST(SockAddrStorage, TextTable) {
    // A return of 0 does not mean a usable address. Port 0 and empty text are both accepted, yet
    // give real type 0, length 16 and reported port 0; a refused text leaves a fresh object at
    // length 0.
    struct Case {
        const char* text;
        uint16_t port;
        int rc;
        int realType;
        int len;
        uint16_t reportedPort;
    } cases[] = {
        {"192.168.0.10", 554, 0, SOCKADDR_TYPE_IPV4, 16, 554},
        {"010.1.2.3", 554, 0, SOCKADDR_TYPE_IPV4, 16, 554},
        {"fe80::1", 554, 0, SOCKADDR_TYPE_IPV6, 28, 554},
        {"::1", 8000, 0, SOCKADDR_TYPE_IPV6, 28, 8000},
        {"192.168.0.10", 0, 0, 0, 16, 0},  // port 0: invalid
        {"", 554, 0, 0, 16, 0},            // empty text: invalid
        {"::ffff:10.0.0.1", 554, 0, SOCKADDR_TYPE_IPV4, 16, 554},
        {"this-name-is-far-too-long-to-keep-in-the-text-field.example", 554, -1, 0, 0, 0},
        {nullptr, 554, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CSockAddrStorage s;
        EXPECT_EQ(c.rc, s.SetAddr(c.text, c.port)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.realType, s.GetRealType()) << (c.text ? c.text : "null");
        EXPECT_EQ(c.len, s.GetAddrLen()) << (c.text ? c.text : "null");
        EXPECT_EQ(c.reportedPort, s.GetPort()) << (c.text ? c.text : "null");
        // IsValid and GetRealType must agree: type 0 goes with invalid, and either family with
        // valid.
        EXPECT_EQ(c.realType != 0, s.IsValid()) << (c.text ? c.text : "null");
    }
}

TEST(SockAddrStorage, MappedLiteralUsesTheIPv4Form) {
    CSockAddrStorage s("::ffff:10.0.0.1", 554);
    EXPECT_EQ(0, s.SetPort(8554));  // a later port reaches the form that socket calls use
    struct sockaddr_storage ss;
    ASSERT_NE(nullptr, s.GetAddr(reinterpret_cast<struct sockaddr*>(&ss)));
    // Reading the buffer as sockaddr_in fits only because the mapped literal is handed out as
    // AF_INET, which the next check confirms. 0x0a000001 is 10.0.0.1.
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&ss);
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_EQ(htons(8554), in->sin_port);
    EXPECT_EQ(htonl(0x0a000001), in->sin_addr.s_addr);
    char buf[48];
    ASSERT_NE(nullptr, s.GetIpStr(buf, sizeof(buf)));
    EXPECT_STREQ("::ffff:10.0.0.1", buf);  // the text stays as given
}

TEST(SockAddrStorage, PortFollowsTheHeldForm) {
    CSockAddrStorage s;
    (void)s.SetPort(1234);  // before any text: kept for the next one
    // SetIp takes no port, so the 1234 set earlier has to carry over into the IPv6 record.
    ASSERT_EQ(0, s.SetIp("::1"));
    EXPECT_EQ(1234, s.GetPort());
    struct sockaddr_in6 rec;
    s.GetAddr(reinterpret_cast<struct sockaddr*>(&rec));
    EXPECT_EQ(AF_INET6, rec.sin6_family);
    EXPECT_EQ(htons(1234), rec.sin6_port);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&rec.sin6_addr));
}

TEST(SockAddrStorage, GetIpStrNeedsRoomForTheTerminator) {
    CSockAddrStorage s("192.168.0.10", 554);
    char buf[13];
    EXPECT_EQ(nullptr, s.GetIpStr(buf, 12));  // exactly the text's length
    ASSERT_NE(nullptr, s.GetIpStr(buf, 13));
    EXPECT_STREQ("192.168.0.10", buf);
    CSockAddrStorage none;
    EXPECT_EQ(nullptr, none.GetIpStr(buf, sizeof(buf)));
}

TEST(SockAddrStorage, FromSystemRecords) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_port = htons(554);
    in.sin_addr.s_addr = htonl(0x7f000001);
    CSockAddrStorage s;
    // This overload picks the form from sa_family and also produces the text, although none was
    // ever given.
    ASSERT_EQ(0, s.SetAddr(reinterpret_cast<struct sockaddr*>(&in)));
    char buf[48];
    EXPECT_STREQ("127.0.0.1", s.GetIpStr(buf, sizeof(buf)));
    EXPECT_EQ(554, s.GetPort());

    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8000);
    inet_pton(AF_INET6, "fe80::2", &in6.sin6_addr);
    // A link-local address is ambiguous without its interface, so the scope must survive the trip
    // through the object.
    in6.sin6_scope_id = 3;
    // The same object is reused on purpose of the check: the IPv6 record must fully replace the
    // IPv4 one, port included.
    ASSERT_EQ(0, s.SetAddr(reinterpret_cast<struct sockaddr*>(&in6)));
    EXPECT_EQ(SOCKADDR_TYPE_IPV6, s.GetRealType());
    struct sockaddr_in6 out;
    s.GetAddr(reinterpret_cast<struct sockaddr*>(&out));
    EXPECT_EQ(3u, out.sin6_scope_id);
    EXPECT_EQ(htons(8000), out.sin6_port);
    EXPECT_EQ(0, std::memcmp(&in6.sin6_addr, &out.sin6_addr, 16));

    struct sockaddr unix_addr;
    std::memset(&unix_addr, 0, sizeof(unix_addr));
    unix_addr.sa_family = AF_UNIX;
    EXPECT_EQ(-1, s.SetAddr(&unix_addr));
    // The cast makes the null a record pointer, so this reaches the sockaddr overload and not the
    // text one.
    EXPECT_EQ(-1, s.SetAddr(static_cast<const struct sockaddr*>(nullptr)));
}

TEST(SockAddr, CloneKeepsClassAndContents) {
    CSockAddrStorage s("::1", 9);
    CSockAddrIPv4 v4(0x7f000001, 7);
    for (const CSockAddr* a : {static_cast<const CSockAddr*>(&s), static_cast<const CSockAddr*>(&v4)}) {
        // Clone is called through the base pointer and the caller owns the result, which
        // unique_ptr deletes.
        std::unique_ptr<CSockAddr> c(a->Clone());
        ASSERT_TRUE(c);
        EXPECT_EQ(a->GetType(), c->GetType());
        EXPECT_EQ(a->GetFamilyType(), c->GetFamilyType());
        struct sockaddr_storage x, y;
        // Both buffers are zeroed because an IPv4 record fills just the front of a
        // sockaddr_storage, and the comparison below covers its full size.
        std::memset(&x, 0, sizeof(x));
        std::memset(&y, 0, sizeof(y));
        a->GetAddr(reinterpret_cast<struct sockaddr*>(&x));
        c->GetAddr(reinterpret_cast<struct sockaddr*>(&y));
        EXPECT_EQ(0, std::memcmp(&x, &y, sizeof(x)));
    }
}

TEST(GetHostByName, LiteralsAndLocalhost) {
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    in.sin_port = htons(77);
    ASSERT_TRUE(CGetHostByName::GetAddressInfo("localhost", AF_INET, reinterpret_cast<struct sockaddr*>(&in),
                                               sizeof(in)));
    EXPECT_EQ(AF_INET, in.sin_family);
    EXPECT_EQ(htonl(0x7f000001), in.sin_addr.s_addr);
    EXPECT_EQ(htons(77), in.sin_port);  // only family and address are written

    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof(in6));
    ASSERT_TRUE(CGetHostByName::GetAddressInfo("::1", AF_INET6, reinterpret_cast<struct sockaddr*>(&in6),
                                               sizeof(in6)));
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));
    // 16 bytes would do for an IPv4 record but not for the 28 of sockaddr_in6, so the size is
    // checked against the family asked for.
    EXPECT_FALSE(CGetHostByName::GetAddressInfo("::1", AF_INET6, reinterpret_cast<struct sockaddr*>(&in6), 16));
    EXPECT_FALSE(CGetHostByName::GetAddressInfo("::1", AF_UNIX, reinterpret_cast<struct sockaddr*>(&in6),
                                                sizeof(in6)));
}

}  // namespace

namespace Korvex {
namespace VarEdovuradi {
namespace {

// With name lookups off only literals read: a name fails at once instead of
// asking the resolver.
TEST(GetHostByName, NameLookupsCanBeTurnedOff) {
    // The switch outlives this test. The checks before it is restored use EXPECT, not ASSERT, so a
    // failing one does not return early and leave lookups off.
    CGetHostByName::SetNameLookups(false);
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof(in));
    EXPECT_FALSE(CGetHostByName::GetAddressInfo("localhost", AF_INET, reinterpret_cast<struct sockaddr*>(&in),
                                                sizeof(in)));
    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof(in6));
    EXPECT_FALSE(CGetHostByName::GetAddressInfo("localhost", AF_INET6, reinterpret_cast<struct sockaddr*>(&in6),
                                                sizeof(in6)));
    CSockAddrStorage storage;
    // The storage class obeys the switch too: the name fails, while literals of both families
    // still work.
    EXPECT_EQ(-1, storage.SetAddr("localhost", 554));
    EXPECT_EQ(0, storage.SetAddr("127.0.0.1", 554));
    EXPECT_EQ(0, storage.SetAddr("::1", 554));
    CGetHostByName::SetNameLookups(true);
    EXPECT_TRUE(CGetHostByName::GetAddressInfo("localhost", AF_INET, reinterpret_cast<struct sockaddr*>(&in),
                                               sizeof(in)));
}

}  // namespace
}  // namespace VarEdovuradi
}  // namespace Korvex
