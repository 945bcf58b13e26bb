// The transport-stream routines of the table by name, for the table's
// definition and their own unit only.
#ifndef STREAMSVR_STREAMPARSER_STMP_TS_ROUTINES_H
#define STREAMSVR_STREAMPARSER_STMP_TS_ROUTINES_H

#include "streamsvr_streamparser/stmp_ts.h"

extern "C" {
int32_t korvex_stmp_TsPack(const stmp_ts_pack_param* param, uint8_t* out, int32_t out_size,
                           stmp_ts_program_info* info);
int32_t korvex_stmp_TsDemux(stmp_ts_demux* state, const uint8_t* packet, int32_t size);
int32_t korvex_stmp_TsInputPacket(stmp_ts_frame_buf* buf, const uint8_t* packet, int32_t size);
int32_t korvex_stmp_TsGetPackLen(const stmp_ts_pack_param* param, const stmp_ts_program_info* info);
}

#endif
