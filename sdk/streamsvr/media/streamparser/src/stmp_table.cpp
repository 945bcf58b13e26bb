// The routine table: initialised data, never written. Entries stay null until
// their routine is part of the build.
#include "stmp_ts_routines.h"
#include "stmp_routines.h"

// Binds each member of stmp_function_table_t to its routine, so that callers reach the library
// through one constant object. The initialiser goes by position: the numbers beside the entries
// must match the member order of the struct, and a new routine needs its place in both. The extern
// "C" also gives this const object external linkage, which a plain namespace-scope const would not
// have in C++.
extern "C" const stmp_function_table_t stmp_function_table = {
    korvex_stmp_ParseMpeg4Header,     // 0
    korvex_stmp_ParseH264Sps,         // 1
    korvex_stmp_GetH264SliceType,     // 2
    korvex_stmp_GetH264FieldPicFlag,  // 3
    korvex_stmp_ParseH265Sps,         // 4
    korvex_stmp_VorbisAnalyse,        // 5
    korvex_stmp_TsPack,               // 6
    korvex_stmp_TsDemux,              // 7
    korvex_stmp_TsInputPacket,        // 8
    korvex_stmp_TsGetPackLen,         // 9
    korvex_stmp_PsPack,               // 10
    korvex_stmp_RtpCutFrame,          // 11
    korvex_stmp_RtpCutJpeg,           // 12
    korvex_stmp_RtpCutAac,            // 13
    korvex_stmp_RtpCutH264,           // 14
    korvex_stmp_RtpCutMpa,            // 15
    korvex_stmp_RtaCutAssistFrame,    // 16
    korvex_stmp_RtpCutL16,            // 17
    korvex_stmp_RtpCutH265,           // 18
    korvex_stmp_RtpCutMpeg4,          // 19
    korvex_stmp_RtpToFrame,           // 20
    korvex_stmp_RtpToJpeg,            // 21
    korvex_stmp_RtpToMpeg4,           // 22
    korvex_stmp_RtpToH264,            // 23
    korvex_stmp_RtpToMpa,             // 24
    korvex_stmp_RtpToAssistFrame,     // 25
    korvex_stmp_RtpToAac,             // 26
    korvex_stmp_RtpToH265,            // 27
    korvex_stmp_RtpToVorbis,          // 28
    korvex_stmp_NodeLength,           // 29
    korvex_stmp_NodeCopy,             // 30
    korvex_stmp_NodeListGrow,         // 31
    korvex_stmp_NodeListDestroy,      // 32
    korvex_stmp_NodeListReset,        // 33
    korvex_stmp_NodeReset,            // 34
    korvex_stmp_NodeReserveFragments, // 35
};

// Breaks the build when the struct and STMP_FUNCTION_COUNT disagree, for example after adding a
// member without raising the count. It compares sizes only, so two entries of the same signature
// in the wrong order would pass.
static_assert(sizeof(stmp_function_table_t) == STMP_FUNCTION_COUNT * sizeof(void (*)()),
              "the routine table holds exactly its entries");
