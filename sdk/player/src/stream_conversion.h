// The stream callback's repackaging: a parser that splits the pushed stream
// into frames and a packager that wraps them as PS or TS, both made by name
// through the component framework. While the packager library is not
// linked, making it fails and the conversion stays silent.
#ifndef PLAYER_SRC_STREAM_CONVERSION_H
#define PLAYER_SRC_STREAM_CONVERSION_H

#include <stdint.h>

#include <map>
#include <string>

#include "component/com_ptr.h"
#include "component/factory.h"
#include "component/unknown.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "memory/shared_ptr.h"
#include "streamparser/stream_parser.h"

class IPlayerListener;

namespace Korvex {

namespace StreamPackage {

class IStreamPackageData {
public:
    virtual ~IStreamPackageData() {}
    virtual const unsigned char* getData() = 0;
    virtual int getLength() = 0;
};

class IStreamPackage : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamPackage";
    class IFactory : public Component::IFactoryUnknown {
    public:
        // target "PS" or "TS".
        virtual IStreamPackage* create(const char* target) = 0;
    };
    virtual bool inputFrame(const unsigned char* body, int length, const PropertyMap& bag) = 0;
    virtual bool getOutput(Memory::TSharedPtr<IStreamPackageData>& out) = 0;
};

}  // namespace StreamPackage
}  // namespace Korvex

class CCamera;

// The four components of a player's stream callback, under one lock.
class CStreamConversion {
public:
    // Mode 0 none, 1 PS, 2 TS; drops the components of the earlier mode.
    void setMode(int mode, CCamera* camera);
    int getMode();
    // Converts one block and hands the packets to listener (may be null).
    void convert(const void* data, int length, IPlayerListener* listener, const std::string& context);
    void release();

private:
    struct Pair {
        Korvex::Component::TComPtr<Korvex::StreamParser::IStreamParser> parser;
        Korvex::Component::TComPtr<Korvex::StreamPackage::IStreamPackage> packager;
    };
    void convertOne(Pair& pair, const char* name, const void* data, int length, IPlayerListener* listener,
                    const std::string& context) RAVUD_REQUIRES(m_lock);
    void make(Pair& pair, const char* name, CCamera* camera);

    Korvex::Ravud::CMutex m_lock;
    int m_mode RAVUD_GUARDED_BY(m_lock) = 0;
    bool m_waitForIFrame RAVUD_GUARDED_BY(m_lock) = false;
    Pair m_ps RAVUD_GUARDED_BY(m_lock);
    Pair m_ts RAVUD_GUARDED_BY(m_lock);
};

#endif
