#ifndef STREAMSVR_TRANSFORMAT_STREAMPARSECREATER_H
#define STREAMSVR_TRANSFORMAT_STREAMPARSECREATER_H

#include "component/component.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace StreamSvr {

// Component through which the RTSP libraries make transformats.
class IStreamParseCreater : public Component::IUnknown {
public:
    static constexpr const char* iid = "IStreamSvrStreamParseCreater";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamParseCreater* create() = 0;
    };

    // A transformat for the source type producing the destination type,
    // owned by the caller (freed with release); null when none fits. The
    // interface itself supports none (last error: not supported).
    virtual ITransformat* createTransformat(int srcType, int dstType);
};

// Constructors of the concrete transformats, installed by the library that
// builds them; a missing one makes its source types unavailable.
struct TransformatMakers {
    ITransformat* (*makeKX)(int dstType) = nullptr;
    ITransformat* (*makeKXInterleave)(int dstType) = nullptr;
    ITransformat* (*makeRtpRaw)(int dstType, int srcType) = nullptr;
};
void setTransformatMakers(const TransformatMakers& makers);
// The transformats of this library; the table starts with them.
TransformatMakers defaultTransformatMakers();

class CStreamParseCreater : public IStreamParseCreater {
public:
    CStreamParseCreater() {}
    void destroy() override;
    Ravud::CVersion getVersion() const override;
    // Source 0: private frames; 1: private frames of an interleaved
    // connection; 2 and 5: RTP.
    ITransformat* createTransformat(int srcType, int dstType) override;
};

// A new creator from the factory registered for the class ("Local" is this
// library's); empty when none is registered.
Component::TComPtr<IStreamParseCreater> getStreamParseCreater(
    const Component::ClassID& classId = Component::ClassID("Local"),
    const Component::ServerInfo& server = Component::defaultServerInfo());

// Registers the creator's factory once per process; 0.
int initStreamSvrParseCreaterComponent();

}  // namespace StreamSvr
}  // namespace Korvex

#endif
