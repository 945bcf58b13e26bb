/*
 * Reads Matroska elements from memory and turns them into a document type, seek positions, track
 * records and frame records. The static readers decode element IDs and variable-length integers,
 * and the classes pass lambdas to WalkEbmlChildren, which hands them child elements to pick by ID.
 * A cluster goes down from Parse through ParseBlockGroup to ParseSimpleBlock, which splits a block
 * into frames and appends one record per frame. Frames are recorded as offsets and sizes, not
 * copied, so the caller needs the original data to get at the bytes. A block that does not fit is
 * dropped without an error, while 13 reports a failed allocation.
 */
#include "streamparser/mkv_reader.h"

#include <cstring>
#include <new>

namespace Korvex {
namespace StreamParser {

namespace {

// 1 + the leading zero bits of the first byte; 0 for a zero byte.
int VintLength(uint8_t first)
{
    // The first set bit gives the length: 0x1A is 0001 1010, whose top bit is found at n = 4, so
    // the field takes four bytes.
    for (int n = 1; n <= 8; ++n) {
        if ((first & (0x80 >> (n - 1))) != 0) {
            return n;
        }
    }
    return 0;
}

// A big-endian unsigned value of up to 8 bytes; false for longer ones.
bool ReadUnsigned(const uint8_t* data, uint64_t size, uint64_t* value)
{
    // More than 8 bytes would shift the leading ones out of v. An empty element passes and reads
    // as 0.
    if (size > 8) {
        return false;
    }
    uint64_t v = 0;
    for (uint64_t i = 0; i < size; ++i) {
        v = (v << 8) | data[i];
    }
    *value = v;
    return true;
}

template <class T>
bool Append(std::vector<T>* list, const T& item)
{
    // Turns the exception into a result, so that the parsers can report 13 instead of throwing
    // through the element walk. A failed push_back leaves the list as it was.
    try {
        list->push_back(item);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// Keeps the length marker bits in the result, unlike ReadEbmlVint, so IDs compare directly with
// constants such as 0x4282. On failure both the ID and the length are 0.
uint32_t ReadEbmlId(const uint8_t* data, uint64_t available, int* length)
{
    if (length != nullptr) {
        *length = 0;
    }
    if (data == nullptr || available == 0) {
        return 0;
    }
    const int n = VintLength(data[0]);
    if (n == 0 || static_cast<uint64_t>(n) > available) {
        return 0;
    }
    uint32_t id = 0;
    for (int i = 0; i < n; ++i) {
        id = (id << 8) | data[i];
    }
    if (length != nullptr) {
        *length = n;
    }
    return id;
}

// Returns the bytes used, and 0 means failure; the value cannot signal that, because 0 is a valid
// one. The length is checked against the available bytes before the rest is read.
int ReadEbmlVint(const uint8_t* data, uint64_t available, uint64_t* value)
{
    if (data == nullptr || available == 0 || value == nullptr) {
        return 0;
    }
    const int n = VintLength(data[0]);
    if (n == 0 || static_cast<uint64_t>(n) > available) {
        return 0;
    }
    // Clears the marker bit and the zeros before it. For 0x41 0x02, n is 2, the mask 0x3F leaves
    // 1, and the result is 0x102, or 258.
    uint64_t v = data[0] & (0xFF >> n);
    for (int i = 1; i < n; ++i) {
        v = (v << 8) | data[i];
    }
    *value = v;
    return n;
}

int ReadEbmlSignedVint(const uint8_t* data, uint64_t available, int64_t* value)
{
    uint64_t v = 0;
    const int n = ReadEbmlVint(data, available, &v);
    if (n == 0 || value == nullptr) {
        return 0;
    }
    // Half the range is taken off so that small differences of either sign stay short. With one
    // byte the bias is 63: 0xBF holds 63 and gives 0, 0x81 holds 1 and gives -62.
    const int64_t bias = (static_cast<int64_t>(1) << (7 * n - 1)) - 1;
    *value = static_cast<int64_t>(v) - bias;
    return n;
}

int CMKVEbmlHeader::Parse(const uint8_t* data, uint64_t size)
{
    WalkEbmlChildren(data, size, [this](uint32_t id, const uint8_t* child, uint64_t childSize, uint64_t) {
        if (id == 0x4282) {
            // The field is cleared first, so a shorter name leaves no bytes of an earlier one
            // behind it.
            std::memset(docType, 0, sizeof(docType));
            std::memcpy(docType, child, childSize < sizeof(docType) ? childSize : sizeof(docType));
        }
    });
    return 0;
}

// Each entry is put together in m_scratch across two children: the ID is stored when it is met,
// and the position completes the entry and appends it. The ID therefore has to come before its
// position.
int CMKVSeekHead::Parse(const uint8_t* data, uint64_t size)
{
    int result = 0;
    WalkEbmlChildren(data, size, [&](uint32_t, const uint8_t* seek, uint64_t seekSize, uint64_t) {
        WalkEbmlChildren(seek, seekSize, [&](uint32_t id, const uint8_t* child, uint64_t childSize, uint64_t) {
            uint64_t value = 0;
            if ((id != 0x53AB && id != 0x53AC) || !ReadUnsigned(child, childSize, &value)) {
                return;
            }
            if (id == 0x53AB) {
                m_scratch.id = static_cast<uint32_t>(value);
                return;
            }
            m_scratch.position = static_cast<uint32_t>(value);
            // After one failed append nothing more is added, though the walk itself runs on to the
            // end.
            if (result == 0 && !Append(&m_entries, m_scratch)) {
                result = 13;
            }
        });
    });
    return result;
}

// Returns the position from the first entry with this ID, so later duplicates are not seen, or -1
// when there is none.
int64_t CMKVSeekHead::FindPosition(uint32_t id) const
{
    for (const Entry& e : m_entries) {
        if (e.id == id) {
            return e.position;
        }
    }
    return -1;
}

// Expects data to start at the ID of the tracks element itself, and returns 3 if the ID or the
// size after it cannot be read.
int CMKVTrackObject::ParseTracks(const uint8_t* data, uint64_t available)
{
    int idLength = 0;
    if (ReadEbmlId(data, available, &idLength) != MKV_ID_TRACKS) {
        return 3;
    }
    uint64_t size = 0;
    const int sizeLength = ReadEbmlVint(data + idLength, available - idLength, &size);
    if (sizeLength == 0) {
        return 3;
    }
    const uint64_t header = static_cast<uint64_t>(idLength) + static_cast<uint64_t>(sizeLength);
    // The element may reach past the bytes at hand, so the walk is cut to what is there. The
    // subtraction cannot wrap, since both header lengths were checked against available.
    if (size > available - header) {
        size = available - header;
    }
    int result = 0;
    WalkEbmlChildren(data + header, size, [&](uint32_t id, const uint8_t* entry, uint64_t entrySize, uint64_t) {
        if (id != 0xAE || result != 0) {
            return;
        }
        MKVTrackInfo record;
        // Fields whose elements are absent stay 0, which is also what FindTrack returns for an
        // unknown track.
        std::memset(&record, 0, sizeof(record));
        WalkEbmlChildren(entry, entrySize, [&](uint32_t childId, const uint8_t* child, uint64_t childSize, uint64_t) {
            switch (childId) {
            case 0x63A2:
                // The offset is taken here because ParseTrackEntryChild does not know where data
                // starts. It counts from the start of the tracks element, so a file offset needs
                // that element's position added. The shared call below then stores the length.
                record.codecPrivateOffset = static_cast<uint64_t>(child - data);
                // fall through
            case 0x83:
            case 0x86:
            case 0xE0:
            case 0xE1:
            case 0xD7:
                ParseTrackEntryChild(childId, child, childSize, &record);
                break;
            default:
                break;
            }
        });
        if (!Append(&m_tracks, record)) {
            result = 13;
        }
    });
    return result;
}

namespace {

// The first three compare over the element's bytes (a shorter CodecID that
// begins one of them matches it); the others match as prefixes.
uint8_t CodecEncodeType(const uint8_t* data, uint64_t size)
{
    static const struct {
        const char* id;
        uint8_t encodeType;
        bool prefix;
    } kCodecs[] = {
        {"V_MPEG4/ISO/AVC", 4, false}, {"V_MPEG4/ISO/ASP", 1, false}, {"A_PCM/INT/LIT", 7, false},
        {"A_AAC", 26, true},           {"A_MPEG/L3", 33, true},       {"A_MS/ACM", 14, true},
    };
    // The first match wins, so the order of the table matters: "V_MPEG4/ISO/A" begins both of the
    // first two names and gives 4. "A_AAC/MPEG4/LC" matches by prefix and gives 26.
    for (const auto& c : kCodecs) {
        const uint64_t length = std::strlen(c.id);
        if (c.prefix) {
            if (size >= length && std::memcmp(data, c.id, length) == 0) {
                return c.encodeType;
            }
        } else if (size <= length + 1 && std::memcmp(data, c.id, size) == 0) {
            return c.encodeType;
        }
    }
    return 0;
}

}  // namespace

int CMKVTrackObject::ParseTrackEntryChild(uint32_t id, const uint8_t* data, uint64_t size, MKVTrackInfo* record)
{
    uint64_t value = 0;
    switch (id) {
    case 0xD7:
        if (size >= 1) {
            record->trackNumber = data[0];
        }
        break;
    case 0x83:
        // Other type values are ignored and leave the type as it was, perhaps set already by a
        // 0xE0 or 0xE1 child.
        if (size >= 1 && (data[0] == 1 || data[0] == 2)) {
            record->trackType = data[0];
        }
        break;
    case 0x86:
        record->encodeType = CodecEncodeType(data, size);
        break;
    case 0xE0:
        record->trackType = 1;
        WalkEbmlChildren(data, size, [&](uint32_t child, const uint8_t* bytes, uint64_t length, uint64_t) {
            if ((child == 0xB0 || child == 0xBA) && ReadUnsigned(bytes, length, &value)) {
                (child == 0xB0 ? record->pixelWidth : record->pixelHeight) = static_cast<uint32_t>(value);
            }
        });
        break;
    case 0xE1:
        record->trackType = 2;
        // Defaults go in before the walk, so that children which are present overwrite them and
        // missing ones leave 8000 Hz, one channel and 16 bits.
        record->samplingFrequency = 8000.0;
        record->channels = 1;
        record->bitDepth = 16;
        WalkEbmlChildren(data, size, [&](uint32_t child, const uint8_t* bytes, uint64_t length, uint64_t) {
            if (child == 0x9F && ReadUnsigned(bytes, length, &value)) {
                record->channels = static_cast<int32_t>(value);
            } else if (child == 0x6264 && ReadUnsigned(bytes, length, &value)) {
                record->bitDepth = static_cast<int32_t>(value);
            } else if (child == 0xB5 && (length == 4 || length == 8)) {
                // The file stores floats big-endian, so the bytes are reversed for a little-endian
                // host. 47 3B 80 00 becomes 00 80 3B 47 in m_float, which reads as 48000.
                for (uint64_t i = 0; i < length; ++i) {
                    m_float[length - 1 - i] = bytes[i];
                }
                double frequency = 0;
                if (length == 4) {
                    float f = 0;
                    std::memcpy(&f, m_float, 4);
                    frequency = f;
                } else {
                    std::memcpy(&frequency, m_float, 8);
                }
                // A rate above 96000 is taken as unusable and replaced by 8000; 96000 itself is
                // kept.
                record->samplingFrequency = frequency > 96000.0 ? 8000.0 : frequency;
            }
        });
        break;
    case 0x63A2:
        record->codecPrivateLength = static_cast<uint32_t>(size);
        break;
    default:
        break;
    }
    return 0;
}

// Returns a copy of the first track with this number. When none matches the copy is all zeros, so
// the caller tells by its fields and not by a pointer.
MKVTrackInfo CMKVTrackObject::FindTrack(uint8_t number) const
{
    for (const MKVTrackInfo& t : m_tracks) {
        if (t.trackNumber == number) {
            return t;
        }
    }
    MKVTrackInfo none;
    std::memset(&none, 0, sizeof(none));
    return none;
}

// Frames from the previous cluster are dropped first. The cluster's timecode is kept apart in
// m_timecode, and the frame records hold only the block's own relative one.
int CMKVCluster::Parse(const uint8_t* data, uint64_t size)
{
    m_frames.clear();
    WalkEbmlChildren(data, size, [this](uint32_t id, const uint8_t* child, uint64_t childSize, uint64_t offset) {
        uint64_t value = 0;
        if (id == 0xE7 && ReadUnsigned(child, childSize, &value)) {
            m_timecode = static_cast<uint32_t>(value);
        } else if (id == 0xA0) {
            ParseBlockGroup(child, childSize, offset);
        } else if (id == 0xA3) {
            ParseSimpleBlock(child, childSize, offset);
        }
    });
    return 0;
}

int CMKVCluster::ParseBlockGroup(const uint8_t* data, uint64_t size, uint64_t offset)
{
    int result = 0;
    WalkEbmlChildren(data, size, [&](uint32_t id, const uint8_t* child, uint64_t childSize, uint64_t at) {
        if (id == 0xA1 && result == 0) {
            // The group's offset plus the block's offset inside it keeps frame offsets relative to
            // the cluster data. Once a block fails, later ones in the group are skipped.
            result = ParseSimpleBlock(child, childSize, offset + at);
        }
    });
    return result;
}

int CMKVCluster::ParseSimpleBlock(const uint8_t* data, uint64_t size, uint64_t offset)
{
    uint64_t track = 0;
    const int t = ReadEbmlVint(data, size, &track);
    // A block needs its track number, two timecode bytes and a flags byte. A shorter one yields no
    // frames and no error.
    if (t == 0 || size < static_cast<uint64_t>(t) + 3) {
        return 0;
    }
    // The timecode is signed, since a block may come before its cluster's time: FF FE is -2.
    const int16_t timecode = static_cast<int16_t>((data[t] << 8) | data[t + 1]);
    const uint8_t flags = data[t + 2];
    const uint64_t h = static_cast<uint64_t>(t) + 3;
    const uint8_t lacing = flags & 0x06;

    // Sizes of all frames but the last, and the bytes their fields took;
    // every step is checked against the block so that a lace that does not
    // fit ends the block.
    std::vector<uint64_t> sizes;
    uint64_t fields = 0;
    if (lacing == 0) {
        sizes.push_back(size - h);
    } else {
        if (size < h + 1) {
            return 0;
        }
        // The count is stored less one, so a byte of 2 means three frames, and 255 means 256.
        const uint32_t n = static_cast<uint32_t>(data[h]) + 1;
        const uint64_t laceStart = h + 1;
        const uint64_t room = size - laceStart;
        if (lacing == 0x04) {
            for (uint32_t i = 0; i < n; ++i) {
                // Equal shares: 99 bytes in three frames give 33 each. The size fields take no
                // bytes here, so fields stays 0.
                sizes.push_back(room / n);
            }
        } else {
            uint64_t sum = 0;
            uint64_t previous = 0;
            for (uint32_t i = 0; i + 1 < n; ++i) {
                uint64_t frame = 0;
                if (lacing == 0x02) {
                    uint8_t b = 0;
                    // A size is a sum of bytes that goes on while they are 255: 255, 255, 10 makes
                    // 520, and 255, 0 makes 255.
                    do {
                        if (fields >= room) {
                            return 0;
                        }
                        b = data[laceStart + fields++];
                        frame += b;
                    } while (b == 255);
                } else if (i == 0) {
                    const int k = ReadEbmlVint(data + laceStart + fields, room - fields, &frame);
                    if (k == 0) {
                        return 0;
                    }
                    fields += static_cast<uint64_t>(k);
                } else {
                    int64_t delta = 0;
                    const int k = ReadEbmlSignedVint(data + laceStart + fields, room - fields, &delta);
                    // Later sizes are differences from the previous frame. After 100, the byte
                    // 0x99 holds 25, less 63 is -38, so the frame has 62 bytes. A drop below zero
                    // is refused here, because the unsigned addition below would wrap.
                    if (k == 0 || (delta < 0 && static_cast<uint64_t>(-delta) > previous)) {
                        return 0;
                    }
                    fields += static_cast<uint64_t>(k);
                    frame = previous + static_cast<uint64_t>(delta);
                }
                // With each size held to room and at most 255 of them, sum stays far from
                // overflowing.
                if (frame > room) {
                    return 0;
                }
                previous = frame;
                sum += frame;
                sizes.push_back(frame);
            }
            if (fields + sum > room) {
                return 0;
            }
            // The last frame has no size field and takes what is left: with 100 bytes of room, 2
            // of fields and 60 of earlier frames, it gets 38.
            sizes.push_back(room - fields - sum);
        }
    }
    // Frame data starts after the header, or with lacing after the count byte and the size fields
    // as well.
    uint64_t at = lacing == 0 ? h : h + 1 + fields;
    for (uint64_t frame : sizes) {
        // Records hold 32-bit sizes. Frames of the block appended before this point stay in the
        // list.
        if (frame > 0xFFFFFFFFu) {
            return 0;
        }
        if (!Append(&m_frames,
                    MKVFrameRecord{0, timecode, static_cast<uint8_t>(track), static_cast<uint32_t>(frame), offset + at})) {
            return 13;
        }
        at += frame;
    }
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
