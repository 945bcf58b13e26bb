/*
 * Holds two process-wide maker functions and creates file and stream converters through them.
 * While no maker is set, or after null was passed for it, the matching make call returns null, so
 * callers must check the result.
 */
#include "player/stream_converters.h"

#include <atomic>

namespace {

std::atomic<PlayerFileConverterMaker> g_fileMaker{nullptr};
std::atomic<PlayerStreamConverterMaker> g_streamMaker{nullptr};

}  // namespace

void setPlayerConverterMakers(PlayerFileConverterMaker file, PlayerStreamConverterMaker stream)
{
    g_fileMaker.store(file);
    g_streamMaker.store(stream);
}

IPlayerFileConverter* makePlayerFileConverter(const char* target)
{
    const PlayerFileConverterMaker make = g_fileMaker.load();
    return make != nullptr ? make(target) : nullptr;
}

IPlayerStreamConverter* makePlayerStreamConverter(const char* target)
{
    const PlayerStreamConverterMaker make = g_streamMaker.load();
    return make != nullptr ? make(target) : nullptr;
}
