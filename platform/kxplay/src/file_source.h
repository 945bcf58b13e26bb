// Units of a recording file for a port in file mode: a KAV file (private
// frames one after the other) or any container libavformat reads (MP4 and
// the like; its video becomes private frames, so a demux callback receives
// the same kind of unit as from a stream). Only the port's worker uses a
// source after it was opened, so it has no lock.
#ifndef KXPLAY_FILE_SOURCE_H
#define KXPLAY_FILE_SOURCE_H

#include <stdint.h>

#include <memory>
#include <string>

#include "frame_source.h"

namespace kxplay {

struct FileFacts {
    int64_t durationUs = 0;
    // UTC seconds of the first and last dated frames; 0 when undated.
    int64_t beginUtc = 0;
    int64_t endUtc = 0;
};

class FileSource {
public:
    virtual ~FileSource() = default;
    // Reads the file through once; false when it holds nothing playable.
    virtual bool index(FileFacts& facts) = 0;
    // The next unit (mediaUs and durationUs set for video), false at the end
    // or on a read error. The unit stays valid until the next call.
    virtual bool next(StreamUnit& unit) = 0;
    // Goes to the last key frame whose picture begins at or before us.
    virtual bool seek(int64_t us) = 0;
};

// Null when the path cannot be opened for reading or is not a regular file.
std::unique_ptr<FileSource> openFileSource(const std::string& path);

}  // namespace kxplay

#endif
