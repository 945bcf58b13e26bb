/*
 * Makes transformats by source type, behind a component that callers fetch through a class
 * factory. Registering the factory has to come before fetching a creator, which otherwise comes
 * back empty. A creator holds no state of its own: each call looks up a process-wide table of
 * maker functions, guarded by one mutex, so replacing the table affects creators that already
 * exist.
 */
#include "streamsvr_transformat/streamparsecreater.h"

#include <mutex>

#include "infra/error.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/transformats.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Allocated once and never freed, so the lock still works for code that runs while static objects
// are being destroyed at exit.
std::mutex& makersLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The caller must hold makersLock() while using the returned reference.
TransformatMakers& makers()
{
    static TransformatMakers* table = new TransformatMakers(defaultTransformatMakers());
    return *table;
}

class CStreamParseCreaterFactory : public IStreamParseCreater::IFactory {
public:
    // The interface id and the "Local" class id together are what a lookup with the default class
    // id has to match.
    CStreamParseCreaterFactory() { registerFactory(IStreamParseCreater::iid); }
    ~CStreamParseCreaterFactory() override { unregisterFactory(IStreamParseCreater::iid); }
    const char* getClassId() const override { return "Local"; }
    IStreamParseCreater* create() override { return new CStreamParseCreater; }
};

}  // namespace

ITransformat* IStreamParseCreater::createTransformat(int, int)
{
    Ravud::setLastError(Component::errNotSupported);
    return nullptr;
}

TransformatMakers defaultTransformatMakers()
{
    TransformatMakers table;
    table.makeKX = [](int dstType) -> ITransformat* { return new CTransformatKX(dstType); };
    table.makeKXInterleave = [](int dstType) -> ITransformat* { return new CTransformatKXInterleave(dstType); };
    table.makeRtpRaw = [](int dstType, int srcType) -> ITransformat* { return new CTransformatRtpRaw(dstType, srcType); };
    return table;
}

// Replaces the whole table, so a maker left null in the argument switches its source types off,
// even if a default existed.
void setTransformatMakers(const TransformatMakers& table)
{
    std::lock_guard<std::mutex> guard(makersLock());
    makers() = table;
}

// The object must come from new, as the factory's create does.
void CStreamParseCreater::destroy()
{
    delete this;
}

Ravud::CVersion CStreamParseCreater::getVersion() const
{
    return Ravud::CVersion("IStreamSvrStreamParseCreater", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

ITransformat* CStreamParseCreater::createTransformat(int srcType, int dstType)
{
    TransformatMakers table;
    {
        std::lock_guard<std::mutex> guard(makersLock());
        // Copying the table lets the maker run outside the lock, so a slow constructor does not
        // block other threads.
        table = makers();
    }
    ITransformat* made = nullptr;
    bool available = true;
    switch (srcType) {
    case 0:
        available = table.makeKX != nullptr;
        made = available ? table.makeKX(dstType) : nullptr;
        break;
    case 1:
        available = table.makeKXInterleave != nullptr;
        made = available ? table.makeKXInterleave(dstType) : nullptr;
        break;
    case 2:
    case 5:
        available = table.makeRtpRaw != nullptr;
        // The argument order turns round here: source 5 to destination 0 calls makeRtpRaw(0, 5).
        made = available ? table.makeRtpRaw(dstType, srcType) : nullptr;
        break;
    default:
        SVR_ERR("undefined src type: %d\n", srcType);
        return nullptr;
    }
    // Only a missing maker is logged here; a null returned by an installed maker passes through
    // silently.
    if (!available) {
        SVR_ERR("no transformat for src type: %d\n", srcType);
    }
    return made;
}

Component::TComPtr<IStreamParseCreater> getStreamParseCreater(const Component::ClassID& classId,
                                                              const Component::ServerInfo& server)
{
    return Component::createComponentObject<IStreamParseCreater>(classId, server);
}

int initStreamSvrParseCreaterComponent()
{
    SVR_INFO("[StreamAppComponent] initStreamSvrParseCreaterComponent \n");
    // Registered on first use, unregistered at process exit.
    static CStreamParseCreaterFactory factory;
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
