/*
 * Converts media data between container formats by wrapping numeric handles of the shared
 * CStreamConvManager in three kinds of object: stream to file, file to file and stream to stream.
 * A target name is first mapped to a numeric code, opening creates the manager handle, and input
 * then goes to the manager under that handle. Results go to a path, to a data callback, or into a
 * buffer that the caller polls. Closing has to stop the conversion, read its file count and
 * release the handle, in that order, and a handle of 0 means nothing is open. File to file does
 * the feeding on its own thread and shares progress, file count and pending error with callers
 * through atomics. init() registers the factories that create these objects by interface.
 */
#include "streampackage_convertor/stream_convertor.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "infra/error.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/mp4_file.h"
#include "streamparser/stream_type.h"
#include "streampackage_convertor/stream_conv_manager.h"

namespace Korvex {
namespace StreamConvertor {

namespace {

// One name with two codes, because a format can be written as a file, as a stream or as both. A
// code of -1 means the format has no such form: "flv" is 6 as a file and 9 as a stream, while "ps"
// is -1 as a file and 1 as a stream.
struct TargetName {
    const char* lower;
    const char* upper;
    int fileCode;
    int streamCode;
};

const TargetName kTargets[] = {
    {"asf", "ASF", 7, 8},          {"flv", "FLV", 6, 9},          {"mp464", "MP464", 18, -1},
    {"mov64", "MOV64", 19, -1},    {"mp4noseek", "MP4NOSEEK", 10, -1}, {"mp4", "MP4", 3, -1},
    {"mov", "MOV", 17, -1},        {"avi", "AVI", 13, -1},        {"kav", "KAV", 11, 12},
    {"wav", "WAV", 20, -1},        {"kxps", "KXPS", 21, 22},      {"ps", "PS", -1, 1},
    {"raza", "RAZA", -1, 4},       {"rizori", "RIZORI", -1, 5},   {"ts", "TS", -1, 0},
    {"rtp", "RTP", -1, 2},         {"ts_new", "TS_NEW", -1, 15},  {"ps_new", "PS_NEW", -1, 16},
    {"mp4frag", "MP4FRAG", 23, -1},
};

const TargetName* findTarget(const std::string& name)
{
    for (const TargetName& t : kTargets) {
        // Only the all-lower and all-upper spellings match, so "mp4" and "MP4" are found but "Mp4"
        // is not.
        if (name == t.lower || name == t.upper) {
            return &t;
        }
    }
    return nullptr;
}

CStreamConvManager& manager()
{
    return CStreamConvManager::instance();
}

Ravud::CVersion convertorVersion()
{
    return Ravud::CVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Dec  1 2016");
}

template <class I, class C>
class CConvertorFactory : public I::IFactory {
public:
    CConvertorFactory() { this->registerFactory(I::iid); }
    ~CConvertorFactory() override { this->unregisterFactory(I::iid); }
    const char* getClassId() const override { return "Local"; }
    I* create(const std::string& source, const std::string& target) override
    {
        // Failed allocation gives the caller null instead of an exception. The object is given up
        // later through its destroy(), which deletes it.
        return new (std::nothrow) C(source, target);
    }
};

}  // namespace

int fileTargetOf(const std::string& name)
{
    // An unknown name and a name without a file form both give -1, so the caller can't tell them
    // apart from the result.
    const TargetName* t = findTarget(name);
    return t == nullptr ? -1 : t->fileCode;
}

int streamTargetOf(const std::string& name)
{
    const TargetName* t = findTarget(name);
    return t == nullptr ? -1 : t->streamCode;
}

// ---- StreamToFile and FileToFile ----

CFileTargetBase::~CFileTargetBase()
{
    // Covers an object destroyed while still open. closeConversion() and CFileToFile::stop() set
    // the handle to 0 after releasing it, so it isn't released twice.
    if (m_handle != 0) {
        manager().release(m_handle);
    }
}

void CFileTargetBase::onOutput(const uint8_t* data, uint32_t length, int64_t position, int64_t origin, void* user)
{
    // The manager knows only a plain function and a pointer; user is the this that openCallback()
    // passed in, so the object must outlive its handle.
    CFileTargetBase* self = static_cast<CFileTargetBase*>(user);
    if (self->m_dataCallback.empty()) {
        return;
    }
    PropertyMap map;
    map["fileoffset"] = position;
    map["offsettype"] = origin;
    CStreamConvertorDataImpl chunk(data, static_cast<int32_t>(length));
    self->m_dataCallback(map, chunk);
}

void CFileTargetBase::onError(int code, void* user)
{
    // Only notes the code; the user's callback runs later, from reportPendingError(). A second
    // error before that replaces the first: codes 3 and then 7 are reported as 7 alone.
    static_cast<CFileTargetBase*>(user)->m_pendingError.store(code);
}

void CFileTargetBase::reportPendingError()
{
    // Taking and clearing the code is one atomic step, so an error stored by another thread just
    // afterwards is kept for the next call. 0 stands for no error, and a code taken while no
    // callback is set is dropped.
    const int code = m_pendingError.exchange(0);
    if (code != 0 && !m_errorCallback.empty()) {
        m_errorCallback(code);
    }
}

bool CFileTargetBase::openFile(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    // Creating the file here tests the path before a conversion exists for it. It is closed again
    // at once because the manager is given the path, not this open file.
    if (!m_destination.open(path, Ravud::fileAccessWrite | Ravud::fileCreate)) {
        Ravud::setLastError(5);
        return false;
    }
    m_destination.close();
    int32_t handle = 0;
    // The pre-header length is handed over only at creation, so "preheaderlen" has to be set
    // before opening. The same holds for openCallback().
    const int result = manager().createFileConvertor(m_target, path, &handle, static_cast<uint32_t>(m_preHeader));
    if (result != 0) {
        Ravud::setLastError(static_cast<uint32_t>(result));
        return false;
    }
    m_handle = handle;
    return true;
}

bool CFileTargetBase::openCallback(const ConvertorDataCallback& callback)
{
    if (callback.empty()) {
        return false;
    }
    // Stored before the convertor is created, so that output produced as early as the creation
    // call would already find it.
    m_dataCallback = callback;
    int32_t handle = 0;
    const int result = manager().createCallbackConvertor(m_target, &CFileTargetBase::onOutput, this, &handle,
                                                         static_cast<uint32_t>(m_preHeader));
    if (result != 0) {
        Ravud::setLastError(static_cast<uint32_t>(result));
        return false;
    }
    m_handle = handle;
    return true;
}

bool CFileTargetBase::closeConversion()
{
    // Closing twice, or closing what was never opened, counts as success.
    if (m_handle == 0) {
        return true;
    }
    // A failed stop is remembered, not returned at once, so that the handle is still released. The
    // file count is read in between because it needs the handle, and after the stop because the
    // stop may still write the tail.
    const int stopped = manager().stop(m_handle);
    m_properties["filecount"] = manager().getFileCount(m_handle, "filecount");
    manager().release(m_handle);
    m_handle = 0;
    if (stopped != 0) {
        Ravud::setLastError(static_cast<uint32_t>(stopped));
        return false;
    }
    return true;
}

bool CFileTargetBase::setParamCommon(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    if (std::strcmp(name, "convertmode") == 0) {
        if (value != 0 && value != 1) {
            return false;
        }
        if (m_handle != 0) {
            manager().setConvertMode(m_handle, value);
        }
        return true;
    }
    if (std::strcmp(name, "preheaderlen") == 0) {
        // The upper bound keeps the cast below lossless: 2147483647 is accepted and 2147483648 is
        // refused.
        if (value < 0 || value > 0x7FFFFFFF) {
            return false;
        }
        m_preHeader = static_cast<int32_t>(value);
        return true;
    }
    return false;
}

bool CFileTargetBase::getOutputCommon(StreamConvertorDataPtr& out, PropertyMap& where)
{
    if (m_handle == 0) {
        return false;
    }
    StreamPackage::SGIndexData index = {};
    const int result = manager().getOutputData(m_handle, &index);
    // Only a positive result with a non-empty block counts as output. Anything else returns false
    // and leaves out and where untouched, so a caller can poll until it gets false.
    if (result <= 0 || index.data == nullptr || index.length == 0) {
        return false;
    }
    out = StreamConvertorDataPtr(new (std::nothrow) CStreamConvertorDataImpl(index.data, static_cast<int32_t>(index.length)));
    where["seekpos"] = static_cast<int64_t>(index.seekPosition);
    where["seektype"] = static_cast<int64_t>(static_cast<int32_t>(index.seekType));
    return true;
}

bool CFileTargetBase::setExtInfoCommon(const char* name, const uint8_t* data, int32_t length)
{
    // The AES key is the only extended value a file target takes; other names, like missing or
    // empty data, are refused.
    if (name == nullptr || data == nullptr || length <= 0 || std::strcmp(name, "encryptkey_aes") != 0) {
        return false;
    }
    manager().setEncryptKey(m_handle, 1, data, length);
    return true;
}

bool CFileTargetBase::getParamCommon(const char* name, int64_t* value)
{
    // The one property stored by the code here is "filecount", written when a conversion is closed
    // or stopped, so ask for it after that.
    if (name == nullptr || value == nullptr) {
        return false;
    }
    *value = m_properties[name];
    return true;
}

bool CFileTargetBase::setErrorCallbackCommon(const ConvertorErrorCallback& callback)
{
    if (callback.empty()) {
        return false;
    }
    // Set before the manager learns of onError, so an error raised straight away can be delivered.
    // The callback then runs on whichever thread calls reportPendingError(): the caller of
    // inputData() for stream to file, the worker thread for file to file.
    m_errorCallback = callback;
    manager().setErrorCallback(&CFileTargetBase::onError, this, m_handle);
    return true;
}

// The source name is not used; the target alone selects the convertor.
CStreamToFile::CStreamToFile(const std::string&, const std::string& target) : CFileTargetBase(target) {}

void CStreamToFile::destroy()
{
    // The object must have come from new, as the factory makes it, and must not be touched after
    // this call.
    delete this;
}

Ravud::CVersion CStreamToFile::getVersion() const
{
    return convertorVersion();
}

bool CStreamToFile::openStream(const ConvertorDataCallback& callback)
{
    return openCallback(callback);
}

bool CStreamToFile::open(const char* path)
{
    return openFile(path);
}

bool CStreamToFile::inputData(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 0 || m_handle == 0) {
        return false;
    }
    const int result = manager().inputData(m_handle, data, length);
    // Done before the result is checked, so the error callback also runs for input that the
    // manager rejects.
    reportPendingError();
    if (result != 0) {
        Ravud::setLastError(static_cast<uint32_t>(result));
        return false;
    }
    return true;
}

bool CStreamToFile::close()
{
    return closeConversion();
}

bool CStreamToFile::setParam(const char* name, int64_t value)
{
    return setParamCommon(name, value);
}

bool CStreamToFile::getOutput(StreamConvertorDataPtr& out, PropertyMap& where)
{
    return getOutputCommon(out, where);
}

bool CStreamToFile::setExtInfo(const char* name, const uint8_t* data, int32_t length)
{
    return setExtInfoCommon(name, data, length);
}

bool CStreamToFile::getParam(const char* name, int64_t* value)
{
    return getParamCommon(name, value);
}

bool CStreamToFile::setCallback(const ConvertorErrorCallback& callback)
{
    return setErrorCallbackCommon(callback);
}

CFileToFile::CFileToFile(const std::string&, const std::string& target)
    : CFileTargetBase(target), Ravud::CThread("FileToFileThread", Ravud::CThread::priorityNormal, Ravud::CThread::policyNormal)
{
}

CFileToFile::~CFileToFile()
{
    // The thread uses the members and the manager handle. It has to end here, before the members
    // are destroyed and the base destructor releases the handle.
    DestroyThread();
}

void CFileToFile::destroy()
{
    delete this;
}

Ravud::CVersion CFileToFile::getVersion() const
{
    return convertorVersion();
}

bool CFileToFile::openSource(const char* source)
{
    if (!m_source.open(source, Ravud::fileAccessRead | Ravud::fileNoInherit)) {
        Ravud::setLastError(5);
        return false;
    }
    // The length serves both to find the end of the input and to compute progress. The path is
    // kept as well because a file parser opens the source by itself instead of reading through
    // m_source.
    m_sourceLength = m_source.getLength();
    m_sourcePath = source;
    m_progress.store(0);
    return true;
}

bool CFileToFile::openStream(const char* source, const ConvertorDataCallback& callback)
{
    if (source == nullptr || callback.empty() || !openSource(source)) {
        return false;
    }
    return openCallback(callback);
}

bool CFileToFile::open(const char* source, const char* destination)
{
    if (source == nullptr || destination == nullptr || !openSource(source)) {
        return false;
    }
    return openFile(destination);
}

bool CFileToFile::start(const ConvertorErrorCallback& callback)
{
    // An empty callback leaves an earlier one in place.
    if (!callback.empty()) {
        setErrorCallbackCommon(callback);
    }
    // An earlier run must be over before its results are reset. -1 marks the file count as not
    // known yet, which getParam() relies on. Open first: the thread returns at once if there is no
    // handle.
    DestroyThread();
    m_finishedFiles.store(-1);
    return CreateThread();
}

namespace {

// Feeds each frame the file parser finds to the conversion; the parser
// stops when the thread is asked to end.
class CIndexToConversion : public StreamParser::IIndexCallBack {
public:
    CIndexToConversion(int32_t handle, StreamParser::IFileAnalzyer* parser, std::atomic<int32_t>* progress,
                       const std::function<bool()>& running)
        : m_handle(handle), m_parser(parser), m_progress(progress), m_running(running)
    {
    }
    int32_t OnIndex(StreamParser::SPIndexInfo*, StreamParser::SPFrameInfo* frame) override
    {
        // An entry without frame data has nothing to convert, but progress and the stop request
        // are still handled for it.
        if (frame->frame != nullptr) {
            CStreamConvManager::instance().inputFrame(m_handle, frame);
        }
        int32_t progress = 0;
        m_parser->GetProgress(&progress);
        // 100 is held back until the conversion has been stopped, because CFileToFile::stop()
        // reads 100 as "already stopped".
        m_progress->store(progress >= 100 ? 99 : progress);
        // This is where a parse can be interrupted: ParseFile() runs inside the worker thread, so
        // the thread's own loop condition isn't looked at until it returns.
        if (!m_running()) {
            m_parser->Stop();
        }
        return 0;
    }
    int32_t OnFileInfo(StreamParser::SPFileInfo*) override { return 0; }

private:
    int32_t m_handle;
    // Borrowed, like the progress pointer; convertIndexedFile() owns the parser and keeps it alive
    // until parsing ends.
    StreamParser::IFileAnalzyer* m_parser;
    std::atomic<int32_t>* m_progress;
    std::function<bool()> m_running;
};

// An ISO media file starts with a box: four bytes of size, then four of type. A start of 00 00 00
// 18 "ftyp" therefore matches at offset 4. Files may open with a box other than "ftyp", hence the
// list. All eight bytes must have been read.
bool IsIsoMediaStart(const uint8_t head[8])
{
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide"};
    for (const char* type : kTypes) {
        if (std::memcmp(head + 4, type, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Picks a parser by the first bytes of the source, not by its name. False sends threadProc() on to
// feeding raw blocks, which is the normal way for formats that have no parser here.
bool CFileToFile::convertIndexedFile()
{
    // ASF, like MP4, is read through its file parser: its payloads come in
    // packets that only the file layout ties together. Matroska and IFV
    // keep their frames where only the file's own tables find them.
    static const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static const uint8_t kEbmlHeader[4] = {0x1A, 0x45, 0xDF, 0xA3};
    static const uint8_t kIfvHeader[16] = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    uint8_t head[16] = {};
    const int64_t got = m_source.read(head, sizeof(head));
    // The raw path reads from the same m_source, so it must start again at the first byte.
    m_source.seek(0, 0);
    std::unique_ptr<StreamParser::IFileAnalzyer> parser;
    // Each test first checks that enough bytes were read, so the zeros that fill a short head are
    // never taken for file content. A 5-byte file can only match the 4-byte EBML mark.
    if (got >= 8 && IsIsoMediaStart(head)) {
        parser.reset(new (std::nothrow) StreamParser::CMP4File);
    } else if (got == static_cast<int64_t>(sizeof(head)) && std::memcmp(head, kAsfHeader, 16) == 0) {
        parser.reset(StreamParser::CreateFileAnalyzerByType(StreamParser::SP_STREAM_ASF));
    } else if (got >= 4 && std::memcmp(head, kEbmlHeader, 4) == 0) {
        parser.reset(StreamParser::CreateFileAnalyzerByType(StreamParser::SP_STREAM_MKV));
    } else if (got == static_cast<int64_t>(sizeof(head)) && std::memcmp(head, kIfvHeader, 16) == 0) {
        parser.reset(StreamParser::CreateFileAnalyzerByType(StreamParser::SP_STREAM_IFV));
    }
    if (!parser) {
        return false;
    }
    CIndexToConversion feed(m_handle, parser.get(), &m_progress, [this] { return looping(); });
    return parser->ParseFile(StreamParser::CreateFileManipulate(m_sourcePath.c_str(), 0), &feed) == 0;
}

void CFileToFile::threadProc()
{
    if (m_handle == 0) {
        return;
    }
    if (convertIndexedFile()) {
        // The order matters to other threads: the stop completes the output, the count is taken
        // next, and 100 is published last. Whoever sees 100 can already read the final count.
        manager().stop(m_handle);
        m_finishedFiles.store(manager().getFileCount(m_handle, "filecount"));
        m_progress.store(100);
        reportPendingError();
        return;
    }
    std::vector<uint8_t> block(10240);
    // Leaving because the thread was asked to end skips the finishing steps below. Progress then
    // stays under 100, and stop() finishes the conversion instead.
    while (looping() && m_source.isOpen()) {
        // Reading at the end would only log a failed read.
        const uint64_t left = m_source.getPosition() < m_sourceLength ? m_sourceLength - m_source.getPosition() : 0;
        // A 25000-byte source is read as 10240, 10240 and 4520 bytes; then left is 0, n is 0 and
        // the end is handled. A read that returns nothing before the end is treated the same way.
        const int64_t n = left == 0 ? 0 : m_source.read(block.data(), left < block.size() ? left : block.size());
        if (n > 0) {
            manager().inputData(m_handle, block.data(), static_cast<int32_t>(n));
            if (m_sourceLength != 0) {
                // Multiplying before dividing keeps the percentage in whole numbers: after 10240
                // of 25000 bytes it is 40, after 20480 it is 81. The last block gives 100, which
                // is stored as 99.
                int32_t progress = static_cast<int32_t>(m_source.getPosition() * 100 / m_sourceLength);
                // 100 is kept for the end.
                m_progress.store(progress >= 100 ? 99 : progress);
            }
            reportPendingError();
            continue;
        }
        // The end: write the tail once, then the thread is done; stop only
        // joins it.
        manager().stop(m_handle);
        m_finishedFiles.store(manager().getFileCount(m_handle, "filecount"));
        m_progress.store(100);
        reportPendingError();
        return;
    }
}

bool CFileToFile::getProgress(int32_t* progress)
{
    if (progress != nullptr) {
        *progress = m_progress.load();
    }
    return true;
}

bool CFileToFile::stop()
{
    if (m_handle == 0) {
        return false;
    }
    // The thread must be gone before the handle is released and the source closed, since it uses
    // both.
    DestroyThread();
    // At 100 the thread has already stopped the conversion itself. A lower value means it was cut
    // short or never started, so the stop is made here, once in either case.
    if (m_progress.load() != 100) {
        manager().stop(m_handle);
        m_progress.store(100);
    }
    m_properties["filecount"] = manager().getFileCount(m_handle, "filecount");
    manager().release(m_handle);
    m_handle = 0;
    m_source.close();
    return true;
}

bool CFileToFile::setParam(const char* name, int64_t value)
{
    return setParamCommon(name, value);
}

bool CFileToFile::getOutput(StreamConvertorDataPtr& out, PropertyMap& where)
{
    return getOutputCommon(out, where);
}

bool CFileToFile::setExtInfo(const char* name, const uint8_t* data, int32_t length)
{
    return setExtInfoCommon(name, data, length);
}

bool CFileToFile::getParam(const char* name, int64_t* value)
{
    // Lets the count be read as soon as the thread has finished, before stop() has stored it as a
    // property. After a run that was cut short the value is still -1, and the stored property is
    // used.
    if (name != nullptr && value != nullptr && std::strcmp(name, "filecount") == 0 && m_finishedFiles.load() >= 0) {
        *value = m_finishedFiles.load();
        return true;
    }
    return getParamCommon(name, value);
}

// ---- StreamToStream ----

CStreamToStream::CStreamToStream(const std::string& source, const std::string& target)
    : m_source(source == "rtp" || source == "RTP" ? 20 : (source == "ts" || source == "TS") ? 12 : 0),
      m_target(streamTargetOf(target))
{
    // These two codes, "ts_new" and "ps_new", work on a package convertor instead of a handle.
    // m_package then takes input through inputRawData() and inputPacket(), while inputData()
    // refuses because no handle was created.
    if (m_target == 15 || m_target == 16) {
        CPackageConversion* conversion = nullptr;
        if (manager().createPackageConvertor(m_target, &conversion) == 0) {
            m_package = conversion;
        }
        return;
    }
    // An unknown name, or one with only a file form such as "mp4", creates no conversion. The
    // constructor can't return that, so it shows when inputData() returns false.
    if (m_target < 0) {
        return;
    }
    int32_t handle = 0;
    if (manager().createStreamConvertor(m_source, m_target, &CStreamToStream::onOutput, this, &handle) == 0) {
        m_handle = handle;
    }
}

CStreamToStream::~CStreamToStream()
{
    CStreamConvManager::releasePackageConvertor(m_package);
    if (m_handle != 0) {
        manager().release(m_handle);
    }
}

void CStreamToStream::destroy()
{
    delete this;
}

Ravud::CVersion CStreamToStream::getVersion() const
{
    return convertorVersion();
}

void CStreamToStream::onOutput(const uint8_t* data, uint32_t length, void* user)
{
    if (data == nullptr || length == 0) {
        return;
    }
    CStreamToStream* self = static_cast<CStreamToStream*>(user);
    // An exception must not pass through the manager that made this call. If memory runs out, the
    // new piece is dropped and the output gathered so far stays.
    try {
        self->m_output.insert(self->m_output.end(), data, data + length);
    } catch (const std::bad_alloc&) {
    }
}

bool CStreamToStream::inputData(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 0 || m_handle == 0) {
        return false;
    }
    const int result = manager().inputData(m_handle, data, length);
    if (result != 0) {
        Ravud::setLastError(static_cast<uint32_t>(result));
        return false;
    }
    return true;
}

bool CStreamToStream::getOutput(StreamConvertorDataPtr& out)
{
    // The package targets don't deliver through this buffer.
    if (m_output.empty() || m_target == 15 || m_target == 16) {
        return false;
    }
    // The bytes handed out stay in m_handedOut until the next successful call, while new output
    // gathers in m_output. With 300 bytes waiting and 100 left from the previous call, the swap
    // moves the 300 over and the clear drops the old 100.
    m_handedOut.swap(m_output);
    m_output.clear();
    out = StreamConvertorDataPtr(
        new (std::nothrow) CStreamConvertorDataImpl(m_handedOut.data(), static_cast<int32_t>(m_handedOut.size())));
    return true;
}

bool CStreamToStream::setParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    manager().setPackageParam(m_handle, name, value);
    return true;
}

bool CStreamToStream::setExtInfo(const char* name, const uint8_t* data, int32_t length)
{
    if (name == nullptr || data == nullptr) {
        return false;
    }
    // The key has its own setter; any other name is passed on to the manager as a named block of
    // data.
    if (std::strcmp(name, "encryptkey_aes") == 0) {
        manager().setEncryptKey(m_handle, 1, data, length);
    } else {
        manager().setPackageParamData(m_handle, name, data, static_cast<uint32_t>(length));
    }
    return true;
}

bool CStreamToStream::inputRawData(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 0) {
        return false;
    }
    // Goes to the package convertor, so it is meant for the two package targets, as is
    // inputPacket().
    return manager().inputRawData(m_package, data, length) == 0;
}

bool CStreamToStream::inputPacket(Memory::CPacket& packet)
{
    return manager().inputPacket(m_package, packet) == 0;
}

bool CStreamToStream::getParam(const char* name, int64_t* value)
{
    if (name == nullptr) {
        return false;
    }
    manager().getPackageParam(m_handle, name, value);
    return true;
}

void init()
{
    // Makes repeated and simultaneous calls register the factories a single time; a thread that
    // arrives during registration waits until it is done.
    static std::once_flag once;
    std::call_once(once, []() {
        // Live for the process; the registry keeps pointers to them.
        static auto* streamToStream = new CConvertorFactory<IStreamToStream, CStreamToStream>;
        static auto* streamToFile = new CConvertorFactory<IStreamToFile, CStreamToFile>;
        static auto* fileToFile = new CConvertorFactory<IFileToFile, CFileToFile>;
        (void)streamToStream;
        (void)streamToFile;
        (void)fileToFile;
    });
    // Stored in UTF-8.
    static const Ravud::ErrorText kTexts[] = {
        {1, "Can\u2019t Create Handle, seriously"},
        {5, "Can\u2019t Open File, seriously"},
        {4, "Input Param Error, normal"},
        {12, "Can\u2019t Get Packet, skip"},
    };
    // Supplies the texts for error codes, among them the 5 that this code sets when a file can't
    // be opened. It stands outside the once-block, so each init() call sets them again.
    Ravud::setErrorMessages(kTexts);
}

}  // namespace StreamConvertor
}  // namespace Korvex
