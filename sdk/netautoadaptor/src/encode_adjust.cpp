/*
 * Answers the encode adjuster's calls without an algorithm or encoder behind them: requests to
 * adjust, sync or restore log an error and return false, and fidelity() reports a constant 100.
 * The factory puts the class under its name and makes the adjusters, which keep the options for
 * the user part of their log lines.
 */
#include "netautoadaptor/encode_adjust.h"

#include <new>

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

// Uses this and m_options, so it works only inside member functions.
#define ADJUST_UI NAA_UI_ARGS(this, m_options->userInfo())

struct EncodeAdjustInternal {
};

CEncodeAdjust::CFactory::CFactory() { registerFactory("CEncodeAdjust"); }

CEncodeAdjust::CFactory::~CFactory() { unregisterFactory("CEncodeAdjust"); }

CEncodeAdjust* CEncodeAdjust::CFactory::create(CSharedOptions* options)
{
    return new (std::nothrow) CEncodeAdjust(options);
}

CEncodeAdjust::CFactory& CEncodeAdjust::CFactory::instance()
{
    // Built on the first call, which is when this factory registers its name.
    static CFactory factory;
    return factory;
}

CEncodeAdjust::CEncodeAdjust(CSharedOptions* options) : m_options(options), m_internal(new EncodeAdjustInternal) {}

CEncodeAdjust::~CEncodeAdjust() { delete m_internal; }

bool CEncodeAdjust::setPolicy(unsigned policy)
{
    // The test only chooses the logged error; both ways return false.
    if ((policy & (policyAdjustBitRate | policyAdjustFrameRate)) == 0) {
        NAA_ERROR(NAA_UI_FMT "policy:%#x\n", ADJUST_UI, policy);
        return false;
    }
    NAA_ERROR(NAA_UI_FMT "Get INAAVideoEnc failed.\n", ADJUST_UI);
    return false;
}

bool CEncodeAdjust::notifyAdjust(const AdjustRequest&)
{
    NAA_CHECK_FAILED("m_adjustAlg != NULL");
    return false;
}

bool CEncodeAdjust::executeAdjust(const AdjustRequest&)
{
    NAA_CHECK_FAILED("m_adjustAlg != NULL && m_videoEnc != NULL");
    return false;
}

int CEncodeAdjust::fidelity()
{
    NAA_CHECK_FAILED("m_adjustAlg != NULL");
    return 100;
}

bool CEncodeAdjust::testForceSync()
{
    NAA_CHECK_FAILED("m_adjustAlg != NULL");
    return false;
}

bool CEncodeAdjust::restore()
{
    NAA_CHECK_FAILED("m_videoEnc != NULL");
    return false;
}

// Goes through fidelity(), so a dump also reports that method's failed check.
void CEncodeAdjust::dump() { NAA_INFO(NAA_UI_FMT "Fidelity:% d\n", ADJUST_UI, fidelity()); }

bool CEncodeAdjust::init() { return false; }

bool CEncodeAdjust::update() { return false; }

}  // namespace NetAutoAdaptor
}  // namespace Korvex
