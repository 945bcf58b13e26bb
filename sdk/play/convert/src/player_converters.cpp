/*
 * Gives the player converters that turn a stream into a file or into another stream format, built
 * on the component library. installPlayerConverters hands two maker functions to the player. A
 * maker creates a component for the target name it is given and wraps it in an adapter, or returns
 * null when no component comes back. The adapters forward the player's calls to the component, and
 * the stream adapter also keeps hold of the last output block between calls.
 */
#include "player_convert/player_converters.h"

#include <string>
#include <utility>

#include "component/component.h"
#include "player/stream_converters.h"
#include "streampackage_convertor/stream_convertor.h"

using namespace Korvex;

namespace {

const char kKeyName[] = "encryptkey_aes";

// No method checks m_c, so it must not be empty; makeFile ensures that by testing the component
// before it builds the adapter.
class FileConverter : public IPlayerFileConverter {
public:
    explicit FileConverter(Component::TComPtr<StreamConvertor::IStreamToFile> c) : m_c(std::move(c)) {}
    ~FileConverter() override = default;
    bool setKey(const uint8_t* key, int32_t length) override { return m_c->setExtInfo(kKeyName, key, length); }
    bool inputData(const uint8_t* data, int32_t length) override { return m_c->inputData(data, length); }
    bool open(const char* path) override { return m_c->open(path); }
    void close() override { m_c->close(); }

private:
    Component::TComPtr<StreamConvertor::IStreamToFile> m_c;
};

class StreamConverter : public IPlayerStreamConverter {
public:
    explicit StreamConverter(Component::TComPtr<StreamConvertor::IStreamToStream> c) : m_c(std::move(c)) {}
    ~StreamConverter() override = default;
    bool setKey(const uint8_t* key, int32_t length) override { return m_c->setExtInfo(kKeyName, key, length); }
    bool inputData(const uint8_t* data, int32_t length) override { return m_c->inputData(data, length); }
    bool getOutput(const unsigned char** data, int* length) override
    {
        // Held here, so the bytes stay valid until the next block.
        m_last = StreamConvertor::StreamConvertorDataPtr();
        // The earlier block is let go before the component is asked, so pointers from the previous
        // call must not be used even when this one returns false. On false, data and length are
        // left as the caller set them.
        if (!m_c->getOutput(m_last) || m_last.get() == nullptr) {
            return false;
        }
        *data = m_last->getData();
        *length = m_last->getLength();
        return true;
    }

private:
    Component::TComPtr<StreamConvertor::IStreamToStream> m_c;
    StreamConvertor::StreamConvertorDataPtr m_last;
};

// The caller owns the returned object and deletes it; null means that no component could be made
// for the target.
IPlayerFileConverter* makeFile(const char* target)
{
    StreamConvertor::init();
    auto c = Component::createComponentObject<StreamConvertor::IStreamToFile>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string(target));
    return c.empty() ? nullptr : new FileConverter(std::move(c));
}

IPlayerStreamConverter* makeStream(const char* target)
{
    StreamConvertor::init();
    auto c = Component::createComponentObject<StreamConvertor::IStreamToStream>(
        Component::ClassID(), Component::defaultServerInfo(), std::string("UNKNOWN"), std::string(target));
    return c.empty() ? nullptr : new StreamConverter(std::move(c));
}

}  // namespace

// Both makers are set in one call, and StreamConvertor::init() is left to the makers, which call
// it before each creation.
void installPlayerConverters()
{
    setPlayerConverterMakers(&makeFile, &makeStream);
}
