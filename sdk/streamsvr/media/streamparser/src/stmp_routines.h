// The table routines by name, for the table's definition only: everything
// else calls them through stmp_function_table.
#ifndef STREAMSVR_STREAMPARSER_STMP_ROUTINES_H
#define STREAMSVR_STREAMPARSER_STMP_ROUTINES_H

#include "streamsvr_streamparser/stmp.h"

extern "C" {
// Declares the C-linkage routines that fill stmp_function_table: stream header parsers, operations
// on stmp_node lists, conversions from a list of RTP packets, and cutters that go the other way.
// The cutters fill the list from head on, one node per packet, growing it through
// korvex_stmp_NodeListGrow as they go, and return the packet count or -1. Their nodes keep
// pointers into the frame, so the frame must stay alive and unchanged while the list is in use.
int32_t korvex_stmp_ParseMpeg4Header(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                                     int32_t* vop_time_increment_resolution);
int32_t korvex_stmp_ParseH264Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height,
                                 int32_t* reserved, int32_t* frame_mbs_only_flag);
int32_t korvex_stmp_GetH264SliceType(const uint8_t* slice, int32_t len);
int32_t korvex_stmp_GetH264FieldPicFlag(const uint8_t* slice, int32_t len, int32_t log2_max_frame_num);
int32_t korvex_stmp_ParseH265Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height);
int32_t korvex_stmp_VorbisAnalyse(const uint8_t* buf, int32_t len, stmp_vorbis_config* out);

int32_t korvex_stmp_NodeLength(const stmp_node* node);
int32_t korvex_stmp_NodeCopy(const stmp_node* node, uint8_t* dst, int32_t* has_ext);
// Returns 0 on success. The cutters call it on the last node and then step to node->next, so a
// successful call has to leave a next node behind.
int32_t korvex_stmp_NodeListGrow(stmp_node* node);
int32_t korvex_stmp_NodeListDestroy(stmp_node* node);
int32_t korvex_stmp_NodeListReset(stmp_node* head);
int32_t korvex_stmp_NodeReset(stmp_node* node);
// Has to succeed before entries of ext_data are written; the cutters give up with -1 on a nonzero
// result.
int32_t korvex_stmp_NodeReserveFragments(stmp_node* node, int32_t n);

int32_t korvex_stmp_RtpToFrame(stmp_node* head, int32_t count, void* unused);
int32_t korvex_stmp_RtpToJpeg(stmp_node* head, int32_t count, struct stmp_video_info* info);
int32_t korvex_stmp_RtpToMpeg4(stmp_node* head, int32_t count, struct stmp_video_info* info);
int32_t korvex_stmp_RtpToH264(stmp_node* head, int32_t count, struct stmp_video_info* info, int32_t svc);
int32_t korvex_stmp_RtpToMpa(stmp_node* head, int32_t count, struct stmp_mpa_info* info);
int32_t korvex_stmp_RtpToAssistFrame(stmp_node* head, int32_t count, uint8_t* assist_type);
int32_t korvex_stmp_RtpToAac(stmp_node* head, int32_t count, int32_t sample_rate, int32_t channels);
int32_t korvex_stmp_RtpToH265(stmp_node* head, int32_t count, struct stmp_video_info* info);
int32_t korvex_stmp_RtpToVorbis(stmp_node* head, int32_t count, int32_t* ident);

int32_t korvex_stmp_RtpCutFrame(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload);
int32_t korvex_stmp_RtpCutJpeg(stmp_node* head, const uint8_t* frame, int32_t len);
int32_t korvex_stmp_RtpCutAac(stmp_node* head, const uint8_t* frame, int32_t len);
int32_t korvex_stmp_RtpCutH264(stmp_node* head, const uint8_t* frame, int32_t len, char frame_type, int32_t svc);
int32_t korvex_stmp_RtpCutMpa(stmp_node* head, const uint8_t* frame, int32_t len);
int32_t korvex_stmp_RtaCutAssistFrame(stmp_node* head, const uint8_t* frame, int32_t len, const uint8_t* assist_hdr);
// samples is not const because the two bytes of each sample are swapped in the caller's buffer.
int32_t korvex_stmp_RtpCutL16(stmp_node* head, uint8_t* samples, int32_t len, char frame_type);
int32_t korvex_stmp_RtpCutH265(stmp_node* head, const uint8_t* frame, int32_t len);
int32_t korvex_stmp_RtpCutMpeg4(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload);
int32_t korvex_stmp_PsPack(const struct stmp_ps_pack_param* param, uint8_t* out, int32_t out_size,
                           const struct stmp_ps_program_info* info);
}

#endif
