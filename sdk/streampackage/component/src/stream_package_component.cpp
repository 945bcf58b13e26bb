/*
 * Translates a caller's property map into the packagers' frame record and feeds it to the packager
 * chosen by format name. The constructor creates the packager, hooks up onOutput and opens it;
 * during a frame onOutput notes the block's pointer and length, and getOutput hands that block
 * over once. The parameter calls act on an RTP packager and succeed without effect on the others.
 * init() has to run before components are created, since it registers the packager creators and
 * the two component factories.
 */
#include "streampackage_component/stream_package_component.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "infra/error.h"
#include "streampackage_component/file_package_component.h"
#include "streampackage_asf/asf_packager.h"
#include "streampackage_avi/avi_packager.h"
#include "streampackage_flv/flv_packager.h"
#include "streampackage_kwr/kwr_packagers.h"
#include "streampackage_mkv/mkv_packager.h"
#include "streampackage_mp4/mp4_packager.h"
#include "streampackage_tsps/ps_packager.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Block lists larger than this are not built: the counts come from the
// caller's map and would otherwise size an allocation without limit.
const int64_t kMaxBlocks = 65536;

// Codes outside the list become SG_FRAME_UNKNOWN, for which frameInfoFromMap fills neither the
// video nor the audio fields.
int32_t frameTypeOf(int64_t code)
{
    switch (code) {
    case 'V': return SG_FRAME_VIDEO;
    case 'A': return SG_FRAME_AUDIO;
    case 'X': return SG_FRAME_DATA;
    default: return SG_FRAME_UNKNOWN;
    }
}

// The public codes have gaps, so each is translated by hand: 9 becomes SG_SUBTYPE_KEY2, while 4 is
// not listed and becomes SG_SUBTYPE_OTHER.
int32_t subtypeOf(int64_t code)
{
    switch (code) {
    case 1: return SG_SUBTYPE_I;
    case 2: return SG_SUBTYPE_P;
    case 3: return SG_SUBTYPE_B;
    case 9: return SG_SUBTYPE_KEY2;
    case 25: return SG_SUBTYPE_KEY3;
    case 26: return SG_SUBTYPE_P2;
    case 27: return SG_SUBTYPE_KEY4;
    default: return SG_SUBTYPE_OTHER;
    }
}

// Seconds since 1970 of local date fields, daylight saving off; 0 for year 0
// or a date the clock cannot express.
uint32_t localDateTime(const PropertyMap& map)
{
    const int64_t year = map.get("year");
    if (year == 0) {
        return 0;
    }
    std::tm tm = {};
    // std::tm counts years from 1900 and months from 0, so November 2016 is stored as 116 and 10.
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(map.get("month") - 1);
    tm.tm_mday = static_cast<int>(map.get("day"));
    tm.tm_hour = static_cast<int>(map.get("hour"));
    tm.tm_min = static_cast<int>(map.get("minute"));
    tm.tm_sec = static_cast<int>(map.get("second"));
    tm.tm_isdst = 0;
    // mktime reads the fields in the process's time zone and normalises those out of range: 31
    // April becomes 1 May instead of failing.
    const time_t t = std::mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : static_cast<uint32_t>(t);
}

// Here asf and flv select the stream variants, whereas the file component's table maps the same
// names to PACKAGE_ASF and PACKAGE_FLV. The comparison is exact, so a mixed-case name such as "Ts"
// is unknown.
const struct {
    const char* name;
    int type;
} kStreamFormats[] = {
    {"asf", PACKAGE_ASF_STREAM}, {"ASF", PACKAGE_ASF_STREAM}, {"flv", PACKAGE_FLV_STREAM}, {"FLV", PACKAGE_FLV_STREAM},
    {"kav", PACKAGE_KAV},        {"KAV", PACKAGE_KAV},        {"rtp", PACKAGE_RTP},        {"RTP", PACKAGE_RTP},
    {"ts", PACKAGE_TS},          {"TS", PACKAGE_TS},          {"ps", PACKAGE_PS},          {"PS", PACKAGE_PS},
    {"kxps", PACKAGE_KXPS},      {"KXPS", PACKAGE_KXPS},      {"rizori", PACKAGE_RIZORI},  {"RIZORI", PACKAGE_RIZORI},
    {"raza", PACKAGE_RAZA},      {"RAZA", PACKAGE_RAZA},
};

// The RTP parameters that setParam and getParam reach by name.
uint32_t* rtpField(RtpPackageParam& p, const char* name)
{
    // The result points into the caller's own copy of the parameters. Writing through it changes
    // nothing in the packager until that copy goes back through setRtpParam, and the pointer must
    // not outlive the copy.
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, "max_rtp_packet_length") == 0) return &p.maxPacketLength;
    if (std::strcmp(name, "rtp_sequence_number") == 0) return &p.sequenceNumber;
    if (std::strcmp(name, "rtp_timestamp") == 0) return &p.timestamp;
    if (std::strcmp(name, "rtp_ssrc") == 0) return &p.ssrc;
    if (std::strcmp(name, "rtp_audio_sample") == 0) return &p.audioSampleRate;
    if (std::strcmp(name, "rtp_payload_type") == 0) return &p.payloadType;
    if (std::strcmp(name, "rtp_packet_output_all_flag") == 0) return &p.outputAll;
    if (std::strcmp(name, "rtp_audio_payload_type") == 0) return &p.audioPayloadType;
    return nullptr;
}

IRtpPackageParams* rtpOf(CPackage* package)
{
    // Null covers both a missing packager and one of another type. The callers test m_package
    // first, so to them null means that there is nothing to set or read.
    if (package == nullptr || package->packageType() != PACKAGE_RTP) {
        return nullptr;
    }
    return dynamic_cast<IRtpPackageParams*>(package);
}

// Registration happens in the constructor, so creating one instance is enough to make the
// component available. create() returns null when memory runs out, but a component without a
// packager for an unknown name.
class CStreamPackageFactory : public IStreamPackage::IFactory {
public:
    CStreamPackageFactory() { registerFactory(IStreamPackage::iid); }
    ~CStreamPackageFactory() override { unregisterFactory(IStreamPackage::iid); }
    const char* getClassId() const override { return "Local"; }
    IStreamPackage* create(const std::string& name) override { return new (std::nothrow) CStreamPackage(name); }
};

class CFilePackageFactory : public IFilePackage::IFactory {
public:
    CFilePackageFactory() { registerFactory(IFilePackage::iid); }
    ~CFilePackageFactory() override { unregisterFactory(IFilePackage::iid); }
    const char* getClassId() const override { return "Local"; }
    IFilePackage* create(const std::string& name) override { return new (std::nothrow) CFilePackage(name); }
};

}  // namespace

// Several public numbers share a result, so the translation cannot be reversed: 4 and 25 both give
// 11, 5 and 26 give 12, and 6 and 23 give 9. A number missing from the list, such as 32, gives 0.
int32_t internalEncodeType(int64_t publicType)
{
    switch (publicType) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 11;
    case 5: return 12;
    case 6: return 9;
    case 7: return 35;
    case 13: return 129;
    case 21: return 7;
    case 22: return 8;
    case 23: return 9;
    case 24: return 10;
    case 25: return 11;
    case 26: return 12;
    case 27: return 13;
    case 28: return 14;
    case 29: return 15;
    case 30: return 16;
    case 31: return 22;
    case 33: return 26;
    case 34: return 27;
    case 35: return 28;
    case 36: return 29;
    case 37: return 30;
    case 38: return 31;
    case 39: return 32;
    case 40: return 33;
    case 41: return 34;
    default: return 0;
    }
}

void frameInfoFromMap(PropertyMap& map, const uint8_t* data, uint32_t length, uint32_t sizeField, FrameMapMode mode,
                      SGFrameInfo& frame, std::vector<SGBlockEntry>& blocks)
{
    std::memset(&frame, 0, sizeof(frame));
    // The caller chooses this value: the file component passes SG_FRAME_INFO_SIZE and the stream
    // component passes 0.
    frame.size = sizeField;
    frame.data = data;
    frame.length = length;
    // Reading with [] adds a missing key to the caller's map, so the map cannot be const here. The
    // get() calls further down do not alter it.
    frame.frameType = frameTypeOf(map["frametype"]);
    frame.frameSubType = subtypeOf(map["framesubtype"]);
    frame.encodeType = internalEncodeType(map["encodetype"]);
    if (map.has("timestamp")) {
        // Only the low 32 bits are kept, so 4294967301 arrives as 5.
        frame.timeStamp = static_cast<uint32_t>(map.get("timestamp"));
    }
    frame.dateTime = localDateTime(map);
    // The translated type decides which fields are read; those of the other kind stay zero even if
    // the map holds their keys.
    if (frame.frameType == SG_FRAME_VIDEO) {
        frame.width = static_cast<int32_t>(map.get("width"));
        frame.height = static_cast<int32_t>(map.get("height"));
        frame.frameRate = static_cast<int32_t>(map.get("rate"));
        frame.deinterlace = static_cast<int32_t>(map.get("deinterlace"));
    } else if (frame.frameType == SG_FRAME_AUDIO) {
        frame.samplesPerSec = static_cast<int32_t>(map.get("samplespersec"));
        frame.bitsPerSample = static_cast<int32_t>(map.get("bitspersample"));
        frame.channels = static_cast<int32_t>(map.get("channels"));
        if (mode == FRAME_MAP_INPUT) {
            frame.bitRate = static_cast<int32_t>(map.get("bitrate"));
        }
    }
    // The counts are cut to 32 bits but multiplied as 64-bit values, so the product cannot
    // overflow. In 32 bits, 65536 by 65536 would wrap to 0 and slip under kMaxBlocks.
    const int64_t n = static_cast<int32_t>(map.get("n_slice"));
    const int64_t m = static_cast<int32_t>(map.get("m_slice"));
    // The counts are stored even when no list is built; blockListPresent then stays 0 and blocks
    // stays null.
    frame.blocksPerRow = static_cast<int32_t>(n);
    frame.blockRows = static_cast<int32_t>(m);
    // Drops entries left from an earlier use of the vector, so a frame without a list leaves it
    // empty.
    blocks.clear();
    if (n > 0 && m > 0 && n * m <= kMaxBlocks) {
        blocks.resize(static_cast<size_t>(n * m));
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Keys count from 1 while the vector counts from 0: a 2 by 2 grid reads
            // "blockpos_left_1" to "blockpos_left_4".
            const std::string suffix = std::to_string(i + 1);
            SGBlockEntry& e = blocks[i];
            e.left = static_cast<uint16_t>(map.get("blockpos_left_" + suffix));
            e.top = static_cast<uint16_t>(map.get("blockpos_top_" + suffix));
            e.right = static_cast<uint16_t>(map.get("blockpos_right_" + suffix));
            e.bottom = static_cast<uint16_t>(map.get("blockpos_bottom_" + suffix));
            e.dataOffset = static_cast<uint32_t>(map.get("blockdata_offset_" + suffix));
            e.zero = 0;
        }
        frame.blockListPresent = 1;
        // Taken after the resize and the loop, because growing the vector later could move its
        // storage and leave this pointer dangling.
        frame.blocks = blocks.data();
    }
    frame.rotationAngle = static_cast<int32_t>(map.get("rotationangle"));
    if (mode == FRAME_MAP_INPUT) {
        frame.maTotalChannels = static_cast<uint8_t>(map.get("matotalchannels"));
        frame.maCurrentChannel = static_cast<uint8_t>(map.get("macurchannel"));
    } else {
        frame.tpCompanyType = static_cast<int16_t>(map.get("tpcompanytype"));
        frame.tpStreamHeaderLength = static_cast<int16_t>(map.get("tpstreamheaderlen"));
    }
}

int CStreamPackage::packageTypeOf(const std::string& name)
{
    for (const auto& f : kStreamFormats) {
        if (name == f.name) {
            return f.type;
        }
    }
    return -1;
}

CStreamPackage::CStreamPackage(const std::string& name)
{
    const int type = packageTypeOf(name);
    // An unknown name is no error here: the object is still built, and the calls that need a
    // packager return false.
    if (type < 0) {
        return;
    }
    m_package = createPackage(type, nullptr);
    if (m_package != nullptr) {
        // Hooked up before open(), so that a block produced while opening already has somewhere to
        // go.
        m_package->setCallback(&CStreamPackage::onOutput, this);
        m_package->open();
    }
}

CStreamPackage::~CStreamPackage()
{
    if (m_package != nullptr) {
        m_package->close();
        delete m_package;
    }
}

// Ends the object from outside, as the destructor is private; the destructor closes the packager
// before deleting it.
void CStreamPackage::destroy()
{
    delete this;
}

Ravud::CVersion CStreamPackage::getVersion() const
{
    return Ravud::CVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Nov 30 2016");
}

void CStreamPackage::onOutput(SGOutputInfo* output, void* user)
{
    CStreamPackage* self = static_cast<CStreamPackage*>(user);
    // Only the pointer and length are kept, with no copy of the bytes. A further block before
    // getOutput replaces this one, so fetch the output after each frame.
    self->m_data = output->data;
    self->m_length = output->length;
    self->m_ready = true;
}

bool CStreamPackage::inputFrame(const uint8_t* data, uint32_t length, PropertyMap& map)
{
    if (m_package == nullptr) {
        return false;
    }
    SGFrameInfo frame;
    std::vector<SGBlockEntry> blocks;
    frameInfoFromMap(map, data, length, 0, FRAME_MAP_INPUT, frame, blocks);
    // Success means the packager took the frame, not that a block is waiting; getOutput answers
    // that. Unlike the file component, a missing packager is reported here by false alone, without
    // a last error.
    if (m_package->inputFrame(&frame, nullptr) != SG_OK) {
        Ravud::setLastError(errPackageRefused);
        return false;
    }
    return true;
}

bool CStreamPackage::getOutput(StreamPackageDataPtr& out)
{
    if (!m_ready) {
        Ravud::setLastError(errPackageNoOutput);
        return false;
    }
    out = StreamPackageDataPtr(new (std::nothrow) CStreamPackageDataImpl(m_data, m_length));
    // Clearing the flag makes each block available once; a second call before new output fails
    // with errPackageNoOutput.
    m_ready = false;
    return true;
}

bool CStreamPackage::inputFrameTo(const uint8_t* data, uint32_t length, PropertyMap& map, Memory::CPacket& packet)
{
    // An invalid packet is turned down before the map is read, so the map gains no keys in that
    // case.
    if (m_package == nullptr || !packet.valid()) {
        return false;
    }
    SGFrameInfo frame;
    std::vector<SGBlockEntry> blocks;
    frameInfoFromMap(map, data, length, 0, FRAME_MAP_INPUT_TO, frame, blocks);
    if (m_package->inputFrameTo(&frame, &packet) != SG_OK) {
        Ravud::setLastError(errPackageRefused);
        return false;
    }
    return true;
}

bool CStreamPackage::setParam(const char* name, int64_t value)
{
    if (m_package == nullptr) {
        return false;
    }
    IRtpPackageParams* rtp = rtpOf(m_package);
    // Other packagers accept any name as a no-op, so a caller can set RTP parameters without
    // knowing the format.
    if (rtp == nullptr) {
        return true;
    }
    RtpPackageParam param = {};
    // The current set is read first and written back whole, so changing one field keeps the others
    // as they were.
    rtp->getRtpParam(param);
    uint32_t* field = rtpField(param, name);
    // RTP sequence numbers have 16 bits, so 65537 is stored as 1; the other fields keep 32 bits.
    // An unknown or null name changes nothing and still returns true.
    if (field != nullptr) {
        *field = std::strcmp(name, "rtp_sequence_number") == 0 ? static_cast<uint16_t>(value) : static_cast<uint32_t>(value);
        rtp->setRtpParam(param);
    }
    return true;
}

bool CStreamPackage::getParam(const char* name, int64_t& value)
{
    if (m_package == nullptr) {
        return false;
    }
    IRtpPackageParams* rtp = rtpOf(m_package);
    // Success does not mean value was written: with another packager or an unknown name it keeps
    // what the caller had in it, so set it beforehand.
    if (rtp == nullptr) {
        return true;
    }
    RtpPackageParam param = {};
    rtp->getRtpParam(param);
    uint32_t* field = rtpField(param, name);
    if (field != nullptr) {
        // Comparing addresses tells which field the name selected, without a second string
        // comparison. A stored length of 0 is reported as 1000.
        if (field == &param.maxPacketLength) {
            value = param.maxPacketLength == 0 ? 1000 : static_cast<int32_t>(param.maxPacketLength);
        } else {
            // Widened as unsigned, so an SSRC of 0xFFFFFFFF reads as 4294967295 and not as -1.
            value = *field;
        }
    }
    return true;
}

bool CStreamPackage::setParamData(const char* name, const uint8_t* data, uint32_t length)
{
    if (m_package == nullptr) {
        return false;
    }
    IRtpPackageParams* rtp = rtpOf(m_package);
    if (rtp == nullptr || name == nullptr) {
        return true;
    }
    // Extension data goes through the packager's own setParamData, whose result decides the
    // answer; the length limits below do not apply to it.
    if (std::strcmp(name, "rtp_extension_data") == 0) {
        return m_package->setParamData(data, length) == SG_OK;
    }
    const bool video = std::strcmp(name, "rtp_custom_data") == 0;
    const bool audio = std::strcmp(name, "rtp_audio_custom_data") == 0;
    if (!video && !audio) {
        return true;
    }
    // The RTP packager's own length limits hold: 127 bytes before video,
    // 4 before audio.
    if (length > (video ? 127u : 4u) || (length > 0 && data == nullptr)) {
        // Nothing has been changed at this point. A null pointer with length 0 gets past the
        // check, which allows the custom data to be set to empty.
        return false;
    }
    RtpPackageParam param = {};
    rtp->getRtpParam(param);
    // Video and audio have separate fields, so setting one sends the other back as it was read.
    if (video) {
        param.customData = data;
        param.customLength = length;
    } else {
        param.audioCustomData = data;
        param.audioCustomLength = length;
    }
    rtp->setRtpParam(param);
    return true;
}

bool CStreamPackage::getParamData(const char* name, StreamPackageDataPtr& out)
{
    if (m_package == nullptr) {
        return false;
    }
    // Names other than the extension data also return true with out left alone, so the caller has
    // to look at out and not only at the result.
    if (rtpOf(m_package) == nullptr || name == nullptr || std::strcmp(name, "rtp_extension_data") != 0) {
        return true;
    }
    // Starting from null and 0 gives out a defined empty block if the packager fills in nothing.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    m_package->getParamData(&data, &length);
    out = StreamPackageDataPtr(new (std::nothrow) CStreamPackageDataImpl(data, length));
    return true;
}

bool CStreamPackage::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    if (m_package == nullptr || list == nullptr || count == nullptr) {
        return false;
    }
    if (m_package->getSupportedEncodeTypes(kind, list, count) != SG_OK) {
        Ravud::setLastError(errPackageRefused);
        return false;
    }
    return true;
}

void init()
{
    static std::once_flag once;
    std::call_once(once, []() {
        // The creators are registered ahead of the factories, so a component made through a
        // factory finds its packager. A concurrent caller waits in call_once until the whole list
        // is done.
        registerTsPsPackagers();
        registerMp4Packager();
        registerKavWavRtpPackagers();
        registerFlvPackager();
        registerMkvPackager();
        registerAviPackager();
        registerAsfPackager();
        // Lives for the process; the registry keeps a pointer to it.
        static CStreamPackageFactory* streamFactory = new CStreamPackageFactory;
        static CFilePackageFactory* fileFactory = new CFilePackageFactory;
        (void)streamFactory;
        (void)fileFactory;
    });
}

}  // namespace StreamPackage
}  // namespace Korvex
