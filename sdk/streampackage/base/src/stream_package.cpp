/*
 * Offers the packagers through plain functions on an opaque handle, which is the CPackage pointer
 * itself. Each call on a handle refuses null first and then forwards to the package. The usual
 * order is create, open, input frames, close, destroy. Open and close fold packager failures into
 * SG_BAD_ARGUMENT, while setting parameter data, feeding frames and reading the index pass the
 * packager's own code through.
 */
#include "streampackage_base/stream_package.h"

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// The handle was made from a CPackage pointer, so it must be cast back to exactly that type before
// any other cast.
CPackage* packageOf(StreamPackageHandle handle)
{
    return static_cast<CPackage*>(handle);
}

// The RTP parameter access of an RTP packager; null for any other.
IRtpPackageParams* rtpOf(CPackage* package)
{
    if (package->packageType() != PACKAGE_RTP) {
        return nullptr;
    }
    // The parameter interface is reached by a run-time cast, which yields null if the package does
    // not implement it.
    return dynamic_cast<IRtpPackageParams*>(package);
}

}  // namespace

// Null when the type has no packager class, no creator is registered or the creator returns null.
StreamPackageHandle stream_package_create(int packageType, const SGPackageCallbacks* callbacks)
{
    return createPackage(packageType, callbacks);
}

// Calls neither writeTail nor close, so stream_package_close has to come first when the tail is
// wanted.
int stream_package_destroy(StreamPackageHandle handle)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    delete packageOf(handle);
    return SG_OK;
}

int stream_package_open(StreamPackageHandle handle, const SGStreamInfo* info)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    CPackage* package = packageOf(handle);
    // The header is written only after open succeeds. If the header fails, the packager is not
    // closed here.
    if (package->open() != SG_OK || package->writeHeader(info, nullptr) != SG_OK) {
        return SG_BAD_ARGUMENT;
    }
    return SG_OK;
}

int stream_package_set_param_data(StreamPackageHandle handle, const uint8_t* data, uint32_t length)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    return packageOf(handle)->setParamData(data, length);
}

int stream_package_input_frame(StreamPackageHandle handle, const SGFrameInfo* frame)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    // The record must state exactly the expected size, which turns away callers built with a
    // different layout before other fields are used.
    if (frame == nullptr || frame->size != SG_FRAME_INFO_SIZE) {
        return SG_BAD_ARGUMENT;
    }
    return packageOf(handle)->inputFrame(frame, nullptr);
}

int stream_package_close(StreamPackageHandle handle)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    CPackage* package = packageOf(handle);
    // Both steps run even when the tail fails, so the packager is closed.
    int tail = package->writeTail(nullptr, nullptr);
    int closed = package->close();
    return tail == SG_OK && closed == SG_OK ? SG_OK : SG_BAD_ARGUMENT;
}

int stream_package_get_index_data(StreamPackageHandle handle, SGIndexData* out)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    if (out == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    return packageOf(handle)->getIndexData(out);
}

// A package that is not RTP, or a kind other than 0, is accepted without effect, and size is not
// checked then. A larger size is allowed; only the known record is read.
int stream_package_set_rtp_param(StreamPackageHandle handle, int kind, const RtpPackageParam* param, uint32_t size)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    if (param == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    IRtpPackageParams* rtp = rtpOf(packageOf(handle));
    if (rtp == nullptr || kind != 0) {
        return SG_OK;
    }
    if (size < sizeof(RtpPackageParam)) {
        return SG_BAD_ARGUMENT;
    }
    rtp->setRtpParam(*param);
    return SG_OK;
}

// The size is the room on entry and the bytes filled on return. SG_OK with size 0 means there was
// nothing to deliver.
int stream_package_get_rtp_param(StreamPackageHandle handle, int kind, RtpPackageParam* param, uint32_t* size)
{
    if (handle == nullptr) {
        return SG_NULL_HANDLE;
    }
    if (param == nullptr || size == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    IRtpPackageParams* rtp = rtpOf(packageOf(handle));
    if (rtp == nullptr || kind != 0) {
        *size = 0;
        return SG_OK;
    }
    if (*size < sizeof(RtpPackageParam)) {
        return SG_BAD_ARGUMENT;
    }
    rtp->getRtpParam(*param);
    // An unset packet length is reported as 1000; only the caller's record is changed.
    if (param->maxPacketLength == 0) {
        param->maxPacketLength = 1000;
    }
    param->size = sizeof(RtpPackageParam);
    *size = sizeof(RtpPackageParam);
    return SG_OK;
}

}  // namespace StreamPackage
}  // namespace Korvex
