/*
 * Wraps the stream engine as a component that is created by stream type name and reports failures
 * through the process-wide last error. registerStreamParserComponents creates the factories; a
 * factory's create builds a CStreamParserImpl, which turns the name into a type code and prepares
 * its own CStreamAnalyzer with it. Data then goes in through inputData, and getFrame is called
 * until it returns false, each frame being converted into a property bag and a data object.
 * Internal result codes are reduced to a smaller set of public numbers before they are stored as
 * the last error.
 */
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "component/errors.h"
#include "infra/error.h"
#include "streamparser/file_parser.h"
#include "streamparser/frame_properties.h"
#include "streamparser/sp_result.h"
#include "streamparser/sp_runtime.h"
#include "streamparser/stream_parser.h"

namespace Korvex {
namespace StreamParser {

namespace {

bool unsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

// The texts of the public codes 0-9, in the GBK code page.
const Ravud::ErrorText kPublicTexts[] = {
    {0, "\xB3\xC9\xB9\xA6"},
    {1, "\xCE\xDE\xD0\xA7\xBE\xE4\xB1\xFA"},
    {2, "\xC2\xEB\xC1\xF7\xC0\xE0\xD0\xCD\xB2\xBB\xD6\xA7\xB3\xD6\xBD\xE2\xCE\xF6"},
    {3, "\xC4\xDA\xB2\xBF\xCF\xDF\xB3\xCC\xB3\xF6\xB4\xED"},
    {4, "\xB2\xCE\xCA\xFD\xD3\xD0\xCE\xF3"},
    {5,
     "\xCE\xC4\xBC\xFE\xB4\xF2\xBF\xAA\xB3\xF6\xB4\xED\xA3\xAC\xBF\xC9\xC4\xDC\xD2\xD1\xB1\xBB\xBB\xA5"
     "\xB3\xE2\xB4\xF2\xBF\xAA"},
    {6, "\xCE\xC4\xBC\xFE\xB6\xC1\xC8\xA1\xB3\xF6\xB4\xED"},
    {7, "\xC2\xEB\xC1\xF7\xB8\xF1\xCA\xBD\xD3\xD0\xCE\xF3\xA3\xAC\xCE\xDE\xB7\xA8\xBC\xCC\xD0\xF8\xBD\xE2\xCE\xF6"},
    {8, "\xC4\xDA\xB2\xBF\xBB\xBA\xB3\xE5\xD2\xE7\xB3\xF6"},
    {9, "\xCF\xB5\xCD\xB3\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3"},
};

// Several names may share a code, such as H265 and HEVC, which both give 23.
struct NameCode {
    const char* name;
    int32_t code;
};

const NameCode kNames[] = {
    {"KXPT", 3},     {"NEW", 4},      {"HB", 5},       {"AUDIO", 6},    {"PSSTD", 7},    {"PS", 7},
    {"KXSTD", 8},    {"KXAV", 8},     {"ASF", 9},      {"WMV", 9},      {"RAW", 11},     {"TSSTD", 12},
    {"TS", 12},      {"SVC", 13},     {"AVI", 14},     {"3GP", 15},     {"MOV", 15},     {"MP4", 15},
    {"CGI", 16},     {"WAV", 17},     {"FLV", 18},     {"MKV", 19},     {"RTP", 20},     {"MPEG4", 21},
    {"H263", 22},    {"H264", 22},    {"AVC", 22},     {"H265", 23},    {"HEVC", 23},    {"MPEG2", 25},
    {"SVAC", 26},    {"VOB", 28},     {"RM", 30},      {"RMVB", 30},    {"KXPS", 31},    {"HENGYI", 129},
    {"HUANGHE", 130}, {"LANGCHI", 131}, {"TDWY", 132},  {"DALI", 133},   {"LVFF", 134},   {"H3C", 135},
    {"FENGDA", 136}, {"MDVRX", 137},  {"PU8000", 138}, {"DVR", 139},    {"IFV", 140},    {"264DV", 141},
    {"ZWSJ", 142},   {"SANLI", 143},  {"HIKPRIV", 144}, {"HIKPS", 145}, {"STAR", 146},   {"LIYUAN", 147},
    {"KAER", 148},
};

// Guards g_namesBuilt and the building of g_names.
CSPMutex g_namesLock;
bool g_namesBuilt = false;
std::map<std::string, int32_t>* g_names = nullptr;
void* g_factory = nullptr;
void* g_fileFactory = nullptr;

// Stores the public number of an internal code as the last error.
void mapResult(int code) { Ravud::setLastError(static_cast<uint32_t>(ErrorCodeToPublic(code))); }

}  // namespace

// The default bodies refuse every call with errNotSupported, so an implementation overrides just
// what it supports. CStreamParserImpl replaces the six named operations and leaves the reserved
// ones as they are.
bool IStreamParser::inputData(const void*, int32_t) { return unsupported(); }
bool IStreamParser::getFrame(PropertyMap&, Memory::TSharedPtr<IStreamParserData>&) { return unsupported(); }
bool IStreamParser::reset() { return unsupported(); }
bool IStreamParser::setParam(const char*, int64_t) { return unsupported(); }
bool IStreamParser::getParam(const char*, int64_t&) { return unsupported(); }
bool IStreamParser::setKey(const char*, const void*, int32_t) { return unsupported(); }
bool IStreamParser::reserved1() { return unsupported(); }
bool IStreamParser::reserved2() { return unsupported(); }
bool IStreamParser::reserved3() { return unsupported(); }
bool IStreamParser::reserved4() { return unsupported(); }
bool IStreamParser::reserved5() { return unsupported(); }
bool IStreamParser::reserved6() { return unsupported(); }
bool IStreamParser::reserved7() { return unsupported(); }
bool IStreamParser::reserved8() { return unsupported(); }
bool IStreamParser::reserved9() { return unsupported(); }
bool IStreamParser::reserved10() { return unsupported(); }
bool IStreamParser::reserved11() { return unsupported(); }
bool IStreamParser::reserved12() { return unsupported(); }
bool IStreamParser::reserved13() { return unsupported(); }
bool IStreamParser::reserved14() { return unsupported(); }
bool IStreamParser::reserved15() { return unsupported(); }
bool IStreamParser::reserved16() { return unsupported(); }
bool IStreamParser::reserved17() { return unsupported(); }
bool IStreamParser::reserved18() { return unsupported(); }
bool IStreamParser::reserved19() { return unsupported(); }
bool IStreamParser::reserved20() { return unsupported(); }
bool IStreamParser::reserved21() { return unsupported(); }
bool IStreamParser::reserved22() { return unsupported(); }
bool IStreamParser::reserved23() { return unsupported(); }
bool IStreamParser::reserved24() { return unsupported(); }
bool IStreamParser::reserved25() { return unsupported(); }

int32_t StreamTypeNameToCode(const char* name)
{
    // Null, UNKNOWN and names missing from the table all give 0. The comparison is exact and
    // case-sensitive: H264 gives 22, but h264 gives 0.
    if (name == nullptr || std::string(name) == "UNKNOWN") {
        return 0;
    }
    {
        CSPAutoMutexLock lock(&g_namesLock);
        if (!g_namesBuilt) {
            // Built once and kept for the process: lookups may come at exit.
            g_names = new std::map<std::string, int32_t>();
            for (const NameCode& entry : kNames) {
                g_names->emplace(entry.name, entry.code);
            }
            g_namesBuilt = true;
        }
    }
    // The search can run outside the lock because nothing changes the map once it is built.
    // Passing through the lock first is still needed, so that this thread sees the finished map.
    auto it = g_names->find(name);
    return it != g_names->end() ? it->second : 0;
}

// Several internal codes fall together, for example 8 and 10 both become 6, so the internal cause
// cannot be recovered from the public number. A code without a case becomes 0, so a new internal
// code needs its own entry here.
int32_t ErrorCodeToPublic(int32_t code)
{
    switch (code) {
    case 1:
        return 1;
    case 2:
    case 3:
    case 15:
        return 2;
    case 4:
    case 5:
        return 3;
    case 6:
    case 7:
        return 4;
    case 11:
        return 5;
    case 8:
    case 10:
        return 6;
    case 9:
        return 7;
    case 12:
        return 8;
    case 13:
        return 9;
    case 14:
        return 10;
    default:
        return 0;
    }
}

// Constructing the object is what registers it, and destroying it would withdraw the registration.
// It must therefore exist as long as parsers are to be created by name.
CStreamParserImpl::CFactory::CFactory() { registerFactory(IStreamParser::iid); }

CStreamParserImpl::CFactory::~CFactory() { unregisterFactory(IStreamParser::iid); }

IStreamParser* CStreamParserImpl::CFactory::create(const char* streamType)
{
    // Returns null when there is no memory for the object. An unlisted type name is not refused
    // here; it reaches the engine as code 0.
    return new (std::nothrow) CStreamParserImpl(streamType);
}

// The engine gets a buffer size of 512000. A null creator makes it use CreateStreamAnalyzerByType.
CStreamParserImpl::CStreamParserImpl(const char* streamType, StreamAnalyzerCreator creator)
    : m_engine(512000, creator)
{
    m_engine.InitWithType(StreamTypeNameToCode(streamType));
}

// The object must have come from new, as in CFactory::create, and must not be touched after this
// call.
void CStreamParserImpl::destroy() { delete this; }

Ravud::CVersion CStreamParserImpl::getVersion() const
{
    return Ravud::CVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Dec  1 2016");
}

bool CStreamParserImpl::inputData(const void* data, int32_t length)
{
    int code = m_engine.InputData(static_cast<const uint8_t*>(data), length);
    // Stored on success as well, so the last error describes this call and not an earlier one. A
    // false result does not rule out frames: those queued before the error can still be fetched.
    mapResult(code);
    return code == SP_OK;
}

bool CStreamParserImpl::getFrame(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data)
{
    SPFrameInfo info{};
    // An empty queue is the normal end of the frames from one block. It returns false without
    // changing the last error, so the result of the preceding inputData stays readable.
    if (m_engine.GetFrame(&info) != SP_OK) {
        return false;
    }
    data = FrameInfoToProperties(&info, nullptr, nullptr, bag);
    return true;
}

bool CStreamParserImpl::reset()
{
    mapResult(m_engine.Reset());
    return true;
}

bool CStreamParserImpl::setParam(const char* name, int64_t value) { return m_engine.SetParam(name, value); }

bool CStreamParserImpl::getParam(const char* name, int64_t& value)
{
    // Answered from the engine's stored type, without creating a parser or starting detection.
    // Other names go to the engine, which needs a parser to answer them.
    if (name != nullptr && std::string(name) == "streamtype") {
        value = PublicStreamType(static_cast<uint32_t>(m_engine.GetStreamType()));
        return true;
    }
    return m_engine.GetParam(name, &value);
}

bool CStreamParserImpl::setKey(const char* name, const void* key, int32_t length)
{
    // A wrong name or a null key returns false and leaves the last error as it was; only the
    // result of the engine's SetKey is stored.
    if (name == nullptr || key == nullptr || std::string(name) != "encryptkey_aes") {
        return false;
    }
    int code = m_engine.SetKey(1, static_cast<const uint8_t*>(key), length);
    mapResult(code);
    return code == SP_OK;
}

void registerStreamParserComponents()
{
    static std::once_flag once;
    // Repeated or simultaneous calls create the factories once. The message table below lies
    // outside this block and is set on each call.
    std::call_once(once, [] {
        // Kept for the life of the process; factories must outlive every
        // lookup, including those made while other statics are destroyed.
        g_factory = new CStreamParserImpl::CFactory();
        g_fileFactory = new CFileParserImpl::CFactory();
    });
    Ravud::setErrorMessages(kPublicTexts);
}

}  // namespace StreamParser
}  // namespace Korvex
