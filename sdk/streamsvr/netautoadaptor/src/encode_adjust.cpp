/*
 * Ties one encoder to a bitrate and/or frame rate algorithm and applies its decisions as temporary
 * encoder formats. setPolicy() must come first: it finds the encoder, builds the algorithm and
 * joins the groups that CGroupManager keeps. After that notifyAdjust() only queues a request, and
 * the manager's worker thread later calls executeAdjust(), which refreshes the range, asks the
 * groups for consent, lets the algorithm edit the format and writes it back. restore() takes the
 * direct way on the caller's thread, after cancelling queued work. A non-null m_adjustAlg marks an
 * adjuster that has joined its groups.
 */
#include "netautoadaptor/encode_adjust.h"

#include <new>

#include "naa_log.h"
#include "netautoadaptor/adjust_alg.h"
#include "netautoadaptor/group_manager.h"
#include "netautoadaptor/naa_video_enc.h"

namespace Korvex {
namespace NetAutoAdaptor {

// Expands to this and m_options, so it works only inside CEncodeAdjust members.
#define ADJUST_UI NAA_UI_ARGS(this, m_options->userInfo())

struct EncodeAdjustInternal {
    Component::TComPtr<INAAVideoEnc> videoEnc;
};

CEncodeAdjust::CFactory::CFactory() { registerFactory("CEncodeAdjust"); }

CEncodeAdjust::CFactory::~CFactory() { unregisterFactory("CEncodeAdjust"); }

// Returns null when there is no memory for the adjuster. The options are kept by pointer and not
// deleted here, and the destructor still reads them, so they must outlive the adjuster.
CEncodeAdjust* CEncodeAdjust::CFactory::create(CSharedOptions* options)
{
    return new (std::nothrow) CEncodeAdjust(options);
}

CEncodeAdjust::CFactory& CEncodeAdjust::CFactory::instance()
{
    static CFactory factory;
    return factory;
}

CEncodeAdjust::CEncodeAdjust(CSharedOptions* options) : m_options(options), m_internal(new EncodeAdjustInternal) {}

CEncodeAdjust::~CEncodeAdjust()
{
    // leave() has to come before the deletes: it waits until the worker is no longer inside
    // executeAdjust() for this object, which uses both the algorithm and the encoder.
    if (m_adjustAlg != nullptr) {
        CGroupManager::instance()->leave(*m_options, this);
        delete m_adjustAlg;
        m_adjustAlg = nullptr;
    }
    delete m_internal;
}

bool CEncodeAdjust::setPolicy(unsigned policy)
{
    // At least one known bit is required, otherwise m_adjustAlg would stay null and init() could
    // not run. Extra bits are ignored.
    if ((policy & (policyAdjustBitRate | policyAdjustFrameRate)) == 0) {
        NAA_ERROR(NAA_UI_FMT "policy:%#x\n", ADJUST_UI, policy);
        return false;
    }
    const UserInfo& ui = m_options->userInfo();
    Component::TComPtr<INAAVideoEnc>& enc = m_internal->videoEnc;
    enc = Component::getComponentInstance<INAAVideoEnc>(Component::ClassID(), Component::defaultServerInfo(),
                                                        ui.ChannelId, ui.StreamType);
    // No registered encoder component for this channel and stream, so fall back to an in-process
    // CNAAVideoEncIntra. Only when that is missing too does the call fail.
    if (enc.empty()) {
        NAA_LOG(6, NAA_UI_FMT "Get Local INAAVideoEnc failed\n", ADJUST_UI);
        CNAAVideoEncIntra* intra = CNAAVideoEncIntra::create(CNAAVideoEncIntra::SKey{ui.ChannelId, ui.StreamType});
        enc = Component::TComPtr<INAAVideoEnc>(intra, nullptr);
    }
    if (enc.empty()) {
        NAA_ERROR(NAA_UI_FMT "Get INAAVideoEnc failed.\n", ADJUST_UI);
        return false;
    }
    if ((policy & policyAdjustBitRate) != 0) {
        m_adjustAlg = new CBPSAdjustAlg(m_options);
    }
    // With both bits set, the frame rate algorithm receives the bitrate algorithm just created and
    // becomes the single entry point; with this bit alone it receives null.
    if ((policy & policyAdjustFrameRate) != 0) {
        m_adjustAlg = new CFPSAdjustAlg(m_options, m_adjustAlg);
    }
    // testAdjust() refuses adjusters without groups, so the join has to precede the first request.
    // A false from init() leaves the adjuster joined until it is destroyed.
    CGroupManager::instance()->join(*m_options, this);
    return init();
}

bool CEncodeAdjust::rangeOf(VideoFmtArgs& min, VideoFmtArgs& max)
{
    if (m_adjustAlg == nullptr || m_internal->videoEnc.empty()) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL && m_videoEnc != NULL");
        return false;
    }
    if (!m_internal->videoEnc->getFormatRange(min, max)) {
        return false;
    }
    // The optional floor can only raise the minimum. With a ratio of 30 and a maximum of 2000 the
    // floor is 600: a minimum of 200 becomes 600, while one of 800 stays.
    if (m_options->enabled(ALG_MIN_BITRATE_RATIO)) {
        const uint32_t floor = m_options->minBitrateRatio() * max.BitRate / 100u;
        if (floor > min.BitRate) {
            min.BitRate = floor;
        }
    }
    return true;
}

bool CEncodeAdjust::init()
{
    VideoFmtArgs min{}, max{};
    return rangeOf(min, max) && m_adjustAlg->init(min, max);
}

bool CEncodeAdjust::update()
{
    VideoFmtArgs min{}, max{};
    return rangeOf(min, max) && m_adjustAlg->update(min, max);
}

// True means queued, not applied. A later request for the same adjuster replaces one that is still
// waiting.
bool CEncodeAdjust::notifyAdjust(const AdjustRequest& request)
{
    if (m_adjustAlg == nullptr) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL");
        return false;
    }
    return CGroupManager::instance()->postAdjust(*m_options, this, request);
}

// Runs on the group manager's worker thread without the manager's mutex held.
bool CEncodeAdjust::executeAdjust(const AdjustRequest& request)
{
    if (m_adjustAlg == nullptr || m_internal->videoEnc.empty()) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL && m_videoEnc != NULL");
        return false;
    }
    // The encoder's range may have moved since the request was queued, so the algorithm gets fresh
    // limits before it decides.
    if (!update()) {
        return false;
    }
    if (!CGroupManager::instance()->testAdjust(*m_options, this, request)) {
        return false;
    }
    VideoFmtArgs fmt{};
    if (!m_internal->videoEnc->getTemporaryFormat(fmt)) {
        NAA_ERROR(NAA_UI_FMT "getTmpFormat failed.\n", ADJUST_UI);
        return false;
    }
    int r;
    switch (request.method) {
    case AdjustRequest::methodDecrease:
        r = m_adjustAlg->decrease(request.bandwidth, fmt);
        break;
    case AdjustRequest::methodIncrease:
        r = m_adjustAlg->increase(request.bandwidth, fmt);
        break;
    case AdjustRequest::methodRestore:
        r = m_adjustAlg->restore(fmt);
        break;
    default:
        return true;
    }
    // The algorithm saw no need for a change, which counts as success; the encoder is left alone.
    if (r != adjustApply) {
        return true;
    }
    NAA_TRACE(traceAdjust, NAA_UI_FMT "setTmpFormat,Method:%d, BPS:%u, FPS:%u\n", ADJUST_UI,
              static_cast<int>(request.method), fmt.BitRate, fmt.FPS);
    return m_internal->videoEnc->setTemporaryFormat(fmt);
}

// isLowest() compares these values to decide who may increase first; lower goes first.
int CEncodeAdjust::fidelity()
{
    if (m_adjustAlg == nullptr) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL");
        return 100;
    }
    return m_adjustAlg->fidelity();
}

bool CEncodeAdjust::testForceSync()
{
    if (m_adjustAlg == nullptr) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL");
        return false;
    }
    return m_options->enabled(2);
}

bool CEncodeAdjust::restore()
{
    if (m_internal->videoEnc.empty()) {
        NAA_CHECK_FAILED("m_videoEnc != NULL");
        return false;
    }
    AdjustRequest request{};
    request.method = AdjustRequest::methodRestore;
    CGroupManager* groups = CGroupManager::instance();
    // Drops the queued request and waits for a running one, so that the worker is not using the
    // algorithm during the steps below. For that reason this must not be called from within
    // executeAdjust(), where the wait would never end.
    groups->cancelAdjust(*m_options, this);
    // Refused while other adjusters share the source, since the preset format would override what
    // they asked for. That is reported as success.
    if (!groups->testAdjust(*m_options, this, request)) {
        return true;
    }
    if (m_adjustAlg == nullptr) {
        NAA_CHECK_FAILED("m_adjustAlg != NULL");
        return false;
    }
    if (!update()) {
        return false;
    }
    VideoFmtArgs fmt{};
    if (!m_internal->videoEnc->getTemporaryFormat(fmt)) {
        NAA_ERROR(NAA_UI_FMT "getTmpFormat failed.\n", ADJUST_UI);
        return false;
    }
    if (m_adjustAlg->restore(fmt) != adjustApply) {
        return true;
    }
    NAA_TRACE(traceAdjust, NAA_UI_FMT "restoreFormat.\n", ADJUST_UI);
    // Here fmt only serves the algorithm's decision; the encoder goes back to its own preset
    // instead of taking fmt.
    return m_internal->videoEnc->restorePresetFormat();
}

void CEncodeAdjust::dump() { NAA_INFO(NAA_UI_FMT "Fidelity:% d\n", ADJUST_UI, fidelity()); }

}  // namespace NetAutoAdaptor
}  // namespace Korvex
