// The flat handle interface over the packagers, for the conversion engine.
// Handles are CPackage pointers. Codes: 0 success, 1 null handle, 3 bad
// argument or failure; stream_package_input_frame also passes the
// packager's own codes through. Calling order: create, open (header),
// input_frame for every frame, close (tail), destroy. One thread at a time
// per handle.
#ifndef STREAMPACKAGE_BASE_STREAM_PACKAGE_H
#define STREAMPACKAGE_BASE_STREAM_PACKAGE_H

#include <cstdint>

#include "streampackage_base/package_records.h"

namespace Korvex {
namespace StreamPackage {

typedef void* StreamPackageHandle;

// A packager for the package type, or null for a type without one (3GP,
// numbers outside 0..20, a class nobody registered) or when memory runs out.
StreamPackageHandle stream_package_create(int packageType, const SGPackageCallbacks* callbacks);
// Deletes the packager (it returns its buffers through the free function).
int stream_package_destroy(StreamPackageHandle handle);
// open, then the header with the description (may be null); 3 when either
// fails.
int stream_package_open(StreamPackageHandle handle, const SGStreamInfo* info);
// The packager's parameter bytes (setParamData); 1 for a null handle.
int stream_package_set_param_data(StreamPackageHandle handle, const uint8_t* data, uint32_t length);
// 3 for a null record or a size field other than SG_FRAME_INFO_SIZE; else
// what the packager answers.
int stream_package_input_frame(StreamPackageHandle handle, const SGFrameInfo* frame);
// The tail, then close; 3 when either fails.
int stream_package_close(StreamPackageHandle handle);
// What the packager's getIndexData answers; 3 for a null out record.
int stream_package_get_index_data(StreamPackageHandle handle, SGIndexData* out);
// For an RTP packager and kind 0: copies the record in (3 when size is below
// sizeof(RtpPackageParam)). Another packager or kind: 0, nothing done.
int stream_package_set_rtp_param(StreamPackageHandle handle, int kind, const RtpPackageParam* param, uint32_t size);
// For an RTP packager and kind 0: fills the record (a maximum packet length
// never set reads 1000) and sets its size field and *size to
// sizeof(RtpPackageParam); 3 when *size is below that. Another packager or
// kind: *size = 0, 0.
int stream_package_get_rtp_param(StreamPackageHandle handle, int kind, RtpPackageParam* param, uint32_t* size);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
