// The HLS client against Debian's nginx on 127.0.0.1 serving HLS made by
// ffmpeg (plain, AES-128, live windows, a throttled folder), over HTTP and
// HTTPS with a test CA, and against the cloud-store simulator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "hls/hls_client.h"
#include "hls/http_client.h"
#include "hls_log_capture.h"
#include "openapisim/test_pki.h"
#include "servicesim/service_simulators.h"
#include "testsupport/files.h"
#include "testsupport/nginx.h"
#include "testsupport/wait.h"

#if defined(__SANITIZE_THREAD__)
// The packaged HTTP library of the simulator is not built with ThreadSanitizer.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    // ThreadSanitizer reads this text at start-up and drops race reports that involve the named
    // library, while races in the client itself still fail the run.
    return "race:libcpp-httplib.so\n";
}
#endif

namespace fs = std::filesystem;
using namespace QZHLS;

namespace {

// Returns the raw bytes, zeros included, so the same helper serves playlists, keys and media
// segments.
std::string fileText(const fs::path& p)
{
    const auto bytes = testsupport::readFile(p);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const fs::path& p, const std::string& text)
{
    testsupport::writeFile(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// Atomic replacement, so nginx never serves half a playlist.
void publish(const fs::path& p, const std::string& text)
{
    // The temporary file lies beside its target, because a rename replaces a file in one step only
    // within the same file system.
    writeText(p.string() + ".tmp", text);
    fs::rename(p.string() + ".tmp", p);
}

// Takes the lines that aren't tags or blank, in list order. For a list made by ffmpeg here the
// index of a name is also its sequence number, which the live and AES tests use.
std::vector<std::string> segmentNames(const fs::path& playlist)
{
    std::vector<std::string> names;
    std::istringstream in(fileText(playlist));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') names.push_back(line);
    }
    return names;
}

// Joins the files from index `from` on, the byte stream a client should deliver after skipping
// that many slices. An index past the end gives an empty string.
std::string concat(const fs::path& dir, const std::vector<std::string>& names, size_t from = 0)
{
    std::string all;
    for (size_t i = from; i < names.size(); ++i) all += fileText(dir / names[i]);
    return all;
}

std::string hex(const std::string& bytes)
{
    static const char k[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte of 0x80 or more held in a signed char would shift to a
    // negative index. Byte 0x9c becomes k[9] and k[12], so "9c".
    for (unsigned char c : bytes) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// What one client delivered. Any thread.
struct Recorder {
    // Guards the fields below. The callbacks write them while the test thread waits or reads, so a
    // test that looks at them during a transfer has to hold this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::string bytes;
    std::vector<int> messages;
    size_t bytesAtSeek = 0;  // what had arrived when message 3 came

    // The callbacks are static because the client takes plain function pointers; the recorder
    // comes back through the user pointer set in Client.
    static int onData(const char* data, int length, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->bytes.append(data, static_cast<size_t>(length));
        r->cv.notify_all();
        return 0;
    }
    static void onMessage(int code, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->messages.push_back(code);
        // Taken under the same lock as the append, so no data can slip in between recording the
        // message and noting the byte count.
        if (code == HLS_MSG_SEEK_OK) r->bytesAtSeek = r->bytes.size();
        r->cv.notify_all();
    }
    // Waits for a message with this code (or for the failure message).
    bool waitMessage(int code)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Searches the whole history, so a message that came before the wait counts as well.
        // Another code only wakes the thread to look again: if the wanted one doesn't come, the
        // wait runs to its limit and returns false.
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] {
            return std::find(messages.begin(), messages.end(), code) != messages.end();
        });
    }
    // Counts from the start of the test, not from the call. To wait for new data, a caller adds to
    // a size it read earlier, as the pause tests do with held + 1.
    bool waitBytes(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return bytes.size() >= n; });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
    int count(int code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(messages.begin(), messages.end(), code));
    }
    // Hands out a copy, so the comparison of the full message order runs without the lock.
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

// One client for the length of a test.
struct Client {
    CHLSClient* client = hls_client_create();
    Recorder rec;
    HLSParam param;
    std::string url;

    explicit Client(const std::string& playlist, int protocol = 1)
    {
        url = playlist;
        // Points into the url member, so that string must stay unchanged while the client may use
        // the parameters.
        param.url = url.c_str();
        param.protocolType = protocol;
        param.timeout = 60;
        param.user = &rec;
        param.dataCallback = &Recorder::onData;
        param.messageCallback = &Recorder::onMessage;
    }
    ~Client() { finish(); }
    // The parameters are handed over here and not in the constructor, so a test can still change
    // the seek time, time-out or token after making the object. If they are refused, no download
    // begins.
    bool start(int skip = 0) { return hls_client_set_param(client, &param) && hls_client_download(client, skip); }
    void finish()
    {
        // A test may call finish early to look at final counts; the destructor then returns here
        // and doesn't destroy the client twice.
        if (client == nullptr) return;
        hls_client_stop_download(client);
        hls_client_destroy(client);
        client = nullptr;
        // The callbacks hold a pointer to rec, which goes away with this object, so the destructor
        // must not return while work is still running.
        EXPECT_TRUE(testsupport::waitUntil([] { return hls_live_work_count() == 0; }));
    }
};

// Holds what is too costly to make per test: the encoded media, two nginx servers on one folder
// tree and the test CA. These are built once and shared by the tests, which add their own folders
// or playlists below the root while the servers run.
class HlsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir();
        ASSERT_TRUE(dir->make("qz_hls"));
        const fs::path root = dir->path();
        for (const char* sub : {"vod", "aes", "slow", "live", "store"}) fs::create_directories(root / sub);
        // At 25 frames a second, -g 25 puts a key frame at every second, where -hls_time 1 can
        // cut, so 6 seconds give about one segment per second. A list size of 0 keeps all segments
        // in the playlist instead of a sliding window.
        const std::string source = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 6 "
                                   "-c:v libx264 -preset ultrafast -g 25 -c:a aac -f hls -hls_time 1 -hls_list_size 0 ";
        ASSERT_EQ(runShell("ffmpeg -nostdin -v error -y " + source + "-hls_segment_filename '" +
                           (root / "vod/seg%03d.ts").string() + "' '" + (root / "vod/index.m3u8").string() + "'"),
                  0);
        // AES-128: the key file, and a key info naming its address and path.
        key = std::string(16, '\0');
        // Gives 16 different bytes: 11, 48, 85 and so on, wrapping past 255, so i = 7 yields 270,
        // stored as 14. Some have the top bit set, which also tests how keys are turned into hex.
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 37 + 11);
        writeText(root / "aes/key.bin", key);
        // The first line is what ffmpeg writes into the playlist as the key's address, relative so
        // that the client has to resolve it against the playlist's own. The second is the path
        // ffmpeg reads the key from.
        writeText(root / "keyinfo", "key.bin\n" + (root / "aes/key.bin").string() + "\n");
        ASSERT_EQ(runShell("ffmpeg -nostdin -v error -y " + source + "-hls_key_info_file '" + (root / "keyinfo").string() +
                           "' -hls_segment_filename '" + (root / "aes/seg%03d.ts").string() + "' '" +
                           (root / "aes/index.m3u8").string() + "'"),
                  0);
        // One large slice for the throttled transfers.
        ASSERT_EQ(runShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 4 -c:v libx264 "
                           "-preset ultrafast -b:v 4M -f mpegts '" + (root / "slow/big.ts").string() + "'"),
                  0);
        // The end tag makes this a finished list, so the client has just the one slow slice to
        // fetch and doesn't poll for more.
        writeText(root / "slow/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nbig.ts\n#EXT-X-ENDLIST\n");
        fs::copy_file(root / "vod/seg000.ts", root / "store/seg000.ts");
        fs::copy_file(root / "vod/seg001.ts", root / "store/seg001.ts");
        writeText(root / "store/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg000.ts\n"
                                             "#EXTINF:1.0,\nseg001.ts\n#EXT-X-ENDLIST\n");
        fs::create_directories(root / "pcs/download");
        // The token test expects the bytes of this one file for both of its slices, since the
        // names in its playlist don't exist in the tree.
        fs::copy_file(root / "vod/seg000.ts", root / "pcs/download/record-slice");

        http = new testsupport::NginxServer();
        testsupport::NginxServer::Options options;
        options.slowRate = 32768;
        // Fixed answers for the status table, so its codes don't depend on any file.
        options.serverLines = "    location = /status/204 { return 204; }\n"
                              "    location = /status/302 { return 302; }\n"
                              "    location = /status/410 { return 410; }\n";
        ASSERT_TRUE(http->start(root, options));
        pki = new qzsim::TestPki();
        ASSERT_TRUE(pki->create());
        testsupport::NginxServer::Options tls;
        ASSERT_TRUE(pki->issueServer("nginx", {"IP:127.0.0.1"}, &tls.certFile, &tls.keyFile));
        https = new testsupport::NginxServer();
        ASSERT_TRUE(https->start(root, tls));
    }
    static void TearDownTestSuite()
    {
        // The servers go before the folder they serve from. Deleting a null pointer does nothing,
        // so this also works after a set-up that stopped halfway.
        delete https;
        delete http;
        delete pki;
        delete dir;
    }
    // The CA file is a setting of the whole library, not of one client. Without the reset, the
    // test that expects a refusal could inherit the CA from a test before it.
    void SetUp() override { hls_set_ca_file(nullptr); }

    static int runShell(const std::string& command)
    {
        return system(command.c_str()) == 0 ? 0 : 1;
    }
    static fs::path root() { return dir->path(); }

    static testsupport::TempDir* dir;
    static testsupport::NginxServer* http;
    static testsupport::NginxServer* https;
    static qzsim::TestPki* pki;
    static std::string key;
};

testsupport::TempDir* HlsPeer::dir;
testsupport::NginxServer* HlsPeer::http;
testsupport::NginxServer* HlsPeer::https;
qzsim::TestPki* HlsPeer::pki;
std::string HlsPeer::key;

}  // namespace

TEST_F(HlsPeer, VodDeliversExactlyTheSegmentBytesWithOneMessagePerSlice)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    ASSERT_GE(names.size(), 5u);
    Client c(http->base() + "/vod/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_TRUE(c.rec.bytes == concat(root() / "vod", names)) << c.rec.bytes.size();
    // The begin message comes once for the whole run, not per slice. Comparing the full sequence
    // also catches a doubled or misplaced message, which counts alone would miss.
    std::vector<int> expected = {HLS_MSG_SLICE_BEGIN};
    expected.insert(expected.end(), names.size(), HLS_MSG_SLICE_DONE);
    expected.push_back(HLS_MSG_DONE);
    EXPECT_EQ(c.rec.snapshot(), expected);
    EXPECT_EQ(hls_client_get_duration(c.client), 6);
    // Done idles without passes of the machine (a spinning wait makes thousands).
    const long steps = hls_client_step_count(c.client);
    testsupport::pauseFor(1000);
    // Allows two passes for a state change that was still settling when the first count was read.
    EXPECT_LE(hls_client_step_count(c.client) - steps, 2);
}

TEST_F(HlsPeer, TransferStatusTable)
{
    // A 204 counts as a failure although it is in the success range, since it brings no body. For
    // 204 and 302 the error names the code, while 410 and the 404 of a missing file give one fixed
    // text without it.
    const struct {
        const char* path;
        bool ok;
        const char* error;
    } cases[] = {
        {"/vod/index.m3u8", true, ""},
        {"/status/204", false, "response_code [204]"},
        {"/status/302", false, "response_code [302]"},
        {"/status/410", false, "HTTP response code said error"},
        {"/missing", false, "HTTP response code said error"},
    };
    for (const auto& t : cases) {
        CHttpClient client;
        std::string body, error;
        // The last two arguments are the range; 0 and 0 ask for the whole file.
        EXPECT_EQ(client.get(http->base() + t.path, &body, &error, nullptr, nullptr, 0, 0), t.ok) << t.path;
        EXPECT_EQ(error, t.error) << t.path;
    }
    // A range is asked for and answered with 206.
    CHttpClient client;
    std::string body, error;
    // Both ends are inclusive, so 1000 to 3999 is 3000 bytes, the length given to substr below.
    ASSERT_TRUE(client.get(http->base() + "/vod/seg000.ts", &body, &error, nullptr, nullptr, 1000, 3999));
    EXPECT_TRUE(body == fileText(root() / "vod/seg000.ts").substr(1000, 3000));
    EXPECT_EQ(CHttpClient::rangeText(1000, 3999), "1000-3999");
    // An end of 0 means "to the end of the file", so a range that really ends at byte 0 can't be
    // expressed.
    EXPECT_EQ(CHttpClient::rangeText(1000, 0), "1000-");
    EXPECT_EQ(CHttpClient::rangeText(0, 0), "0-");
}

TEST_F(HlsPeer, HttpsVerifiesAgainstTheGivenCaAndRefusesWithoutIt)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    {
        // The test CA is in no system store: verification fails, message 0.
        Client c(https->base() + "/vod/index.m3u8");
        // The start succeeds even though the connection will be refused: the failure happens
        // during the transfer and arrives as a message.
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_FAILED));
        EXPECT_TRUE(c.rec.bytes.empty());
    }
    // Set before the second client starts, so its transfers check the server against the test CA.
    hls_set_ca_file(pki->caFile().c_str());
    Client c(https->base() + "/vod/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_TRUE(c.rec.bytes == concat(root() / "vod", names));
}

TEST_F(HlsPeer, Aes128SlicesArriveDecrypted)
{
    const auto names = segmentNames(root() / "aes/index.m3u8");
    ASSERT_NE(fileText(root() / "aes/index.m3u8").find("#EXT-X-KEY:METHOD=AES-128"), std::string::npos);
    // The reference: openssl decrypting each segment with the list's IV, or
    // else the segment's sequence number.
    std::smatch ivTag;
    const std::string listText = fileText(root() / "aes/index.m3u8");
    const bool listIv = std::regex_search(listText, ivTag, std::regex("IV=0x([0-9a-fA-F]{32})"));
    std::string plain;
    for (size_t i = 0; i < names.size(); ++i) {
        char iv[33];
        // Without an IV in the list, the IV is the sequence number as a 16-byte big-endian value,
        // written as 32 hex digits. Segment 3 gets 31 zeros and a 3. The list starts at sequence
        // 0, so the index serves as the number.
        snprintf(iv, sizeof iv, "%032zx", i);
        if (listIv) snprintf(iv, sizeof iv, "%s", ivTag[1].str().c_str());
        const fs::path out = root() / ("plain" + std::to_string(i));
        // openssl also strips the padding at the end of the segment, so the later comparison shows
        // that the client removes it too.
        ASSERT_EQ(runShell("openssl aes-128-cbc -d -K " + hex(key) + " -iv " + iv + " -in '" +
                           (root() / "aes" / names[i]).string() + "' -out '" + out.string() + "'"),
                  0);
        plain += fileText(out);
    }
    Client c(http->base() + "/aes/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), static_cast<int>(names.size()));
    EXPECT_TRUE(c.rec.bytes == plain) << c.rec.bytes.size() << " vs " << plain.size();
    EXPECT_EQ(static_cast<unsigned char>(c.rec.bytes[0]), 0x47);  // a transport stream
    // ffprobe reading the encrypted list from nginx counts the packets we delivered in clear.
    writeText(root() / "delivered.ts", c.rec.bytes);
    const std::string probe = "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 ";
    const std::string ours = testsupport::capture(probe + "'" + (root() / "delivered.ts").string() + "'");
    // ffprobe by default opens only known media extensions in a playlist, and the key file's .bin
    // isn't one of them.
    const std::string theirs = testsupport::capture(probe + "-allowed_extensions ALL '" + http->base() +
                                                    "/aes/index.m3u8'");
    // If the probe failed on both sides, two empty texts would compare equal, so an empty result
    // must fail first.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
}

TEST_F(HlsPeer, Aes128WithoutIvUsesTheMediaSequenceNumber)
{
    fs::create_directories(root() / "seqiv");
    writeText(root() / "seqiv/key.bin", key);
    // The same segment is encrypted under two IVs. The list starts at 5, so a client that used the
    // position in the list (0 and 1) would fail. In CBC mode a wrong IV spoils only the first 16
    // bytes, which the full comparison still catches.
    for (int seq : {5, 6}) {
        char iv[33];
        snprintf(iv, sizeof iv, "%032x", seq);
        ASSERT_EQ(runShell("openssl aes-128-cbc -e -K " + hex(key) + " -iv " + iv + " -in '" +
                           (root() / "vod/seg000.ts").string() + "' -out '" +
                           (root() / ("seqiv/s" + std::to_string(seq) + ".ts")).string() + "'"),
                  0);
    }
    writeText(root() / "seqiv/index.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
                                           "#EXTINF:1,\ns5.ts\n#EXTINF:1,\ns6.ts\n#EXT-X-ENDLIST\n");
    Client c(http->base() + "/seqiv/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_TRUE(c.rec.bytes == fileText(root() / "vod/seg000.ts") + fileText(root() / "vod/seg000.ts"));
}

TEST_F(HlsPeer, WrongKeySizeFailsTheSlice)
{
    fs::create_directories(root() / "badkey");
    // Five bytes instead of 16. The key file itself arrives without an error, so the failure has
    // to come from the length check.
    writeText(root() / "badkey/key.bin", "short");
    fs::copy_file(root() / "aes/seg000.ts", root() / "badkey/seg000.ts", fs::copy_options::overwrite_existing);
    writeText(root() / "badkey/index.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:1,\nseg000.ts\n"
                                            "#EXT-X-ENDLIST\n");
    Client c(http->base() + "/badkey/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_FAILED));
    // No byte may arrive, not even the segment still encrypted.
    EXPECT_TRUE(c.rec.bytes.empty());
}

TEST_F(HlsPeer, LiveSlidingWindowDeliversEverySliceOnce)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    ASSERT_GE(names.size(), 6u);
    const fs::path live = root() / "live";
    for (const auto& n : names) fs::copy_file(root() / "vod" / n, live / n, fs::copy_options::overwrite_existing);
    // `first` is both the index of the first name and the media sequence number, so the number
    // always matches the slice it stands for. The loop also stops at the last name, if the count
    // reaches past it.
    auto window = [&](size_t first, size_t count, bool end) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (size_t i = first; i < first + count && i < names.size(); ++i) text += "#EXTINF:1.0,\n" + names[i] + "\n";
        return text + (end ? "#EXT-X-ENDLIST\n" : "");
    };
    // The segments were copied before the list is published, so the client can't see a name whose
    // file is still absent.
    publish(live / "index.m3u8", window(0, 3, false));
    Client c(http->base() + "/live/index.m3u8");
    ASSERT_TRUE(c.start());
    // Windows that overlap what was fetched, then one that starts right after it.
    ASSERT_TRUE(c.rec.waitBytes(concat(live, {names.begin(), names.begin() + 3}).size()));
    publish(live / "index.m3u8", window(1, 3, false));
    ASSERT_TRUE(c.rec.waitBytes(concat(live, {names.begin(), names.begin() + 4}).size()));
    // This window no longer lists slices 0 to 3. The wait before it makes sure their bytes have
    // arrived; otherwise the client could lose a slice that had scrolled out.
    publish(live / "index.m3u8", window(4, 2, false));
    ASSERT_TRUE(c.rec.waitBytes(concat(live, {names.begin(), names.begin() + 6}).size()));
    // Overlaps the last window by slice 5 and carries the end tag. With exactly six segments it
    // holds nothing new, and the tag alone leads to the done message.
    publish(live / "index.m3u8", window(5, names.size() - 5, true));
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_TRUE(c.rec.bytes == concat(live, names)) << c.rec.bytes.size();
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), static_cast<int>(names.size()));
    EXPECT_EQ(c.rec.count(HLS_MSG_FAILED), 0);
}

TEST_F(HlsPeer, UnchangedLiveSequenceEndsInTheFailureMessage)
{
    // Declared before the client, so it is destroyed after it and still catches the lines written
    // while the client stops.
    HlsLogCapture capture;
    fs::create_directories(root() / "stuck");
    fs::copy_file(root() / "vod/seg000.ts", root() / "stuck/seg000.ts", fs::copy_options::overwrite_existing);
    // Without an end tag the client takes this for a live list and fetches it again after the
    // slice. The sequence stays at 4, so the parser refuses every refresh.
    writeText(root() / "stuck/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:4\n"
                                           "#EXTINF:1.0,\nseg000.ts\n");
    Client c(http->base() + "/stuck/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_FAILED));
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), 1);
    // A refused refresh is tolerated 100 times, with one log line each time; only then comes the
    // single error that ends the download.
    EXPECT_EQ(HlsLogCapture::count("m3u8 file have not refreshed,ignore"), 100);
    EXPECT_EQ(HlsLogCapture::count("m3u8 file have not refreshed, after 10s , error"), 1);
}

TEST_F(HlsPeer, SeekStartsAtTheIFrameRangeThenThePFrame)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    fs::create_directories(root() / "seek");
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (size_t i = 0; i < names.size(); ++i) {
        fs::copy_file(root() / "vod" / names[i], root() / "seek" / names[i], fs::copy_options::overwrite_existing);
        list += "#EXTINF:1.0,\n";
        // Slice 2 covers seconds 2 to 3, so both points lie inside it. The offsets and lengths are
        // multiples of 188, the size of a transport stream packet.
        if (i == 2) list += "#EXT-X-IF:2.0 188 3760\n#EXT-X-PF:2.4 9400 1880\n";
        list += names[i] + "\n";
    }
    writeText(root() / "seek/index.m3u8", list + "#EXT-X-ENDLIST\n");
    Client c(http->base() + "/seek/index.m3u8");
    c.param.seekTime = 2.5f;
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    const std::string seg2 = fileText(root() / "seek" / names[2]);
    const std::string expected = seg2.substr(188, 3760) + seg2.substr(9400) + concat(root() / "seek", names, 3);
    EXPECT_TRUE(c.rec.bytes == expected) << c.rec.bytes.size() << " vs " << expected.size();
    EXPECT_EQ(c.rec.count(HLS_MSG_SEEK_OK), 1);
    // The data begins with the I frame fetched ahead of the P frame.
    EXPECT_DOUBLE_EQ(2.0, hls_client_seek_origin(c.client));
    // Message 9 only for the slices fetched whole after the seek slice.
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), static_cast<int>(names.size()) - 3);
}

TEST_F(HlsPeer, SeekToAnIFrameWithoutLengthRunsToTheSliceEnd)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    fs::create_directories(root() / "seek2");
    std::string list = "#EXTM3U\n";
    for (size_t i = 0; i < 3; ++i) {
        fs::copy_file(root() / "vod" / names[i], root() / "seek2" / names[i], fs::copy_options::overwrite_existing);
        list += "#EXTINF:1.0,\n";
        if (i == 1) list += "#EXT-X-IF:1.2 376\n#EXT-X-PF:1.6 1128\n";
        list += names[i] + "\n";
    }
    writeText(root() / "seek2/index.m3u8", list + "#EXT-X-ENDLIST\n");
    Client c(http->base() + "/seek2/index.m3u8");
    c.param.seekTime = 1.7f;
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    const std::string seg1 = fileText(root() / "seek2" / names[1]);
    EXPECT_TRUE(c.rec.bytes == seg1.substr(376) + seg1.substr(1128) + fileText(root() / "seek2" / names[2]));
    // An exact match with 1.2 as a double: the time must not have passed through a float, which
    // would change it in the eighth digit.
    EXPECT_DOUBLE_EQ(1.2, hls_client_seek_origin(c.client));
}

TEST_F(HlsPeer, SkipCountTable)
{
    const auto names = segmentNames(root() / "vod/index.m3u8");
    // Skipping 2 starts at the third segment. Skipping one more than the list holds can't be met,
    // which ends in the seek failure message instead of the general one.
    const struct {
        int skip;
        int message;  // what ends it
    } cases[] = {{2, HLS_MSG_DONE}, {static_cast<int>(names.size()) + 1, HLS_MSG_SEEK_FAILED}};
    for (const auto& t : cases) {
        Client c(http->base() + "/vod/index.m3u8");
        ASSERT_TRUE(c.start(t.skip));
        ASSERT_TRUE(c.rec.waitMessage(t.message)) << t.skip;
        if (t.message == HLS_MSG_DONE) {
            EXPECT_TRUE(c.rec.bytes == concat(root() / "vod", names, 2));
            EXPECT_EQ(c.rec.count(HLS_MSG_SEEK_OK), 1);
            // Skipped by slices, not positioned by time.
            EXPECT_LT(hls_client_seek_origin(c.client), 0);
        } else {
            EXPECT_TRUE(c.rec.bytes.empty());
        }
    }
}

TEST_F(HlsPeer, MissingPlaylistOrSliceGivesTheFailureMessage)
{
    fs::create_directories(root() / "gap");
    fs::copy_file(root() / "vod/seg000.ts", root() / "gap/seg000.ts", fs::copy_options::overwrite_existing);
    // The gap lies in the middle, so the test can tell a download that ends there from one that
    // jumps over the missing slice and delivers the third.
    writeText(root() / "gap/index.m3u8", "#EXTM3U\n#EXTINF:1,\nseg000.ts\n#EXTINF:1,\nmissing.ts\n#EXTINF:1,\nseg000.ts\n"
                                         "#EXT-X-ENDLIST\n");
    {
        HlsLogCapture capture;
        Client c(http->base() + "/nothing/index.m3u8");
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_FAILED));
        EXPECT_EQ(HlsLogCapture::count("HTTP response code said error"), 2);  // transfer and task logs
    }
    Client c(http->base() + "/gap/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_FAILED));
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), 1);
    EXPECT_TRUE(c.rec.bytes == fileText(root() / "gap/seg000.ts"));
    EXPECT_EQ(c.rec.count(HLS_MSG_DONE), 0);
}

TEST_F(HlsPeer, StopDuringAThrottledTransferReturnsWithoutFailureMessage)
{
    const size_t size = fs::file_size(root() / "slow/big.ts");
    Client c(http->base() + "/slow/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitBytes(1));
    // At 32 KiB/s the slice would take minutes; stop ends it at once.
    ASSERT_TRUE(hls_client_stop_download(c.client));
    // A size below the full slice proves that the stop cut the transfer off and didn't wait for it
    // to complete.
    EXPECT_LT(c.rec.size(), size);
    // Counting comes after finish, when no work is left that could still add a message.
    c.finish();
    EXPECT_EQ(c.rec.count(HLS_MSG_FAILED), 0);
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), 0);
}

TEST_F(HlsPeer, PauseHoldsTheTransferAndResumeContinuesIt)
{
    Client c(http->base() + "/slow/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitBytes(1));
    ASSERT_TRUE(hls_client_pause(c.client));
    // Bytes already on their way may still land; after that nothing moves,
    // and the paused machine makes no passes.
    testsupport::pauseFor(1500);
    // Read only after the settling time above, so that bytes in flight at the pause aren't taken
    // for a transfer that goes on.
    const size_t held = c.rec.size();
    const long steps = hls_client_step_count(c.client);
    testsupport::pauseFor(2000);
    EXPECT_EQ(c.rec.size(), held);
    EXPECT_LE(hls_client_step_count(c.client) - steps, 2);
    ASSERT_TRUE(hls_client_resume(c.client));
    // One byte beyond the held size is enough to show that the transfer moves again; waiting for
    // the whole slice would take far too long.
    ASSERT_TRUE(c.rec.waitBytes(held + 1));
    EXPECT_EQ(c.rec.count(HLS_MSG_FAILED), 0);
}

// The player pauses the fetch while its buffer is full, often for longer
// than the time-out: a paused transfer is not a stalled one, and it goes on
// after the resume.
TEST_F(HlsPeer, APauseLongerThanTheTimeOutDoesNotFailTheTransfer)
{
    Client c(http->base() + "/slow/index.m3u8");
    // One second, well below the pause of 2.5 seconds, so a time-out that went on counting during
    // the pause would end the transfer.
    c.param.timeout = 1;
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitBytes(1));
    ASSERT_TRUE(hls_client_pause(c.client));
    // Twice the time-out with nothing moving.
    testsupport::pauseFor(2500);
    const size_t held = c.rec.size();
    ASSERT_TRUE(hls_client_resume(c.client));
    // 65536 bytes at 32768 a second take about two seconds, again longer than the time-out. The
    // transfer must therefore live on while data keeps coming, not merely survive the moment of
    // the resume.
    ASSERT_TRUE(c.rec.waitBytes(held + 65536)) << c.rec.size() - held;
    EXPECT_EQ(c.rec.count(HLS_MSG_FAILED), 0);
}

TEST_F(HlsPeer, TokenOfTheServiceFormNeverReachesTheLog)
{
    HlsLogCapture capture;
    writeText(root() / "token.m3u8", "#EXTM3U\n#EXTINF:1,\nrec/a.ts\n#EXTINF:1,\nrec/b.ts\n#EXT-X-ENDLIST\n");
    Client c(http->base() + "/token.m3u8", 5);
    c.param.token = "SECRET-TOKEN-42";
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    EXPECT_TRUE(c.rec.bytes == fileText(root() / "vod/seg000.ts") + fileText(root() / "vod/seg000.ts"));
    // Shows that the capture did see the lines about slices; without it, an empty log would pass
    // the search for the token.
    EXPECT_GT(HlsLogCapture::count("play slice"), 0);
    EXPECT_EQ(HlsLogCapture::all().find("SECRET-TOKEN-42"), std::string::npos);
}

namespace {

// One row of the store test: how the simulator answers the index request, the message that must
// end the download, and a text the log must contain for that outcome.
struct StoreCase {
    qzsim::CloudStoreSimulator::IndexAnswer answer;
    int message;
    const char* log;
};

}  // namespace

TEST_F(HlsPeer, CloudStoreIndexAndSlicesWithWsse)
{
    const StoreCase cases[] = {
        {qzsim::CloudStoreSimulator::IndexAnswer::Ok, HLS_MSG_DONE, "download m3u8 file"},
        {qzsim::CloudStoreSimulator::IndexAnswer::NotJson, HLS_MSG_FAILED, "translate error"},
        {qzsim::CloudStoreSimulator::IndexAnswer::EmptyToken, HLS_MSG_FAILED, "is wrong"},
    };
    for (const auto& t : cases) {
        HlsLogCapture capture;
        qzsim::CloudStoreSimulator::Options o;
        o.user = "store-user";
        o.password = "store-pass-99";
        o.bucket = "bkt";
        o.host = "obj.example";
        o.folder = (root() / "store").string();
        o.answer = t.answer;
        qzsim::CloudStoreSimulator store(o);
        std::string cert, keyFile;
        ASSERT_TRUE(pki->issueServer("store", {"IP:127.0.0.1"}, &cert, &keyFile));
        ASSERT_TRUE(store.start(cert, keyFile));
        // Needed in every row before the client starts, because the simulator answers over HTTPS
        // with a certificate from the test CA.
        hls_set_ca_file(pki->caFile().c_str());
        // Has to agree with the simulator's options above, or the requests would be refused. It is
        // declared before the client, which keeps only a pointer to its text.
        const std::string ext = "{\"username\":\"store-user\",\"password\":\"store-pass-99\",\"host\":\"obj.example\","
                                "\"bucket\":\"bkt\",\"path\":\"index.m3u8\",\"url\":\"" + store.base() + "\"}";
        Client c("", 4);
        // This form has no playlist address of its own: the client asks the store's index for it,
        // using the fields of the JSON text.
        c.param.url = nullptr;
        c.param.extInfo = ext.c_str();
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(c.rec.waitMessage(t.message));
        // Stops all work first, so the log and the request list are complete and no longer change
        // while they are read.
        c.finish();
        EXPECT_GT(HlsLogCapture::count(t.log), 0) << t.log;
        EXPECT_EQ(store.wsseFailures(), 0);
        // A nonce may be used for one request only, so each signed request needs a fresh header.
        EXPECT_EQ(store.replayedNonces(), 0);
        if (t.message == HLS_MSG_DONE) {
            EXPECT_TRUE(c.rec.bytes == fileText(root() / "store/seg000.ts") + fileText(root() / "store/seg001.ts"));
            EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_DONE), 2);
            const auto requests = store.requests();
            ASSERT_EQ(requests.size(), 4u);  // index, playlist, two slices
            // The playlist is fetched with the header list emptied to "Accept: */*".
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_EQ(requests[1].headers.count("x-wsse"), 0u);
            EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
            EXPECT_EQ(requests[1].headers.at("accept"), "*/*");
            EXPECT_EQ(requests[2].headers.count("authorization"), 0u);  // slices: the X-WSSE line only
        }
        // Neither the password, nor the store's token, nor any WSSE value is logged.
        const std::string log = HlsLogCapture::all();
        EXPECT_EQ(log.find("store-pass-99"), std::string::npos);
        EXPECT_EQ(log.find("store-token-7"), std::string::npos);
        for (const auto& r : store.requests()) {
            const auto w = r.headers.find("x-wsse");
            if (w == r.headers.end()) continue;
            std::smatch m;
            // Group 1 is the digest and group 2 the nonce. Both are looked up in the log for the
            // requests that carry the header; the playlist request has none and is passed over
            // above.
            ASSERT_TRUE(std::regex_search(w->second, m, std::regex("PasswordDigest=\"([^\"]+)\", Nonce=\"([^\"]+)\"")));
            EXPECT_EQ(log.find(m[1].str()), std::string::npos);
            EXPECT_EQ(log.find(m[2].str()), std::string::npos);
        }
    }
}

TEST_F(HlsPeer, CloudStoreSeekDeliversTheAskedPartOfTheSlice)
{
    writeText(root() / "store/seek.m3u8", "#EXTM3U\n#EXTINF:1.0,\n#EXT-X-IF:0.2 376 752\n#EXT-X-PF:0.5 1316\n"
                                          "seg000.ts\n#EXTINF:1.0,\nseg001.ts\n#EXT-X-ENDLIST\n");
    qzsim::CloudStoreSimulator::Options o;
    o.user = "u";
    o.password = "p";
    o.bucket = "b";
    o.host = "h";
    o.folder = (root() / "store").string();
    qzsim::CloudStoreSimulator store(o);
    // Started without a certificate, so this test runs over plain HTTP and needs no CA file.
    ASSERT_TRUE(store.start());
    const std::string ext = "{\"username\":\"u\",\"password\":\"p\",\"host\":\"h\",\"bucket\":\"b\","
                            "\"path\":\"seek.m3u8\",\"url\":\"" + store.base() + "\"}";
    Client c("", 4);
    c.param.url = nullptr;
    c.param.extInfo = ext.c_str();
    c.param.seekTime = 0.6f;
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_DONE));
    const std::string seg0 = fileText(root() / "store/seg000.ts");
    EXPECT_TRUE(c.rec.bytes == seg0.substr(376, 752) + seg0.substr(1316) + fileText(root() / "store/seg001.ts"))
        << c.rec.bytes.size();
    EXPECT_EQ(store.wsseFailures(), 0);
}

TEST_F(HlsPeer, SeekDuringAThrottledTransferRestartsAtTheSeekSlice)
{
    const std::string big = fileText(root() / "slow/big.ts");
    Client c(http->base() + "/slow/index.m3u8");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.rec.waitBytes(1));
    // A negative origin means that no seek has set one yet; a null client gives the same answer.
    EXPECT_LT(hls_client_seek_origin(c.client), 0);
    EXPECT_LT(hls_client_seek_origin(nullptr), 0);
    // The slice is 4 seconds long, so second 1 falls into the one being fetched. The running
    // transfer has to be dropped and the same slice begun again.
    ASSERT_TRUE(hls_client_seek(c.client, 1.0f));
    ASSERT_TRUE(c.rec.waitMessage(HLS_MSG_SEEK_OK));
    // Set before the answer: the slice's start, where its data begins again.
    EXPECT_DOUBLE_EQ(0.0, hls_client_seek_origin(c.client));
    size_t before;
    {
        // The download is still running, so even this single value is read under the lock.
        std::lock_guard<std::mutex> lock(c.rec.mutex);
        before = c.rec.bytesAtSeek;
    }
    // The slice has no key points: it starts again from its first byte.
    ASSERT_TRUE(c.rec.waitBytes(before + 2000));
    {
        // Held during both comparisons, because an append from the running transfer could move the
        // string's storage.
        std::lock_guard<std::mutex> lock(c.rec.mutex);
        EXPECT_TRUE(c.rec.bytes.compare(before, 2000, big, 0, 2000) == 0);
        // What came before the seek must be an unbroken start of the same file, so the dropped
        // transfer left no stray bytes ahead of the restart.
        EXPECT_TRUE(c.rec.bytes.compare(0, before, big, 0, before) == 0);
    }
    EXPECT_EQ(c.rec.count(HLS_MSG_FAILED), 0);
    // One begin message for the start and one for the restart after the seek.
    EXPECT_EQ(c.rec.count(HLS_MSG_SLICE_BEGIN), 2);
}
