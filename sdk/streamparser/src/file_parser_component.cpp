/*
 * Offers the file analysis engine as an IFileParser component that reports through a bool and the
 * last error. The interface's own methods all fail as unsupported, so an implementation overrides
 * just what it provides. CFileParserImpl keeps the path in open and starts the engine in
 * startIndex, giving it static trampolines and its own address as user data. The trampolines turn
 * frames into property bags for the caller's callback and store the file summary under
 * m_infoMutex, since the engine's thread may write it while a caller reads it.
 */
#include <cstring>
#include <new>
#include <string>

#include "component/errors.h"
#include "infra/error.h"
#include "streamparser/file_parser.h"
#include "streamparser/frame_properties.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_parser.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Sets the error and yields false together, so each default below can be a single return.
bool fileParserUnsupported()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

// Called for success too, so the last error then holds the mapping of SP_OK and not an older
// failure.
void mapFileParserResult(int code) { Ravud::setLastError(static_cast<uint32_t>(ErrorCodeToPublic(code))); }

}  // namespace

bool IFileParser::open(const char*) { return fileParserUnsupported(); }
bool IFileParser::close() { return fileParserUnsupported(); }
bool IFileParser::startIndex(IndexProc) { return fileParserUnsupported(); }
bool IFileParser::getProgress(int32_t&) { return fileParserUnsupported(); }
bool IFileParser::getFrameByOffset(PropertyMap&, Memory::TSharedPtr<IStreamParserData>&) { return fileParserUnsupported(); }
bool IFileParser::getFileInfo(PropertyMap&) { return fileParserUnsupported(); }
bool IFileParser::setKey(const char*, const void*, int32_t) { return fileParserUnsupported(); }
bool IFileParser::reserved1() { return fileParserUnsupported(); }
bool IFileParser::reserved2() { return fileParserUnsupported(); }
bool IFileParser::reserved3() { return fileParserUnsupported(); }
bool IFileParser::reserved4() { return fileParserUnsupported(); }
bool IFileParser::reserved5() { return fileParserUnsupported(); }
bool IFileParser::reserved6() { return fileParserUnsupported(); }
bool IFileParser::reserved7() { return fileParserUnsupported(); }
bool IFileParser::reserved8() { return fileParserUnsupported(); }
bool IFileParser::reserved9() { return fileParserUnsupported(); }
bool IFileParser::reserved10() { return fileParserUnsupported(); }
bool IFileParser::reserved11() { return fileParserUnsupported(); }
bool IFileParser::reserved12() { return fileParserUnsupported(); }
bool IFileParser::reserved13() { return fileParserUnsupported(); }
bool IFileParser::reserved14() { return fileParserUnsupported(); }
bool IFileParser::reserved15() { return fileParserUnsupported(); }
bool IFileParser::reserved16() { return fileParserUnsupported(); }
bool IFileParser::reserved17() { return fileParserUnsupported(); }
bool IFileParser::reserved18() { return fileParserUnsupported(); }
bool IFileParser::reserved19() { return fileParserUnsupported(); }
bool IFileParser::reserved20() { return fileParserUnsupported(); }
bool IFileParser::reserved21() { return fileParserUnsupported(); }
bool IFileParser::reserved22() { return fileParserUnsupported(); }
bool IFileParser::reserved23() { return fileParserUnsupported(); }
bool IFileParser::reserved24() { return fileParserUnsupported(); }

// The interface is registered for exactly as long as this factory object lives.
CFileParserImpl::CFactory::CFactory() { registerFactory(IFileParser::iid); }

CFileParserImpl::CFactory::~CFactory() { unregisterFactory(IFileParser::iid); }

// Returns null when memory runs out. The type code is not checked here; it is first used when
// startIndex passes it to the engine.
IFileParser* CFileParserImpl::CFactory::create(const char* streamType)
{
    return new (std::nothrow) CFileParserImpl(streamType);
}

CFileParserImpl::CFileParserImpl(const char* streamType) : m_streamType(StreamTypeNameToCode(streamType))
{
    std::memset(&m_fileInfo, 0, sizeof(m_fileInfo));
}

// Stops the engine while the members are still alive, because the engine holds this object's
// address and calls into it.
CFileParserImpl::~CFileParserImpl() { close(); }

// Matches the new in create; the pointer must not be used after this call.
void CFileParserImpl::destroy() { delete this; }

Ravud::CVersion CFileParserImpl::getVersion() const
{
    return Ravud::CVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Dec  1 2016");
}

bool CFileParserImpl::open(const char* path)
{
    if (path == nullptr) {
        Ravud::setLastError(1);
        return false;
    }
    m_path = path;
    // A trial open through a temporary object, to report an unusable path early. The engine is
    // given the path, not this handle, when indexing starts.
    if (!CreateFileManipulate(path, 0)->IsOpen()) {
        Ravud::setLastError(5);
        return false;
    }
    return true;
}

bool CFileParserImpl::close()
{
    // Closing reports true in every case; the outcome of stopping is found only in the last error.
    mapFileParserResult(m_engine.Stop());
    return true;
}

bool CFileParserImpl::startIndex(IndexProc callback)
{
    // The engine's thread is joined before the callback is replaced.
    if (m_engine.IsStarted()) {
        m_engine.Stop();
    }
    m_callback = callback;
    // The object passes itself as user data, so it must outlive the run, which the destructor
    // ensures by stopping the engine.
    const int32_t code = m_engine.Start(m_streamType, m_path.c_str(), IndexTrampoline, FileInfoTrampoline, this);
    mapFileParserResult(code);
    return code == SP_OK;
}

bool CFileParserImpl::getProgress(int32_t& percent)
{
    const int32_t code = m_engine.GetProgress(&percent);
    mapFileParserResult(code);
    return code == SP_OK;
}

SPFileInfo CFileParserImpl::FileInfoCopy()
{
    // Copies under the lock, so callers can use the result without holding it.
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_fileInfo;
}

bool CFileParserImpl::getFrameByOffset(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data)
{
    // These three keys are among those written for each frame given to the index callback, so the
    // caller can pass such a bag back to fetch the frame.
    const int64_t number = bag["fileindex"];
    const int64_t offset = bag["fileoffset"];
    const int64_t headerLength = bag["headerlen"];
    SPIndexInfo index;
    std::memset(&index, 0, sizeof(index));
    // With fileoffset 1000 and headerlen 24 the body is placed at 1024.
    index.bodyOffset = offset + headerLength;
    index.frameOffset = offset;
    index.indexNumber = static_cast<int32_t>(number);
    SPFrameInfo frame;
    std::memset(&frame, 0, sizeof(frame));
    const int32_t code = m_engine.GetFrameByIndexInfo(&index, &frame);
    if (code != SP_OK) {
        mapFileParserResult(code);
        return false;
    }
    const SPFileInfo info = FileInfoCopy();
    // The caller's bag serves as output too: the frame, index and file values are written into the
    // one that carried the request.
    data = FrameInfoToProperties(&frame, &index, &info, bag);
    return true;
}

bool CFileParserImpl::getFileInfo(PropertyMap& bag)
{
    // Until a run has delivered a summary, the values are the zeros set in the constructor.
    FileInfoToProperties(FileInfoCopy(), bag);
    return true;
}

bool CFileParserImpl::setKey(const char* name, const void* key, int32_t length)
{
    if (name == nullptr || key == nullptr) {
        return false;
    }
    // Other key names are accepted and ignored, with the last error left as it was.
    if (std::strcmp(name, "encryptkey_aes") != 0) {
        return true;
    }
    const int32_t code = m_engine.SetKey(1, static_cast<const uint8_t*>(key), length);
    mapFileParserResult(code);
    return code == SP_OK;
}

int32_t CFileParserImpl::IndexTrampoline(CFileAnalyzer*, SPFrameInfo* frame, SPIndexInfo* index, int32_t progress,
                                         void* user)
{
    if (user == nullptr) {
        return 0;
    }
    CFileParserImpl* self = static_cast<CFileParserImpl*>(user);
    PropertyMap bag;
    // Takes a copy, so m_infoMutex is not held while the caller's callback runs and the callback
    // may itself call getFileInfo.
    const SPFileInfo info = self->FileInfoCopy();
    Memory::TSharedPtr<IStreamParserData> data = FrameInfoToProperties(frame, index, &info, bag);
    bag["process"] = progress;
    if (self->m_callback.empty()) {
        return 0;
    }
    // The callback's false reaches the engine as -1; without a callback the frame counts as
    // handled.
    return self->m_callback(bag, data) ? 0 : -1;
}

int32_t CFileParserImpl::FileInfoTrampoline(CFileAnalyzer*, SPFileInfo* info, void* user)
{
    if (user != nullptr && info != nullptr) {
        CFileParserImpl* self = static_cast<CFileParserImpl*>(user);
        std::lock_guard<std::mutex> lock(self->m_infoMutex);
        // Copies the whole record, so nothing here depends on the engine's pointer after the
        // return.
        self->m_fileInfo = *info;
    }
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
