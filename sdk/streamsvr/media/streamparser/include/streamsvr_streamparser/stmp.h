// The stmp routines: packet-level work of the media toolkit (RTP cutting and
// reassembly, TS and PS packing, codec header parsing) as plain C functions.
// Callers reach the table routines only through stmp_function_table; the
// routines call each other through it as well. Every routine returns a 32-bit
// result: a count or 0 on success, -1 for bad arguments or no memory, -2 for
// unsupported input. None of them throws, and none keeps state of its own: a
// node list or a parser record belongs to one object and is used on the
// thread that drives it. The table is read-only and may be read by any thread.
#ifndef STREAMSVR_STREAMPARSER_STMP_H
#define STREAMSVR_STREAMPARSER_STMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One piece of a node: bytes the node points to but does not own.
typedef struct extbuf {
    const uint8_t* ptr;
    int32_t len;
} extbuf;

// One RTP payload (send side) or one piece of a reassembled frame (receive
// side). Serialised as: ext_hdr, payload_hdr, the ext_data pieces up to the
// first one whose len is 0 or less, then payload.
typedef struct stmp_node {
    uint8_t ext_hdr[1024];
    int32_t ext_hdr_len;      // 0..1024
    uint8_t payload_hdr[16];
    int32_t payload_hdr_len;  // 0..16
    extbuf* ext_data;         // owned by the node
    int32_t ext_data_size;    // capacity in entries
    int32_t ext_data_count;   // entries in use
    const uint8_t* payload;   // not owned
    int32_t payload_len;
    const uint8_t* rtp_payload;  // receive side: the received payload, not owned
    int32_t rtp_payload_len;
    struct stmp_node* next;
    // Set only on the last node of each block of 16: the block's start, which
    // that node owns.
    struct stmp_node* block;
} stmp_node;

// Nodes appended by one growth of a list.
enum { STMP_NODE_BLOCK = 16 };

// H.265 sequence parameter set values kept for slice parsing.
typedef struct stmp_h265_sps {
    int32_t chroma_format_idc;
    int32_t bit_depth_luma;
    int32_t log2_max_pic_order_cnt_lsb;
    int32_t max_sub_layers;
    int32_t log2_min_luma_coding_block_size;
    int32_t log2_diff_max_min_luma_coding_block_size;
    int32_t log2_ctb_size;
    int32_t width;
    int32_t height;
    int32_t pic_width_in_ctbs;
    int32_t pic_height_in_ctbs;
    int32_t separate_colour_plane_flag;
} stmp_h265_sps;

// H.265 picture parameter set values kept for slice parsing.
typedef struct stmp_h265_pps {
    int32_t dependent_slice_segments_enabled_flag;
    int32_t num_extra_slice_header_bits;
    int32_t output_flag_present_flag;
} stmp_h265_pps;

enum { STMP_VORBIS_CONFIG_MAX = 6144 };

// Vorbis decoder configuration: each header behind its 16-bit length, low
// byte first (identification, comment when not empty, setup).
typedef struct stmp_vorbis_config {
    uint32_t ident;
    int16_t config_len;
    uint8_t config[STMP_VORBIS_CONFIG_MAX];
} stmp_vorbis_config;

// Records of the reassembly, TS and PS routines; their owners define them.
struct stmp_video_info;
struct stmp_mpa_info;
struct stmp_ts_pack_param;
struct stmp_ts_program_info;
struct stmp_ts_demux;
struct stmp_ts_frame_buf;
struct stmp_ps_pack_param;
struct stmp_ps_program_info;

// The routine table. Members are in their fixed order; an index is the
// member's position. A member is null until its routine is part of the build.
typedef struct stmp_function_table_t {
    // 0: (bytes from a start code, length, out width, out height, out
    // vop_time_increment_resolution or null) -> 0 or -1.
    int32_t (*ParseMpeg4Header)(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                                int32_t* vop_time_increment_resolution);
    // 1: (SPS NAL unit from its header byte, length, out width, out height,
    // reserved, out frame_mbs_only_flag or null) -> log2_max_frame_num or -1.
    int32_t (*ParseH264Sps)(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height,
                            int32_t* reserved, int32_t* frame_mbs_only_flag);
    // 2: (slice data after the NAL header byte, length) -> slice_type, -1 when cut short.
    int32_t (*GetH264SliceType)(const uint8_t* slice, int32_t len);
    // 3: (slice data after the NAL header byte, length, log2_max_frame_num)
    // -> field_pic_flag, -1 when cut short.
    int32_t (*GetH264FieldPicFlag)(const uint8_t* slice, int32_t len, int32_t log2_max_frame_num);
    // 4: (SPS NAL unit from its 2-byte header, emulation prevention removed,
    // length, out width, out height) -> 0 or -1.
    int32_t (*ParseH265Sps)(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height);
    // 5: (packed configuration, length, out config) -> 0 or -1.
    int32_t (*VorbisAnalyse)(const uint8_t* buf, int32_t len, stmp_vorbis_config* out);
    // 6..10: TS and PS packing and demultiplexing.
    int32_t (*TsPack)(const struct stmp_ts_pack_param* param, uint8_t* out, int32_t out_size,
                      struct stmp_ts_program_info* info);
    int32_t (*TsDemux)(struct stmp_ts_demux* state, const uint8_t* packet, int32_t size);
    int32_t (*TsInputPacket)(struct stmp_ts_frame_buf* buf, const uint8_t* packet, int32_t size);
    int32_t (*TsGetPackLen)(const struct stmp_ts_pack_param* param, const struct stmp_ts_program_info* info);
    int32_t (*PsPack)(const struct stmp_ps_pack_param* param, uint8_t* out, int32_t out_size,
                      const struct stmp_ps_program_info* info);
    // 11..19: RTP cutting; each takes (first node, frame, length, ...) -> packets.
    int32_t (*RtpCutFrame)(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload);
    int32_t (*RtpCutJpeg)(stmp_node* head, const uint8_t* frame, int32_t len);
    int32_t (*RtpCutAac)(stmp_node* head, const uint8_t* frame, int32_t len);
    int32_t (*RtpCutH264)(stmp_node* head, const uint8_t* frame, int32_t len, char frame_type, int32_t svc);
    int32_t (*RtpCutMpa)(stmp_node* head, const uint8_t* frame, int32_t len);
    int32_t (*RtaCutAssistFrame)(stmp_node* head, const uint8_t* frame, int32_t len, const uint8_t* assist_hdr);
    int32_t (*RtpCutL16)(stmp_node* head, uint8_t* samples, int32_t len, char frame_type);
    int32_t (*RtpCutH265)(stmp_node* head, const uint8_t* frame, int32_t len);
    int32_t (*RtpCutMpeg4)(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload);
    // 20..28: RTP reassembly; each takes (first node, packet count, ...).
    int32_t (*RtpToFrame)(stmp_node* head, int32_t count, void* unused);
    int32_t (*RtpToJpeg)(stmp_node* head, int32_t count, struct stmp_video_info* info);
    int32_t (*RtpToMpeg4)(stmp_node* head, int32_t count, struct stmp_video_info* info);
    int32_t (*RtpToH264)(stmp_node* head, int32_t count, struct stmp_video_info* info, int32_t svc);
    int32_t (*RtpToMpa)(stmp_node* head, int32_t count, struct stmp_mpa_info* info);
    int32_t (*RtpToAssistFrame)(stmp_node* head, int32_t count, uint8_t* assist_type);
    int32_t (*RtpToAac)(stmp_node* head, int32_t count, int32_t sample_rate, int32_t channels);
    int32_t (*RtpToH265)(stmp_node* head, int32_t count, struct stmp_video_info* info);
    int32_t (*RtpToVorbis)(stmp_node* head, int32_t count, int32_t* ident);
    // 29: bytes the node serialises to, counting every ext_data entry in use.
    int32_t (*NodeLength)(const stmp_node* node);
    // 30: writes the serialised node to dst (sized with NodeLength) and returns
    // the bytes written; stores 1 in *has_ext when ext_hdr is used, never 0.
    int32_t (*NodeCopy)(const stmp_node* node, uint8_t* dst, int32_t* has_ext);
    // 31: appends a block of 16 zeroed nodes behind node (the list's last) -> 0 or -1.
    int32_t (*NodeListGrow)(stmp_node* node);
    // 32: frees the ext_data arrays and blocks from node on; node's own
    // storage stays with its owner -> 0.
    int32_t (*NodeListDestroy)(stmp_node* node);
    // 33: resets every node after head -> 0.
    int32_t (*NodeListReset)(stmp_node* head);
    // 34: clears the lengths and the ext_data entries in use; null is ignored -> 0.
    int32_t (*NodeReset)(stmp_node* node);
    // 35: makes room for n ext_data entries (n + 4 when it grows) -> 0 or -1.
    int32_t (*NodeReserveFragments)(stmp_node* node, int32_t n);
} stmp_function_table_t;

extern const stmp_function_table_t stmp_function_table;

enum { STMP_FUNCTION_COUNT = 36 };

// Routines called directly by the decoders.

// A buffer handed out by stmp_remove_emulation_prevention; free() it.
typedef struct stmp_buffer {
    uint8_t* data;
    int32_t len;
} stmp_buffer;

// Copies buf until a 3- or 4-byte start code, turning every 00 00 03 into
// 00 00 -> 0, -1 (no input or len <= 0), -2 (no memory).
int32_t stmp_remove_emulation_prevention(const uint8_t* buf, int32_t len, stmp_buffer* out);

// H.265 parameter sets and slice headers, all with emulation prevention
// removed and without the 2-byte NAL header.
int32_t stmp_h265_parse_sps(const uint8_t* sps, int32_t len, stmp_h265_sps* out);
int32_t stmp_h265_parse_pps(const uint8_t* pps, int32_t len, stmp_h265_pps* out);
// -> 1 I, 2 P, 3 B, 0 no decision. pps and sps may be null (not seen yet).
int32_t stmp_h265_slice_type(const uint8_t* slice, int32_t len, int32_t nal_type, const stmp_h265_pps* pps,
                             const stmp_h265_sps* sps);
// slice_pic_order_cnt_lsb of a picture's first slice segment (0 for an IDR
// picture), or -1 when it cannot be read (not a first segment, no SPS).
int32_t stmp_h265_slice_poc_lsb(const uint8_t* slice, int32_t len, int32_t nal_type, const stmp_h265_pps* pps,
                                const stmp_h265_sps* sps);

// Analysers of elementary-stream buffers (the TS decoder's frames).
// 'I' when the first slice behind a start code is an IDR, else 'P'.
int32_t stmp_es_h264_frame_letter(const uint8_t* buf, int32_t len);
// The first SPS behind 00 00 01, as ParseH264Sps; -1 for 64 bytes or less.
int32_t stmp_es_h264_size(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                          int32_t* frame_mbs_only_flag);
// 'I' when the first VOP is intra coded, else 'P'.
int32_t stmp_es_mpeg4_frame_letter(const uint8_t* buf, int32_t len);
// From the first 00 00 01 B0, as ParseMpeg4Header; -1 for 64 bytes or less.
int32_t stmp_es_mpeg4_size(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                           int32_t* vop_time_increment_resolution);
// Reads every sequence and picture header of the buffer -> 0, or -1 for a null
// argument or a length of 4 or less. Outputs are written only when found.
int32_t stmp_es_mpeg2_analyse(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                              int32_t* frame_rate, int32_t* frame_letter);

#ifdef __cplusplus
}
#endif

#endif
