/*
 * Translates the parser's frame, index and file records into a property bag with public names and
 * public code numbers. The Public functions are pure mappings, each with a fallback for codes it
 * does not know. writeFrame sets the common keys first and then adds optional groups, each only
 * when its marker field is not zero, so a missing key means that the stream did not carry that
 * information. FrameInfoToProperties combines the parts and returns an object for the frame's
 * bytes.
 */
#include "streamparser/frame_properties.h"

#include <new>
#include <string>

namespace Korvex {
namespace StreamParser {

// The public codes are letters stored as numbers, so a video frame gives 86, the code of V.
// Unknown types give U.
int64_t PublicFrameType(uint32_t frameType)
{
    switch (frameType) {
    case SP_FRAME_VIDEO:
        return 'V';
    case SP_FRAME_AUDIO:
        return 'A';
    case SP_FRAME_DATA:
        return 'X';
    default:
        return 'U';
    }
}

// Maps range by range: 0 to 4 become 1 to 5, 5 and 6 both become 6, and 7 to 11 become 8 to 12.
// Codes without a public number, such as 12, give 0, which is why the valid results begin at 1.
int64_t PublicFrameSubType(uint32_t subType)
{
    if (subType <= 4) {
        return subType + 1;
    }
    if (subType == 5 || subType == 6) {
        return 6;
    }
    if ((subType >= 7 && subType <= 11) || (subType >= 13 && subType <= 15)) {
        return subType + 1;
    }
    if (subType == 16) {
        return 24;
    }
    if (subType == 17) {
        return 23;
    }
    if (subType >= 18 && subType <= 20) {
        return subType + 7;
    }
    if (subType >= 128 && subType <= 132) {
        // Moves 128 to 132 down to 17 to 21, the numbers left free between the results for 15 and
        // 255.
        return subType - 111;
    }
    if (subType == 255) {
        return 22;
    }
    return 0;
}

// The same encode number means different things for video and audio, so the frame type is needed
// to read it: 8 gives 2 for video but 22 for audio. Other frame types and unknown codes give 0.
int64_t PublicEncodeType(uint32_t frameType, uint32_t encodeType)
{
    if (frameType == SP_FRAME_VIDEO) {
        switch (encodeType) {
        case 1:
            return 1;
        case 2:
        case 4:
        case 8:
            return 2;
        case 3:
            return 3;
        case 11:
            return 4;
        case 12:
            return 5;
        case 9:
            return 6;
        case 35:
            return 7;
        case 129:
            return 13;
        default:
            // Codes 37 to 41 become 8 to 12, which continues after the 7 given for 35.
            return encodeType >= 37 && encodeType <= 41 ? encodeType - 29 : 0;
        }
    }
    if (frameType == SP_FRAME_AUDIO) {
        if (encodeType >= 7 && encodeType <= 16) {
            return encodeType + 14;
        }
        if (encodeType == 22) {
            return 31;
        }
        if (encodeType >= 25 && encodeType <= 33) {
            return encodeType + 7;
        }
    }
    return 0;
}

// Not reversible, since 1 and 11 both give 4. Codes 21 to 23 and 129 to 149 keep their value, and
// a code not listed, such as 2, gives 0.
int64_t PublicStreamType(uint32_t streamType)
{
    switch (streamType) {
    case 3:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    case 1:
    case 11:
        return 4;
    case 16:
        return 5;
    case 8:
        return 6;
    case 7:
        return 7;
    case 12:
        return 8;
    case 17:
        return 10;
    case 14:
        return 11;
    case 9:
        return 12;
    case 10:
        return 13;
    case 27:
        return 14;
    case 15:
        return 15;
    case 18:
        return 16;
    case 19:
        return 18;
    case 24:
        return 19;
    case 21:
    case 22:
    case 23:
        return streamType;
    case 25:
        return 24;
    case 26:
        return 25;
    case 28:
        return 26;
    default:
        return streamType >= 129 && streamType <= 149 ? streamType : 0;
    }
}

int64_t PublicValid(uint32_t valid)
{
    if (valid <= 5 || (valid >= 7 && valid <= 9)) {
        return valid;
    }
    // The public 6 stands for the internal 11, so an internal 6 is not passed through; it gives 10
    // like the other remaining values.
    return valid == 11 ? 6 : 10;
}

int64_t PublicDeinterlace(uint32_t deinterlace)
{
    // 0 and 1 are kept, and anything larger is reported as 2.
    return deinterlace <= 1 ? deinterlace : 2;
}

namespace {

int16_t readI16(const uint8_t* p)
{
    // Low byte first. The unsigned step keeps the bit pattern, so FF FF becomes -1.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int32_t readI32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
    // 24 as an int would run into the sign bit. The bytes FE FF FF FF give -2.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Offset of the body in the frame; both point into the same input except
// when a parser hands the body out of a copy of its own.
int64_t headerLength(const SPFrameInfo& f)
{
    if (f.frame == nullptr || f.body == nullptr) {
        return 0;
    }
    // Subtracts the addresses as integers, since pointer subtraction is defined only within one
    // array and the body may lie in another buffer.
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(f.body) - reinterpret_cast<uintptr_t>(f.frame));
}

void writeBlockTable(const SPFrameInfo& f, PropertyMap& p)
{
    const uint32_t blocks = static_cast<uint32_t>(f.slicesAcross) * f.slicesDown;
    // The table must hold one entry per block: 2 across and 2 down need exactly 4. Otherwise no
    // block keys are written.
    if (f.blockTableLength / SP_BLOCK_ENTRY_SIZE != blocks || f.frame == nullptr) {
        return;
    }
    // The table offset and length come from the stream: read the table only
    // when it lies inside the frame.
    const int64_t tableEnd = static_cast<int64_t>(f.blockTableOffset) + blocks * SP_BLOCK_ENTRY_SIZE;
    if (f.frameLength < 0 || tableEnd > f.frameLength) {
        return;
    }
    const uint8_t* table = f.frame + f.blockTableOffset;
    for (uint32_t i = 1; i <= blocks; ++i) {
        // Key names count from 1 while the table counts from 0, so the second entry is written as
        // blockpos_left_2 and so on. An entry holds four 16-bit edges followed by a 32-bit offset
        // at byte 8.
        const uint8_t* entry = table + (i - 1) * SP_BLOCK_ENTRY_SIZE;
        const std::string n = std::to_string(i);
        p["blockpos_left_" + n] = readI16(entry);
        p["blockpos_top_" + n] = readI16(entry + 2);
        p["blockpos_right_" + n] = readI16(entry + 4);
        p["blockpos_bottom_" + n] = readI16(entry + 6);
        p["blockdata_offset_" + n] = readI32(entry + 8);
    }
}

// Only sets keys and removes none, so a bag used again keeps the optional keys of an earlier
// frame.
void writeFrame(const SPFrameInfo& f, PropertyMap& p)
{
    p["frametype"] = PublicFrameType(f.frameType);
    p["framesubtype"] = PublicFrameSubType(f.frameSubType);
    p["encodetype"] = PublicEncodeType(f.frameType, f.encodeType);
    p["streamtype"] = PublicStreamType(f.streamType);
    p["frameseq"] = f.frameSeq;
    p["valid"] = PublicValid(f.valid);
    p["framedatalen"] = f.frameLength;
    p["framebodylen"] = f.bodyLength;
    p["headerlen"] = headerLength(f);

    if (f.frameType == SP_FRAME_VIDEO) {
        p["rate"] = f.frameRate;
        p["width"] = f.width;
        p["height"] = f.height;
        p["deinterlace"] = PublicDeinterlace(f.deinterlace);
        p["mediaflag"] = f.mediaFlag;
    } else if (f.frameType == SP_FRAME_AUDIO) {
        p["samplespersec"] = f.samplesPerSec;
        p["bitspersample"] = f.bitsPerSample;
        p["channels"] = f.channels;
        p["bitspersec"] = f.bitsPerSecond;
    }

    // A time with all seven fields zero counts as absent; one nonzero field is enough for all of
    // them to be written.
    if (f.year != 0 || f.month != 0 || f.day != 0 || f.hour != 0 || f.minute != 0 || f.second != 0 ||
        f.millisecond != 0) {
        // The date fields are written as the signed values they hold.
        p["year"] = static_cast<int32_t>(f.year);
        p["month"] = static_cast<int32_t>(f.month);
        p["day"] = static_cast<int32_t>(f.day);
        p["hour"] = static_cast<int32_t>(f.hour);
        p["minute"] = static_cast<int32_t>(f.minute);
        p["second"] = static_cast<int32_t>(f.second);
        p["millisecond"] = static_cast<int32_t>(f.millisecond);
    }
    p["timestamp"] = static_cast<int32_t>(f.timeStamp);

    if (f.fogPresent != 0) {
        p["fogthmode"] = f.fogValues[0];
        p["fogthintension"] = f.fogValues[1];
        p["fogairlightmode"] = f.fogValues[2];
        p["fogairlightintension"] = f.fogValues[3];
    }
    if (f.svcLevels != 0) {
        p["svcalllevels"] = f.svcLevels;
        p["svclevelorder"] = f.svcLevelOrder;
    }
    if (f.tpCompanyType != 0) {
        p["tpcompanytype"] = f.tpCompanyType;
        p["tpstreamheaderlen"] = f.tpStreamHeaderLength;
    }
    if (f.maTotalChannels != 0) {
        p["matotalchannels"] = f.maTotalChannels;
        p["macurchannel"] = f.maCurrentChannel;
    }
    if (f.encryptType != 0) {
        p["encrypttype"] = f.encryptType;
        p["encryptlen"] = f.encryptLength;
        p["encryptoffset"] = f.encryptOffset;
    }
    if (f.customChangeType != 0) {
        // These key names are what callers look up, spelling included.
        p["customchangetype"] = f.customChangeType;
        p["custonchangelen"] = f.customChangeLength;
        p["custonchangevalue"] = f.customChangeValue;
    }
    if (f.rateDenominator != 0) {
        p["ratevalue"] = f.rateValue;
        p["ratedenominator"] = f.rateDenominator;
    }
    if (f.slicesAcross != 0 && f.slicesDown != 0) {
        p["n_slice"] = f.slicesAcross;
        p["m_slice"] = f.slicesDown;
        // Replaces the width and height set in the video part with those of the whole picture, so
        // this group has to stay after it.
        p["width"] = f.wholeWidth;
        p["height"] = f.wholeHeight;
        writeBlockTable(f, p);
    }
    if (f.fisheyeInstallStyle != 0) {
        p["fisheyegain"] = f.fisheyeGain;
        p["fisheyedenoiselevel"] = f.fisheyeDenoiseLevel;
        p["fishinstallstyle"] = f.fisheyeInstallStyle;
        p["fisheyecircle_x"] = f.fisheyeCircleX;
        p["fisheyecircle_y"] = f.fisheyeCircleY;
        p["fisheyeradius"] = f.fisheyeRadius;
        p["fisheyecorrectmode"] = f.fisheyeCorrectMode;
    }
    if (f.signatureSampleLength != 0) {
        p["digtalsignaturesamplelen"] = f.signatureSampleLength;
        p["digtalsignatureencdeclen"] = f.signatureDataLength;
        // Only the value 1 is passed on; any other algorithm code is reported as 0.
        p["digtalsignaturedigestalgorithm"] = f.digestAlgorithm == 1 ? 1 : 0;
        p["digtalsignatureencryptalogrithm"] = f.encryptAlgorithm == 1 ? 1 : 0;
        // Hands out the raw address as a number. The bag does not keep the data alive, so the
        // value is good only while the frame's signature data exists.
        p["digtalsignatureencdecptr"] = static_cast<int64_t>(reinterpret_cast<intptr_t>(f.signatureData));
    }
    // Both first values must be nonzero before any of the four is written.
    if (f.ratio[0] != 0 && f.ratio[1] != 0) {
        p["ratiowidth"] = f.ratio[0];
        p["ratioheigth"] = f.ratio[1];
        p["ratioencodewidth"] = f.ratio[2];
        p["ratioencodeheight"] = f.ratio[3];
    }
    if (f.rotationAngle != 0) {
        p["rotationangle"] = f.rotationAngle;
    }
    if (f.programCount != 0) {
        p["programcount"] = f.programCount;
        p["programnumber"] = f.programNumber;
    }
}

}  // namespace

void FileInfoToProperties(const SPFileInfo& file, PropertyMap& p)
{
    p["filelength"] = file.fileLength;
    p["fileduration"] = file.duration;
    p["createtime"] = file.createTime;
    p["framecount"] = file.frameCount;
    p["videocount"] = file.videoCount;
    p["audiocount"] = file.audioCount;
    p["keyframecount"] = file.keyFrameCount;
    p["maxframesize"] = file.maxFrameLength;
}

// Each of the three records may be null, and its keys are then left out.
Memory::TSharedPtr<IStreamParserData> FrameInfoToProperties(const SPFrameInfo* frame, const SPIndexInfo* index,
                                                            const SPFileInfo* file, PropertyMap& properties)
{
    if (frame != nullptr) {
        writeFrame(*frame, properties);
    }
    if (index != nullptr) {
        // This is the start of the frame, not of its body; the body is found by adding headerlen.
        properties["fileoffset"] = index->frameOffset;
        properties["fileindex"] = index->indexNumber;
    }
    if (file != nullptr) {
        FileInfoToProperties(*file, properties);
    }
    // Without a frame there are no bytes to wrap, so the pointer is empty although index and file
    // keys may have been written.
    if (frame == nullptr) {
        return Memory::TSharedPtr<IStreamParserData>();
    }
    // With nothrow, a failed allocation gives a pointer holding null, so the caller should test it
    // before use.
    return Memory::TSharedPtr<IStreamParserData>(
        new (std::nothrow) CStreamParserDataImpl(frame->frame, frame->frameLength));
}

}  // namespace StreamParser
}  // namespace Korvex
