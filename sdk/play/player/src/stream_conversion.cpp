/*
 * Repackages pushed stream blocks as PS or TS for a listener. setMode picks the converter and
 * builds it, with the key of a cloud camera that needs decryption; convert then feeds it block by
 * block and passes on what comes out. One lock covers mode and converters, so a block is finished
 * before the mode can change.
 */
#include "stream_conversion.h"

#include "player/camera.h"
#include "player/player_listener.h"
#include "player_log.h"

using namespace Korvex;

namespace {

const char* const kConversionModule = "StreamPlayer";

}  // namespace

CStreamConversion::Converter CStreamConversion::make(const char* name, CCamera* camera)
{
    Converter converter(makePlayerStreamConverter(name));
    if (!converter) {
        PLAYER_LOG(SDK_LOG_ERROR, kConversionModule, "%s stream convertor could not be made\r\n", name);
        return converter;
    }
    if (camera != nullptr && camera->getType() == CCamera::TYPE_CLOUD) {
        CCloudCamera* cloud = static_cast<CCloudCamera*>(camera);
        if (cloud->needDecrypt) {
            PLAYER_LOG(SDK_LOG_DEBUG, kConversionModule, "%s stream convertor got the AES key\r\n", name);
            converter->setKey(reinterpret_cast<const uint8_t*>(cloud->decryptKey.data()),
                              static_cast<int32_t>(cloud->decryptKey.size()));
        }
    }
    return converter;
}

void CStreamConversion::setMode(int mode, CCamera* camera)
{
    Ravud::CGuard guard(m_lock);
    m_mode = mode;
    // Both go even if the mode is unchanged, so each call starts afresh. If make fails, m_mode
    // keeps the new value and convertOne skips the null converter.
    m_ps.reset();
    m_ts.reset();
    if (mode == 1) {
        m_ps = make("ps", camera);
    } else if (mode == 2) {
        m_ts = make("ts", camera);
    }
}

int CStreamConversion::getMode()
{
    Ravud::CGuard guard(m_lock);
    return m_mode;
}

// The mode stays as it was, so getMode still reports it, but convert yields nothing until setMode
// builds a converter again.
void CStreamConversion::release()
{
    Ravud::CGuard guard(m_lock);
    m_ps.reset();
    m_ts.reset();
}

void CStreamConversion::convert(const void* data, int length, IPlayerListener* listener, const std::string& context)
{
    Ravud::CGuard guard(m_lock);
    if (m_mode == 1) {
        convertOne(m_ps, "PS", data, length, listener, context);
    } else if (m_mode == 2) {
        convertOne(m_ts, "TS", data, length, listener, context);
    }
}

void CStreamConversion::convertOne(Converter& converter, const char* name, const void* data, int length,
                                   IPlayerListener* listener, const std::string& context)
{
    if (!converter || data == nullptr || length <= 0) {
        return;
    }
    // Frames before the first key frame are refused by the packagers; the
    // stream goes on with the next block.
    if (!converter->inputData(static_cast<const uint8_t*>(data), length)) {
        PLAYER_LOG(SDK_LOG_DEBUG, kConversionModule, "%s stream convertor refused a block\r\n", name);
    }
    const unsigned char* out = nullptr;
    int outLength = 0;
    // Output is fetched even after a refused block. The listener runs with m_lock held, so a slow
    // one holds up setMode and release.
    if (converter->getOutput(&out, &outLength) && listener != nullptr) {
        listener->onStreamCallback(context, out, outLength);
    }
}
