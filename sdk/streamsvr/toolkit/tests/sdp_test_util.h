/*
 * Helpers shared by SDP tests: they load text, split it into lines, compare two parsed
 * descriptions field by field and run a description through parser and writer. roundTrip builds on
 * the model comparison, and expectedLines on the splitting; a test can hold the text from the
 * first against the lines from the second. Both allow for the one thing the writer adds, a default
 * session connection. Mismatches are reported as gtest failures inside the helpers, so these must
 * be called from a running test.
 */
#ifndef STREAMSVR_SDP_TEST_UTIL_H
#define STREAMSVR_SDP_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/sdpparser.h"

namespace sdptest {

// Binary mode keeps CRLF line ends as they are. A file that cannot be opened gives an empty string
// and no error, so callers should check the text.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// QZ_SOURCE_DIR has to be defined by the build as a string literal holding the source root.
inline std::string fixture(const std::string& name)
{
    return readText(std::string(QZ_SOURCE_DIR) + "/sdk/streamsvr/toolkit/tests/sdp/" + name);
}

// Accepts LF and CRLF. "v=0\r\ns=x" gives "v=0" and "s=x"; a line end at the very end adds no
// empty entry, but blank lines in between are kept as empty strings.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        // After a last line without a line end this passes the text's size, which ends the loop.
        start = end + 1;
    }
    return lines;
}

inline void expectSameConnections(const std::vector<Korvex::StreamSvr::SdpConnection>& a,
                                  const std::vector<Korvex::StreamSvr::SdpConnection>& b)
{
    // The size check must come first, since the loop indexes both vectors by a's size. A failed
    // ASSERT leaves only this helper; the caller goes on with its other comparisons.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_STREQ(a[i].netType, b[i].netType);
        EXPECT_STREQ(a[i].addrType, b[i].addrType);
        EXPECT_STREQ(a[i].address, b[i].address);
        EXPECT_EQ(a[i].count, b[i].count);
        EXPECT_EQ(a[i].ttl, b[i].ttl);
    }
}

inline void expectSameAttributes(const std::vector<Korvex::StreamSvr::SdpAttribute>& a,
                                 const std::vector<Korvex::StreamSvr::SdpAttribute>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_STREQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].value, b[i].value);
    }
}

inline void expectSameBandwidths(const std::vector<Korvex::StreamSvr::SdpBandwidth>& a,
                                 const std::vector<Korvex::StreamSvr::SdpBandwidth>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_STREQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].value, b[i].value);
    }
}

// Field by field equality of two models.
// With writtenDefault, b is a's written text parsed again: where a has no
// session connection, b holds the default one the writer puts in.
inline void expectSameModel(const Korvex::StreamSvr::SdpSession& a,
                            const Korvex::StreamSvr::SdpSession& b, bool writtenDefault = false)
{
    EXPECT_EQ(a.version, b.version);
    EXPECT_STREQ(a.originUser, b.originUser);
    EXPECT_EQ(a.originSessionId, b.originSessionId);
    EXPECT_EQ(a.originSessionVersion, b.originSessionVersion);
    EXPECT_STREQ(a.originNetType, b.originNetType);
    EXPECT_STREQ(a.originAddrType, b.originAddrType);
    EXPECT_STREQ(a.originAddress, b.originAddress);
    EXPECT_STREQ(a.sessionName, b.sessionName);
    EXPECT_EQ(a.information, b.information);
    EXPECT_EQ(a.uri, b.uri);
    EXPECT_EQ(a.emails, b.emails);
    EXPECT_EQ(a.phones, b.phones);
    // Applies only when a has no session connection. If it has one, the writer adds nothing and
    // the strict comparison holds.
    if (writtenDefault && a.connections.empty()) {
        ASSERT_EQ(b.connections.size(), 1u);
        EXPECT_STREQ(b.connections[0].netType, "IN");
        EXPECT_STREQ(b.connections[0].addrType, "IP4");
        EXPECT_STREQ(b.connections[0].address, "0.0.0.0");
        EXPECT_EQ(b.connections[0].count, 0);
    } else {
        expectSameConnections(a.connections, b.connections);
    }
    expectSameBandwidths(a.bandwidths, b.bandwidths);
    // A different count ends the whole comparison here, so zones, key, attributes and media are
    // then not reported.
    ASSERT_EQ(a.times.size(), b.times.size());
    for (size_t i = 0; i < a.times.size(); ++i) {
        EXPECT_EQ(a.times[i].start, b.times[i].start);
        EXPECT_EQ(a.times[i].stop, b.times[i].stop);
    }
    ASSERT_EQ(a.zones.size(), b.zones.size());
    for (size_t i = 0; i < a.zones.size(); ++i) {
        EXPECT_EQ(a.zones[i].adjustment, b.zones[i].adjustment);
        EXPECT_STREQ(a.zones[i].offset, b.zones[i].offset);
    }
    EXPECT_STREQ(a.key.method, b.key.method);
    EXPECT_EQ(a.key.value, b.key.value);
    expectSameAttributes(a.attributes, b.attributes);
    ASSERT_EQ(a.media.size(), b.media.size());
    for (size_t i = 0; i < a.media.size(); ++i) {
        // Media are paired by position, so the same media in another order count as a difference.
        const Korvex::StreamSvr::SdpMedia& x = a.media[i];
        const Korvex::StreamSvr::SdpMedia& y = b.media[i];
        EXPECT_EQ(x.trackId, y.trackId);
        EXPECT_EQ(x.control, y.control);
        EXPECT_STREQ(x.mediaType, y.mediaType);
        EXPECT_EQ(x.port, y.port);
        EXPECT_EQ(x.portCount, y.portCount);
        EXPECT_STREQ(x.protocol, y.protocol);
        EXPECT_EQ(x.payloadType, y.payloadType);
        EXPECT_EQ(x.formats, y.formats);
        EXPECT_EQ(x.information, y.information);
        // Strict even with writtenDefault, because the default is allowed for at session level
        // alone.
        expectSameConnections(x.connections, y.connections);
        expectSameBandwidths(x.bandwidths, y.bandwidths);
        EXPECT_STREQ(x.key.method, y.key.method);
        EXPECT_EQ(x.key.value, y.key.value);
        expectSameAttributes(x.attributes, y.attributes);
    }
}

// parse -> write -> parse gives the same model (but for the written default
// connection) and the same text, and a further cycle changes nothing;
// returns the written text.
inline std::string roundTrip(const std::string& input)
{
    // EXPECT is used throughout, as gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    Korvex::StreamSvr::CSdpParser first;
    EXPECT_EQ(first.attach(input.c_str()), 0);
    const std::string written = first.getSdpText();
    Korvex::StreamSvr::CSdpParser second;
    EXPECT_EQ(second.attach(written.c_str()), 0);
    // The flag is needed only here: the input may lack a session connection that the written text
    // has.
    expectSameModel(first.session(), second.session(), true);
    EXPECT_EQ(std::string(second.getSdpText()), written);
    Korvex::StreamSvr::CSdpParser third;
    EXPECT_EQ(third.attach(written.c_str()), 0);
    // Both models come from the same written text, default connection included, so no allowance is
    // made.
    expectSameModel(second.session(), third.session());
    return written;
}

// What the writer makes of a well-formed description whose lines are in the
// table's order: the same lines, plus the default session connection when
// the session has none.
inline std::vector<std::string> expectedLines(const std::string& input)
{
    std::vector<std::string> lines = splitLines(input);
    bool sessionConnection = false;
    // The line count stands for "no t= line seen yet", which also lets the loop keep the first of
    // several.
    size_t timeLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // From the first m= line on, c= lines belong to a medium and say nothing about the
        // session.
        if (lines[i].compare(0, 2, "m=") == 0) {
            break;
        }
        if (lines[i].compare(0, 2, "c=") == 0) {
            sessionConnection = true;
        }
        if (lines[i].compare(0, 2, "t=") == 0 && timeLine == lines.size()) {
            timeLine = i;
        }
    }
    if (!sessionConnection) {
        // Goes directly before the first t= line: for v=, o=, s=, t=, m= the index is 3, which
        // gives v=, o=, s=, c=, t=, m=.
        lines.insert(lines.begin() + static_cast<long>(timeLine), "c=IN IP4 0.0.0.0");
    }
    return lines;
}

}  // namespace sdptest

#endif
