#ifndef PLAYER_STREAM_CONVERTERS_H
#define PLAYER_STREAM_CONVERTERS_H

#include <stdint.h>

// What a player needs of stream conversion, behind interfaces of its own: the
// MP4 recording writes through a file converter, the stream callback
// repackages through a stream converter. The library that has the converters
// (player_convert) installs the makers; without them a player refuses an MP4
// recording and its stream callback stays silent.

class IPlayerConverter {
public:
    virtual ~IPlayerConverter() {}
    // The key that frames carrying a key-check value must match.
    virtual bool setKey(const uint8_t* key, int32_t length) = 0;
    // false when the block was refused; the thread's last error tells why
    // (14: the key check failed).
    virtual bool inputData(const uint8_t* data, int32_t length) = 0;
};

// Writes what it is given into one file.
class IPlayerFileConverter : public IPlayerConverter {
public:
    virtual bool open(const char* path) = 0;
    // Completes the file (an MP4 file's index is written here); false when
    // the file could not be written whole.
    virtual bool close() = 0;
};

// Repackages what it is given; its output is read block by block.
class IPlayerStreamConverter : public IPlayerConverter {
public:
    // What the last block produced: false when nothing. The bytes stay valid
    // until the next inputData.
    virtual bool getOutput(const unsigned char** data, int* length) = 0;
};

// target: "MP4" or "MP4FRAG" (fragmented) for files; "ps" or "ts" for streams. Null when the target
// cannot be made. The caller owns the converter.
typedef IPlayerFileConverter* (*PlayerFileConverterMaker)(const char* target);
typedef IPlayerStreamConverter* (*PlayerStreamConverterMaker)(const char* target);

// Process-wide; null removes a maker. Any thread.
void setPlayerConverterMakers(PlayerFileConverterMaker file, PlayerStreamConverterMaker stream);
// A converter of the installed maker, or null without one.
IPlayerFileConverter* makePlayerFileConverter(const char* target);
IPlayerStreamConverter* makePlayerStreamConverter(const char* target);

#endif
