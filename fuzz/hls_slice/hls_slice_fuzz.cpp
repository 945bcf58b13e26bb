// The slice task of an HLS client on transfers scripted by the input: a
// playlist (with keys, key-frame tags and seeks), the key the server gives
// and the slice bodies, served in pieces of a chosen size. The ranges the
// client asks for must be well formed, and what it delivers must fit what
// was served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hls/hls_client.h"
#include "hls/hls_log.h"
#include "hls/hls_work.h"
#include "hls/http_client.h"

using namespace QZHLS;

namespace {

void quiet(unsigned int, const char*) {}

class ScriptedTransfer : public IHLSTransfer {
public:
    std::string key;
    bool keyServed = false;
    std::vector<std::string> bodies;
    size_t piece = 1;
    size_t next = 0;
    size_t served = 0;  // body bytes handed to the client

    void setTimeout(int) override {}
    bool get(const std::string&, std::string* body, std::string* error, void* data, HLSProgressHook progress, int begin,
             int end) override
    {
        checkRange(begin, end);
        if (progress != nullptr && progress(data, 0, 0, 0, 0) != 0) return false;
        if (!keyServed) {
            *error = "HTTP response code said error";
            return false;
        }
        *body += key;
        return true;
    }
    bool getData(const std::string&, std::string* error, void* data, HLSProgressHook progress, HLSWriteHook write,
                 int begin, int end) override
    {
        return serve(error, data, progress, write, begin, end);
    }
    bool post(const std::string&, const std::string&, std::string* answer, std::string* error, void*, HLSProgressHook,
              int begin, int end) override
    {
        checkRange(begin, end);
        *error = "no index here";
        (void)answer;
        return false;
    }
    bool postData(const std::string&, const std::string&, std::string* error, void* data, HLSProgressHook progress,
                  HLSWriteHook write, int begin, int end) override
    {
        return serve(error, data, progress, write, begin, end);
    }
    void setHeaders(const std::vector<std::string>& lines) override
    {
        for (const auto& l : lines) {
            if (l.find_first_of("\r\n") != std::string::npos) abort();
        }
    }
    void pause() override {}
    void resume() override {}

private:
    static void checkRange(int begin, int end)
    {
        // A range line "begin-" or "begin-end": never negative, never backwards.
        if (begin < 0 || end < 0 || (end > 0 && end < begin)) abort();
    }
    bool serve(std::string* error, void* data, HLSProgressHook progress, HLSWriteHook write, int begin, int end)
    {
        checkRange(begin, end);
        if (bodies.empty()) {
            *error = "HTTP response code said error";
            return false;
        }
        const std::string& whole = bodies[next++ % bodies.size()];
        // As a server answers a range: what of it lies inside the body.
        const size_t from = std::min(whole.size(), static_cast<size_t>(begin));
        const size_t to = end > 0 ? std::min(whole.size(), static_cast<size_t>(end) + 1) : whole.size();
        std::string body = to > from ? whole.substr(from, to - from) : std::string();
        for (size_t at = 0; at < body.size(); at += piece) {
            if (progress != nullptr && progress(data, 0, 0, 0, 0) != 0) return false;
            const size_t n = std::min(piece, body.size() - at);
            served += n;
            if (write(&body[at], 1, n, data) != n) {
                *error = "Failed writing received data";
                return false;
            }
        }
        return true;
    }
};

struct Delivered {
    size_t bytes = 0;
    static int on(const char* data, int length, void* user)
    {
        if (data == nullptr || length <= 0) abort();
        volatile char sum = 0;
        for (int i = 0; i < length; ++i) sum = static_cast<char>(sum + data[i]);
        static_cast<Delivered*>(user)->bytes += static_cast<size_t>(length);
        return length;
    }
};

}  // namespace

// Input: four control bytes (protocol, piece size, seek time), then the
// playlist, the key and the slice bodies, each behind its 16-bit big-endian
// length. A missing key part means the key fetch fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 18)) return 0;
    hls_set_log_callback(quiet);
    const int protocol = data[0] % 3 == 0 ? 4 : (data[0] % 3 == 1 ? 1 : 5);
    const size_t piece = 1 + data[1] % 64 * 37;
    const float seek = data[2] / 8.0f + data[3] / 2048.0f;
    std::vector<std::string> parts;
    for (size_t at = 4; at + 2 <= size;) {
        const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        parts.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
    }
    if (parts.empty()) return 0;

    auto* transfer = new ScriptedTransfer;
    transfer->piece = piece;
    if (parts.size() > 1) {
        transfer->key = parts[1];
        transfer->keyServed = true;
    }
    for (size_t i = 2; i < parts.size(); ++i) transfer->bodies.push_back(parts[i]);

    CHLSWork work;
    work.setTransfer(std::unique_ptr<IHLSTransfer>(transfer));
    Delivered delivered;
    HLSParam p;
    p.url = "http://127.0.0.1/v/index.m3u8";
    p.protocolType = protocol;
    p.token = "t";
    p.user = &delivered;
    p.dataCallback = &Delivered::on;
    p.extInfo = R"({"username":"u","password":"pw","host":"h","bucket":"b","path":"p","url":"http://127.0.0.1/s"})";
    if (!work.setParam(p)) abort();
    int result = 0;
    if (!work.parser().AddIndex(parts[0].c_str(), 0, &result)) return 0;
    if (seek > 0 && !work.parser().SeekSlice(seek, &work.m_seekSlices, &work.m_seekKeys)) {
        work.m_seekSlices.clear();
        work.m_seekKeys.clear();
    }
    if (protocol == 4) {
        work.downloadEfiSliceTask();
    } else {
        work.downloadSliceTask();
    }
    if (!work.m_taskDone) abort();
    // Decryption never gives more than came in; a window only less.
    if (delivered.bytes > transfer->served) abort();
    return 0;
}
