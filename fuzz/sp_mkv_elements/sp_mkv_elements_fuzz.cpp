// Input: one byte choosing the reader (EBML header, SeekHead, Tracks from
// its ID, Cluster, one block), then the element's bytes. Every frame and
// every CodecPrivate range found must lie inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streamparser/mkv_reader.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // A copy of exactly the element's length, so that any read past it is
    // seen by the sanitizer.
    const std::vector<uint8_t> element(data + 1, data + size);
    const uint8_t* bytes = element.empty() ? nullptr : element.data();
    const uint64_t length = element.size();
    switch (data[0] % 5) {
    case 0: {
        CMKVEbmlHeader header;
        header.Parse(bytes, length);
        break;
    }
    case 1: {
        CMKVSeekHead seek;
        seek.Parse(bytes, length);
        seek.FindPosition(MKV_ID_TRACKS);
        break;
    }
    case 2: {
        CMKVTrackObject tracks;
        tracks.ParseTracks(bytes, length);
        for (const MKVTrackInfo& t : tracks.Tracks()) {
            if (t.codecPrivateLength != 0 && t.codecPrivateOffset + t.codecPrivateLength > length) {
                abort();
            }
        }
        break;
    }
    default: {
        CMKVCluster cluster;
        if (data[0] % 5 == 3) {
            cluster.Parse(bytes, length);
        } else {
            cluster.ParseSimpleBlock(bytes, length, 0);
        }
        for (const MKVFrameRecord& f : cluster.Frames()) {
            if (f.position > length || f.size > length - f.position) {
                abort();
            }
        }
        break;
    }
    }
    return 0;
}
