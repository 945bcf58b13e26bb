// Frame, index and file records as named values in a property bag, with the
// internal type codes renumbered into the public numbering.
#ifndef STREAMPARSER_FRAME_PROPERTIES_H
#define STREAMPARSER_FRAME_PROPERTIES_H

#include <cstdint>

#include "component/property_map.h"
#include "memory/shared_ptr.h"
#include "streamparser/frame_info.h"
#include "streamparser/stream_parser_data.h"

namespace Korvex {
namespace StreamParser {

// Writes the keys of each record given (inserting or overwriting; nothing is
// removed, so keys of an earlier frame stay in the bag). Returns the frame's
// bytes as a data object, or null when no frame record is given.
Memory::TSharedPtr<IStreamParserData> FrameInfoToProperties(const SPFrameInfo* frame, const SPIndexInfo* index,
                                                            const SPFileInfo* file, PropertyMap& properties);
void FileInfoToProperties(const SPFileInfo& file, PropertyMap& properties);

// The public numberings.
int64_t PublicFrameType(uint32_t frameType);
int64_t PublicFrameSubType(uint32_t subType);
int64_t PublicEncodeType(uint32_t frameType, uint32_t encodeType);
int64_t PublicStreamType(uint32_t streamType);
int64_t PublicValid(uint32_t valid);
int64_t PublicDeinterlace(uint32_t deinterlace);

}  // namespace StreamParser
}  // namespace Korvex

#endif
