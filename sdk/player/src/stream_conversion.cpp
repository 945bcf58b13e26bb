/*
 * Pushed stream data is split into frames by a parser, and each frame's body goes to a packager
 * whose packets are handed to the listener. setMode() drops both pairs and builds the one its mode
 * needs; convert() then routes each block to that pair, with m_lock held throughout. release()
 * drops the components but keeps the mode, so later blocks produce nothing until setMode() is
 * called again.
 */
#include "stream_conversion.h"

#include "component/component.h"
#include "player/camera.h"
#include "player/player_listener.h"
#include "player_log.h"

using namespace Korvex;

namespace {

const char* const kModule = "StreamPlayer";
const int64_t kVideoFrame = 86;  // 'V'
const int64_t kIFrame = 1;

// A missing property reads as -1, which fails the length checks and matches neither I-frame value.
int64_t bagValue(const PropertyMap& bag, const char* name) { return bag.get(name, -1); }

}  // namespace

void CStreamConversion::make(Pair& pair, const char* name, CCamera* camera)
{
    pair.parser = Component::createComponentObject<StreamParser::IStreamParser>(Component::ClassID(),
                                                                              Component::defaultServerInfo(),
                                                                              "UNKNOWN");
    if (!pair.parser.empty() && camera != nullptr && camera->getType() == CCamera::TYPE_CLOUD) {
        // The TYPE_CLOUD test above is what makes this static_cast valid. The key is set here,
        // before convert() can feed the parser any data.
        CCloudCamera* cloud = static_cast<CCloudCamera*>(camera);
        if (cloud->needDecrypt) {
            PLAYER_LOG(SDK_LOG_DEBUG, kModule, "%s stream parser got the AES key\r\n", name);
            pair.parser->setKey("encryptkey_aes", cloud->decryptKey.c_str(),
                                static_cast<int>(cloud->decryptKey.size()));
        }
    }
    pair.packager = Component::createComponentObject<StreamPackage::IStreamPackage>(
        Component::ClassID(), Component::defaultServerInfo(), name);
}

void CStreamConversion::setMode(int mode, CCamera* camera)
{
    Ravud::CGuard guard(m_lock);
    m_mode = mode;
    m_ps = Pair();
    m_ts = Pair();
    if (mode == 1) {
        make(m_ps, "PS", camera);
    } else if (mode == 2) {
        make(m_ts, "TS", camera);
    }
    m_waitForIFrame = mode == 1 || mode == 2;
}

int CStreamConversion::getMode()
{
    Ravud::CGuard guard(m_lock);
    return m_mode;
}

void CStreamConversion::release()
{
    Ravud::CGuard guard(m_lock);
    m_ps = Pair();
    m_ts = Pair();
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

void CStreamConversion::convertOne(Pair& pair, const char* name, const void* data, int length,
                                   IPlayerListener* listener, const std::string& context)
{
    // A component that could not be made leaves the conversion silent.
    if (pair.parser.empty() || pair.packager.empty()) {
        return;
    }
    if (!pair.parser->inputData(data, length)) {
        PLAYER_LOG(SDK_LOG_DEBUG, kModule, "%s stream parser put failed once!!!\r\n", name);
        return;
    }
    PropertyMap bag;
    Memory::TSharedPtr<StreamParser::IStreamParserData> frame;
    // One block may complete several frames or none, so the parser is drained before returning.
    while (pair.parser->getFrame(bag, frame)) {
        if (m_waitForIFrame) {
            if (bagValue(bag, "framesubtype") != kIFrame || bagValue(bag, "frametype") != kVideoFrame) {
                PLAYER_LOG(SDK_LOG_DEBUG, kModule, "%s not Video I frame, discard!!!\r\n", name);
                continue;
            }
            m_waitForIFrame = false;
        }
        // With a header of 20 and a body of 1000, the frame must hold at least 1020 bytes.
        const int64_t bodyLength = bagValue(bag, "framebodylen");
        const int64_t headerLength = bagValue(bag, "headerlen");
        // The lengths come from the parser; a frame they do not fit is skipped.
        if (frame.get() == nullptr || bodyLength < 0 || headerLength < 0 ||
            headerLength + bodyLength > frame->getLength()) {
            continue;
        }
        if (!pair.packager->inputFrame(frame->getData() + headerLength, static_cast<int>(bodyLength), bag)) {
            PLAYER_LOG(SDK_LOG_DEBUG, kModule, "%s stream package inputFrame failed once!!!\r\n", name);
            continue;
        }
        Memory::TSharedPtr<StreamPackage::IStreamPackageData> out;
        if (pair.packager->getOutput(out) && out.get() != nullptr && listener != nullptr) {
            // convert() still holds m_lock here, so a slow listener delays setMode(), getMode()
            // and release() on other threads.
            listener->onStreamCallback(context, out->getData(), out->getLength());
        }
    }
}
