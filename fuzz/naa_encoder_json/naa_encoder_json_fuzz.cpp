// The built-in encoder control reading JSON from device components: the
// input holds three JSON texts separated by NUL bytes (the "Encode"
// configuration, the capabilities, the temporary format) and a last byte
// choosing the stream and channel.
#include <stddef.h>
#include <stdint.h>

#include <json/reader.h>

#include <memory>
#include <string>

#include "infra/print_log.h"
#include "netautoadaptor/naa_video_enc.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

// Written afresh for each input before the encoder control is created, and copied out by the stub
// components below. Globals are the link because the stubs are built by factories whose instance()
// gets no JSON.
Json::Value g_table, g_caps, g_temporary;

// Stands in for the device side: the temporary format read back is whatever JSON the input held,
// of any shape, and writes are accepted and dropped, so a set never changes what the next get
// returns.
class DevEnc : public Media::IDevVideoEnc {
public:
    // Instances come from new in the factory's instance(), so destroy() ends their life and the
    // pointer is dead afterwards.
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("fuzz", 1, 0, 0, "1", "-"); }
    bool getTemporaryFormat(Json::Value& f) override
    {
        f = g_temporary;
        return true;
    }
    bool setTemporaryFormat(const Json::Value&) override { return true; }
    bool restorePresetFormat() override { return true; }
};
class Config : public Manager::IConfigManager {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("fuzz", 1, 0, 0, "1", "-"); }
    bool getConfig(const char*, Json::Value& t) override
    {
        t = g_table;
        return true;
    }
};
class Encode : public Media::IEncode {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("fuzz", 1, 0, 0, "1", "-"); }
    bool getConfigCaps(int, int, const Json::Value&, Json::Value& caps) override
    {
        caps = g_caps;
        return true;
    }
};
// The constructor registers the object itself under the interface's iid, so a factory has to
// outlive the lookups made through it. The two factories below work the same way.
struct DevFactory : Media::IDevVideoEnc::IFactory {
    DevFactory() { registerFactory(Media::IDevVideoEnc::iid); }
    const char* getClassId() const override { return "Local"; }
    Media::IDevVideoEnc* instance(int, int, int) override { return new DevEnc; }
};
struct ConfigFactory : Manager::IConfigManager::IFactory {
    ConfigFactory() { registerFactory(Manager::IConfigManager::iid); }
    const char* getClassId() const override { return "Local"; }
    Manager::IConfigManager* instance() override { return new Config; }
};
struct EncodeFactory : Media::IEncode::IFactory {
    EncodeFactory() { registerFactory(Media::IEncode::iid); }
    const char* getClassId() const override { return "Local"; }
    Media::IEncode* instance() override { return new Encode; }
};

// A text that fails to parse gives a null value, not whatever the reader had filled in before the
// error.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) {
        return Json::Value();
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Ravud::setPrintLogLevel(Ravud::logLevelFatal);
    // Function statics: registered once before the first input and kept until the process exits.
    static DevFactory dev;
    static ConfigFactory config;
    static EncodeFactory encode;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The last byte is read as the choice, so an empty input has to stop here; size - 1 would wrap
    // otherwise.
    if (size < 1 || size > 8192) {
        return 0;
    }
    const std::string all(reinterpret_cast<const char*>(data), size - 1);
    const uint8_t choice = data[size - 1];
    size_t a = all.find('\0');
    // Searched only after a first separator, since npos + 1 wraps to 0. With "{}", NUL, "[1]",
    // NUL, "{}" a is 2 and b is 6, so the middle text starts at 3 and has 6 - 2 - 1 = 3
    // characters.
    size_t b = a == std::string::npos ? std::string::npos : all.find('\0', a + 1);
    g_table = parse(all.substr(0, a));
    // Without a second separator b is npos and serves as the count, which makes substr run to the
    // end. Texts that are absent become null values.
    g_caps = a == std::string::npos ? Json::Value() : parse(all.substr(a + 1, b == std::string::npos ? b : b - a - 1));
    g_temporary = b == std::string::npos ? Json::Value() : parse(all.substr(b + 1));
    const int stream = choice & 0x7;  // 0..7, the unsupported ones included
    // For example 0x1A gives stream 2 and channel 3 - 2 = 1. Negative channels are part of the
    // range on purpose of coverage.
    const int channel = static_cast<int>((choice >> 3) & 0x1f) - 2;  // -2..29
    CNAAVideoEncIntra* enc = CNAAVideoEncIntra::create({channel, stream});
    if (enc == nullptr) {
        return 0;
    }
    VideoFmtArgs lo{}, hi{}, f{};
    enc->getFormatRange(lo, hi);
    // Writes back the format just read with one field changed, so values taken from the JSON also
    // pass through the setter.
    if (enc->getTemporaryFormat(f)) {
        f.BitRate /= 2;
        enc->setTemporaryFormat(f);
    }
    enc->release();
    return 0;
}
