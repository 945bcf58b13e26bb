// The "FileParser" component on a file of any bytes: created by a name the
// input picks, indexed on its thread to the end notice (which must come),
// then frames read back by the keys the index gave and by keys the input
// makes up, and the file's keys asked. Read-backs stay inside their data.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../sp_quiet_log.h"
#include "component/component.h"
#include "streamparser/file_parser.h"
#include "streamparser/stream_parser.h"

using namespace Korvex;
using namespace Korvex::StreamParser;

namespace {

const char* const kNames[] = {"UNKNOWN", "KXAV", "PS", "TS", "H264", "H265", "MPEG4", "MPEG2", "SVAC", "MP4", "KXPS"};

struct Index {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PropertyMap> frames;
    bool ended = false;

    bool proc(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data)
    {
        if (data.get() != nullptr) {
            volatile uint8_t sink = 0;
            for (int32_t i = 0; i < data->getLength(); ++i) sink = sink ^ data->getData()[i];
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (bag.get("fileoffset", -1) == -1) {
            ended = true;
            changed.notify_all();
        } else if (frames.size() < 64) {
            frames.push_back(bag);
        }
        return true;
    }
};

void readBack(IFileParser* parser, PropertyMap bag)
{
    Memory::TSharedPtr<IStreamParserData> data;
    if (!parser->getFrameByOffset(bag, data) || data.get() == nullptr) return;
    if (data->getLength() < 0) abort();
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < data->getLength(); ++i) sink = sink ^ data->getData()[i];
}

}  // namespace

// Byte 0: the name; bytes 1-8: a made-up frame number and offset for one
// more read-back; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The file lives in memory, opened by its descriptor's path.
    static const int fd = [] {
        registerStreamParserComponents();
        return memfd_create("sp_file_component", 0);
    }();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || size < 9 || size > (1u << 20)) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 9, size - 9, 0) != static_cast<ssize_t>(size - 9)) return 0;

    Component::TComPtr<IFileParser> parser = Component::createComponentObject<IFileParser>(
        Component::ClassID(), Component::defaultServerInfo(), kNames[data[0] % (sizeof kNames / sizeof kNames[0])]);
    if (parser.empty()) abort();
    if (!parser->open(path.c_str())) abort();
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    parser->setKey("encryptkey_aes", key, 16);
    Index index;
    if (parser->startIndex(IFileParser::IndexProc(&Index::proc, &index))) {
        std::unique_lock<std::mutex> lock(index.mutex);
        // The end notice always comes; a parser stuck on some input is a hang.
        if (!index.changed.wait_for(lock, std::chrono::seconds(30), [&] { return index.ended; })) abort();
    }
    int32_t percent = 0;
    parser->getProgress(percent);
    for (const PropertyMap& bag : index.frames) readBack(parser.get(), bag);
    PropertyMap madeUp;
    madeUp["fileindex"] = static_cast<int64_t>(data[1] | (data[2] << 8)) - 2;
    madeUp["fileoffset"] = static_cast<int64_t>(data[3] | (data[4] << 8) | (data[5] << 16)) - 16;
    madeUp["headerlen"] = static_cast<int64_t>(data[6] | (data[7] << 8)) - 8;
    readBack(parser.get(), madeUp);
    PropertyMap info;
    parser->getFileInfo(info);
    parser->close();
    return 0;
}
