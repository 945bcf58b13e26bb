/*
 * Packs frames into a container format and routes the blocks the packager emits to an open file
 * or, when no file is open, to a callback. open() or setCallback() picks the destination and runs
 * start(), which hooks up onOutput and writes the header. inputFrame() then turns the property map
 * into a frame record for the packager, and close() has the tail written before the file shuts.
 * Blocks come back through onOutput while those calls run, so the destination has to be in place
 * first.
 */
#include "streampackage_component/file_package_component.h"

#include <new>

#include "infra/error.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Matching is exact and covers two spellings: "wav" and "WAV" give PACKAGE_WAV, while "Wav" fits
// neither and ends as -1.
const struct {
    const char* upper;
    const char* lower;
    int type;
} kFormats[] = {
    {"MOV64", "mov64", PACKAGE_MOV64}, {"MP464", "mp464", PACKAGE_MP464}, {"MP4NOSEEK", "mp4noseek", PACKAGE_MP4NOSEEK},
    {"MP4", "mp4", PACKAGE_MP4},       {"3GP", "3gp", PACKAGE_3GP},       {"MOV", "mov", PACKAGE_MOV},
    {"ASF", "asf", PACKAGE_ASF},       {"MKV", "mkv", PACKAGE_MKV},       {"AVI", "avi", PACKAGE_AVI},
    {"KAV", "kav", PACKAGE_KAV},       {"FLV", "flv", PACKAGE_FLV},       {"WAV", "wav", PACKAGE_WAV},
};

}  // namespace

int CFilePackage::packageTypeOf(const std::string& name)
{
    for (const auto& f : kFormats) {
        if (name == f.upper || name == f.lower) {
            return f.type;
        }
    }
    return -1;
}

// An unknown name leaves m_package null. The object still exists, and its methods answer false
// until it is destroyed.
CFilePackage::CFilePackage(const std::string& name)
{
    const int type = packageTypeOf(name);
    if (type == PACKAGE_3GP) {
        // Only this facade makes 3GP: the MP4 packager writes it.
        m_package = createPackageOfClass(PACKAGER_MP4, type, nullptr);
    } else if (type >= 0) {
        m_package = createPackage(type, nullptr);
    }
}

CFilePackage::~CFilePackage()
{
    // No tail is written here: close() does that.
    delete m_package;
    m_file.close();
}

// The destructor is private, so this is how outside code ends the object; nothing may touch it
// afterwards.
void CFilePackage::destroy()
{
    delete this;
}

Ravud::CVersion CFilePackage::getVersion() const
{
    return Ravud::CVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Nov 30 2016");
}

void CFilePackage::start()
{
    // The callback goes in before writeHeader, because the header is itself output that onOutput
    // has to deliver.
    m_package->setCallback(&CFilePackage::onOutput, this);
    m_package->open();
    m_package->writeHeader(nullptr, nullptr);
}

bool CFilePackage::setCallback(const FilePackageCallback& callback)
{
    // An empty callback is turned down without setting a last error, and a callback stored earlier
    // stays in place.
    if (callback.empty()) {
        return false;
    }
    if (m_package == nullptr) {
        Ravud::setLastError(errPackageNone);
        return false;
    }
    // Stored before start(), since the header block reaches onOutput inside that call.
    m_callback = callback;
    start();
    return true;
}

bool CFilePackage::open(const char* path)
{
    if (m_package == nullptr) {
        Ravud::setLastError(errPackageNone);
        return false;
    }
    if (path == nullptr) {
        Ravud::setLastError(errPackageFile);
        return false;
    }
    if (m_file.isOpen()) {
        m_file.close();
    }
    // A failed open returns before start(), so no header is produced without a file to hold it.
    if (!m_file.open(path, Ravud::fileAccessWrite | Ravud::fileCreate | Ravud::fileNoInherit)) {
        Ravud::setLastError(errPackageFile);
        return false;
    }
    start();
    return true;
}

void CFilePackage::onOutput(SGOutputInfo* output, void* user)
{
    CFilePackage* self = static_cast<CFilePackage*>(user);
    if (self->m_file.isOpen()) {
        // Each block carries its own place, which lets a packager append frames and later rewrite
        // its header at position 0.
        self->m_file.seek(static_cast<int64_t>(output->position), output->positionKind == SG_OUTPUT_APPEND ? 1 : 0);
        // A write that fails lowers the length: the packager then knows the
        // bytes did not reach the file.
        const int64_t written = self->m_file.write(output->data, output->length);
        // A negative result becomes 0; cast directly, -1 would read as 4294967295 bytes written.
        output->length = written > 0 ? static_cast<uint32_t>(written) : 0;
    } else if (!self->m_callback.empty()) {
        PropertyMap where;
        where["fileoffset"] = static_cast<int64_t>(output->position);
        where["offsettype"] = output->positionKind;
        // Both the map and this wrapper live on the stack, so the callback must copy whatever it
        // wants to keep.
        CStreamPackageDataImpl block(output->data, output->length);
        self->m_callback(where, block);
    }
}

bool CFilePackage::inputFrame(const uint8_t* data, uint32_t length, PropertyMap& map)
{
    if (m_package == nullptr) {
        Ravud::setLastError(errPackageNone);
        return false;
    }
    SGFrameInfo frame;
    std::vector<SGBlockEntry> blocks;
    frameInfoFromMap(map, data, length, SG_FRAME_INFO_SIZE, FRAME_MAP_INPUT, frame, blocks);
    if (m_package->inputFrame(&frame, nullptr) != SG_OK) {
        Ravud::setLastError(errPackageRefused);
        return false;
    }
    return true;
}

bool CFilePackage::close()
{
    if (m_package == nullptr) {
        Ravud::setLastError(errPackageNone);
        return false;
    }
    // The tail comes first because it is output too: onOutput needs the file still open to store
    // it.
    m_package->writeTail(nullptr, nullptr);
    m_package->close();
    if (m_file.isOpen()) {
        m_file.close();
    }
    return true;
}

bool CFilePackage::getIndexData(StreamPackageDataPtr& out, PropertyMap& where)
{
    if (m_package == nullptr) {
        return false;
    }
    SGIndexData index = {};
    // A length with the top bit set reads as negative and counts as no index, like a null pointer
    // or a result of 0 or less. These paths leave out and where untouched and set no last error.
    if (m_package->getIndexData(&index) <= 0 || index.data == nullptr || static_cast<int32_t>(index.length) <= 0) {
        return false;
    }
    m_data = index.data;
    m_length = index.length;
    out = StreamPackageDataPtr(new (std::nothrow) CStreamPackageDataImpl(m_data, m_length));
    where["seekpos"] = static_cast<int64_t>(index.seekPosition);
    where["seektype"] = static_cast<int32_t>(index.seekType);
    return true;
}

bool CFilePackage::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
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

}  // namespace StreamPackage
}  // namespace Korvex
