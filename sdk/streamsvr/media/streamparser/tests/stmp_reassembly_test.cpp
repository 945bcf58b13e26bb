// Reassembly routines on crafted packets: the forms, the decisions kept in
// the video information, and the bounds against short and lying packets.
// Every payload is an exact-size heap copy, so AddressSanitizer sees any read
// past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stmp_bit_writer.h"
#include "stmp_rtp_harness.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace {

using stmp_test::BitWriter;
using stmp_test::Bytes;
using stmp_test::ExactBuffer;
using stmp_test::NodeList;

// The tests call the routines through the function table rather than by their own names, so a
// wrong entry in the table fails here too.
const stmp_function_table_t& T = stmp_function_table;

// Joins byte strings in the order given; the expected streams below are spelled with it as start
// code, unit, start code, unit.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kStart = {0, 0, 0, 1};

// One frame's packets in a node list.
class Frame {
public:
    // Two passes on purpose: the vector may move its elements while it grows, so all buffers are
    // in place before the first data pointer goes into a node. append fills the node it is given
    // and returns the one for the next packet, which keeps the packets in list order.
    explicit Frame(std::vector<Bytes> payloads) {
        for (const Bytes& p : payloads) m_buffers.emplace_back(p);
        stmp_node* node = m_list.head();
        for (const ExactBuffer& b : m_buffers) node = NodeList::append(node, b.data(), b.len());
    }
    stmp_node* head() { return m_list.head(); }
    // Empty payloads count as well, since each one still takes a node.
    int32_t count() const { return static_cast<int32_t>(m_buffers.size()); }
    // Reads what the nodes hold at the time of the call: after a reassembly routine has run, this
    // is the finished frame with its start codes, headers and stored sets.
    Bytes bytes() { return m_list.serialise(count()); }
    // Walks i links from the head without a null check, so i must be below the number of nodes in
    // the list.
    stmp_node* node(int i) {
        stmp_node* n = m_list.head();
        while (i-- > 0) n = n->next;
        return n;
    }

private:
    // Owns the payload memory whose addresses were passed to the nodes, so it has to live as long
    // as the list is in use.
    std::vector<ExactBuffer> m_buffers;
    NodeList m_list;
};

// A baseline SPS (NAL header included) for a picture of w x h macroblocks.
Bytes h264Sps(int mbs_w, int mbs_h, bool frame_mbs_only = true, int crop_bottom = 0) {
    BitWriter w;
    w.bits(0x67, 8).bits(66, 8).bits(0, 8).bits(30, 8);  // header, profile, constraints, level
    w.ue(0);                                              // seq_parameter_set_id
    // The value 0 means that frame_num takes 4 bits; h264Slice writes exactly that many, so the
    // two must change together.
    w.ue(0);                                              // log2_max_frame_num_minus4
    w.ue(2);                                              // pic_order_cnt_type
    w.ue(1).bits(0, 1);                                   // max_num_ref_frames, gaps
    w.ue(uint32_t(mbs_w - 1)).ue(uint32_t(mbs_h - 1));
    w.bits(frame_mbs_only ? 1 : 0, 1);
    if (!frame_mbs_only) w.bits(0, 1);  // mb_adaptive_frame_field_flag
    w.bits(1, 1);                         // direct_8x8_inference
    w.bits(crop_bottom > 0 ? 1 : 0, 1);   // frame_cropping_flag
    // Left, right and top offsets stay 0. The bottom offset is in crop units, 2 rows for
    // progressive 4:2:0 and 4 rows when frame_mbs_only is 0.
    if (crop_bottom > 0) w.ue(0).ue(0).ue(0).ue(uint32_t(crop_bottom));
    w.bits(0, 1);                         // vui
    return w.trailing().data();
}

const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

// A slice NAL unit: first_mb_in_slice 0, the slice type, pps id 0, then
// frame_num (4 bits) and field_pic_flag when asked.
Bytes h264Slice(uint8_t header, uint32_t slice_type, int field_pic = -1) {
    BitWriter w;
    w.bits(header, 8).ue(0).ue(slice_type).ue(0).bits(0, 4);
    // The second bit is bottom_field_flag when the picture is a field.
    if (field_pic >= 0) w.bits(uint32_t(field_pic), 1).bits(0, 1);
    w.bits(0xA5A5, 16);
    return w.trailing().data();
}

Bytes stapA(std::initializer_list<Bytes> units) {
    // 0x18 is NAL type 24, STAP-A. Each unit follows behind a 16-bit size, high byte first.
    Bytes out = {0x18};
    for (const Bytes& u : units) {
        out.push_back(uint8_t(u.size() >> 8));
        out.push_back(uint8_t(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// FU-A fragments of one NAL unit.
std::vector<Bytes> fuA(const Bytes& nal, size_t piece) {
    std::vector<Bytes> out;
    // Starts at 1 to step over the NAL header byte, which the receiver has to rebuild from the two
    // FU bytes.
    for (size_t at = 1; at < nal.size(); at += piece) {
        size_t end = std::min(nal.size(), at + piece);
        uint8_t fu = nal[0] & 0x1F;
        if (at == 1) fu |= 0x80;
        if (end == nal.size()) fu |= 0x40;
        Bytes p = {uint8_t((nal[0] & 0xE0) | 28), fu};
        p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at), nal.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(p);
    }
    return out;
}

// Puts parameter sets into the video information as if an earlier key frame had left them there.
// They must already carry their start codes and fit the param_sets array.
void preload(stmp_video_info& info, const Bytes& sets) {
    std::copy(sets.begin(), sets.end(), info.param_sets);
    info.param_sets_len = static_cast<int32_t>(sets.size());
}

// ---------------------------------------------------------------- H.264

TEST(RtpToH264, SingleUnitsBecomeAnnexBAndKeyFrameStoresItsParameterSets) {
    Bytes sps = h264Sps(20, 15);
    Bytes idr = h264Slice(0x65, 7);
    Frame f({sps, kPps, idr});
    stmp_video_info info{};
    // The result 1 means that the frame type was decided; the sets stored on the way are checked
    // below, start codes included.
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    EXPECT_EQ(f.bytes(), cat({kStart, sps, kStart, kPps, kStart, idr}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
    EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len), cat({kStart, sps, kStart, kPps}));
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    // Follows from frame_mbs_only 1 in the SPS.
    EXPECT_EQ(info.progressive, 1);
}

TEST(RtpToH264, IdrInFragmentsWithoutParameterSetsGetsTheStoredOnes) {
    Bytes sps = h264Sps(20, 15);
    stmp_video_info info{};
    preload(info, cat({kStart, sps, kStart, kPps}));
    Bytes idr = h264Slice(0x65, 7);
    // The 299 bytes behind the NAL header split into fragments of 100, 100 and 99, so start,
    // middle and end fragments all occur.
    idr.resize(300, 0x5A);
    Frame f(fuA(idr, 100));
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    // The stored sets go into the extension header area of the first node, which is written out
    // ahead of that node's start code and payload.
    EXPECT_EQ(f.head()->ext_hdr_len, info.param_sets_len);
    EXPECT_EQ(f.bytes(), cat({kStart, sps, kStart, kPps, kStart, idr}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
    EXPECT_EQ(info.width, 320);  // parsed from the stored SPS: the width was not known yet
}

TEST(RtpToH264, PredictedFramesGetNoParameterSets) {
    stmp_video_info info{};
    // Usable sets are at hand, so their absence from the output comes from the frame type and not
    // from an empty store.
    Bytes stored = cat({kStart, h264Sps(20, 15), kStart, kPps});
    preload(info, stored);
    info.width = 320;
    Bytes p = h264Slice(0x41, 5);
    Frame f({p});
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    EXPECT_EQ(f.bytes(), cat({kStart, p}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_P));
}

TEST(RtpToH264, SliceTypesDecideTheFrame) {
    struct Case {
        uint32_t slice_type;
        uint32_t frame_type;
    };
    for (Case c : {Case{0, STMP_FRAME_P}, Case{5, STMP_FRAME_P}, Case{1, STMP_FRAME_B}, Case{6, STMP_FRAME_B},
                   Case{2, STMP_FRAME_I}, Case{7, STMP_FRAME_I}, Case{4, STMP_FRAME_I}}) {
        SCOPED_TRACE(c.slice_type);
        stmp_video_info info{};
        Bytes slice = h264Slice(0x41, c.slice_type);
        Frame single({slice});
        EXPECT_EQ(T.RtpToH264(single.head(), single.count(), &info, 0), 1);
        EXPECT_EQ(info.frame_type, c.frame_type);
        // Pieces of 3 bytes leave the first fragment very little data, yet the slice type still
        // has to be read from it.
        Frame fragments(fuA(slice, 3));
        EXPECT_EQ(T.RtpToH264(fragments.head(), fragments.count(), &info, 0), 1);
        EXPECT_EQ(info.frame_type, c.frame_type);
        EXPECT_EQ(fragments.bytes(), cat({kStart, slice}));
    }
}

TEST(RtpToH264, UndecidedFramesSayWhatTheyHeld) {
    struct Case {
        std::vector<Bytes> packets;
        int32_t result;
    };
    Bytes sps = h264Sps(20, 15);
    Bytes sei = {0x06, 0x05, 0x01, 0x00, 0x80};
    // When no slice decides the frame, the result names what was found. SEI takes precedence over
    // parameter sets: the third case holds both and reports SEI.
    const Case cases[] = {
        {{sps, kPps}, STMP_REASSEMBLE_PARAMS_ONLY},
        {{stapA({sps, kPps})}, STMP_REASSEMBLE_PARAMS_ONLY},
        {{sps, kPps, sei}, STMP_REASSEMBLE_SEI_ONLY},
        {{{0x09, 0xF0}}, STMP_REASSEMBLE_UNDECIDED},  // an access unit delimiter
    };
    for (const Case& c : cases) {
        stmp_video_info info{};
        // Starts from a stale P so that the check below proves the call resets the type instead of
        // leaving the previous frame's answer.
        info.frame_type = STMP_FRAME_P;
        Frame f(c.packets);
        EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), c.result);
        EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_UNDECIDED));
        EXPECT_EQ(info.param_sets_len, 0);  // stored only with the next key frame
    }
}

TEST(RtpToH264, AggregatedUnitsWithTheirStartCodes) {
    Bytes sps = h264Sps(20, 15);
    Bytes idr = h264Slice(0x65, 7);
    Frame f({stapA({sps, kPps, idr})});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    EXPECT_EQ(f.bytes(), cat({kStart, sps, kStart, kPps, kStart, idr}));
    // Each of the three units takes two entries, its start code and its data: 3 * 2 = 6.
    EXPECT_EQ(f.head()->ext_data_count, 6);
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
    // Found in the aggregate, so stored, and nothing put in front.
    EXPECT_EQ(f.head()->ext_hdr_len, 0);
    EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len), cat({kStart, sps, kStart, kPps}));
}

TEST(RtpToH264, AggregateKeepsOnlyTheUnitsThatFit) {
    // 10 bytes: a 3-byte unit, then a unit that claims 50 bytes.
    Bytes stap = {0x18, 0x00, 0x03, 0x41, 0x9A, 0x02, 0x00, 0x32, 0x41, 0x9B};
    Frame f({stap});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    EXPECT_EQ(f.bytes(), cat({kStart, {0x41, 0x9A, 0x02}}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_P));
    // Empty units and a size field cut in half end the walk too.
    for (Bytes b : {Bytes{0x18, 0x00, 0x00, 0x00, 0x02, 0x41, 0x9A}, Bytes{0x18, 0x00, 0x02, 0x41, 0x9A, 0x00},
                    Bytes{0x18, 0x00}, Bytes{0x18, 0xFF, 0xFF}}) {
        Frame g({b});
        // A damaged aggregate is not an error here. The result just must not be negative, and the
        // output is either empty or the one unit that was complete.
        EXPECT_GE(T.RtpToH264(g.head(), g.count(), &info, 0), 0);
        Bytes out = g.bytes();
        EXPECT_TRUE(out.empty() || out == cat({kStart, {0x41, 0x9A}}));
    }
}

TEST(RtpToH264, FragmentCarryingAnnexBBytes) {
    // FU indicator 0x7C, then FU header 0x80: start bit set but type 0, so the type has to come
    // from the data, which opens with a three-byte start code and an IDR header 0x65.
    Bytes p = {0x7C, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};
    Frame f({p});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    // The payload pointer has moved past the FU bytes and the embedded start code to 0x65; a
    // four-byte start code takes their place as the payload header, so the output has one start
    // code and not two.
    EXPECT_EQ(f.head()->payload_hdr_len, 4);
    EXPECT_EQ(f.head()->payload[0], 0x65);
    EXPECT_EQ(f.bytes(), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));  // found behind the start code
}

TEST(RtpToH264, FragmentsWithoutTheirStartAreKeptBare) {
    // The first fragment was lost: no start code is invented and nothing is read past the ends.
    Bytes idr = h264Slice(0x65, 7);
    // The 39 bytes behind the header make fragments of 10, 10, 10 and 9. Dropping the first loses
    // bytes 1 to 10, so the output begins at idr byte 11.
    idr.resize(40, 0x11);
    std::vector<Bytes> frags = fuA(idr, 10);
    frags.erase(frags.begin());
    Frame f(frags);
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    Bytes out = f.bytes();
    EXPECT_EQ(out, Bytes(idr.begin() + 11, idr.end()));
    // Type 5 in the FU header is enough to call it a key frame, even though the slice header went
    // missing with the first fragment.
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
    // A lone non-IDR continuation decides nothing: its bytes are no slice header.
    Bytes p = h264Slice(0x41, 0);
    p.resize(40, 0x22);
    std::vector<Bytes> pf = fuA(p, 10);
    pf.erase(pf.begin());
    Frame g(pf);
    EXPECT_EQ(T.RtpToH264(g.head(), g.count(), &info, 0), STMP_REASSEMBLE_UNDECIDED);
}

TEST(RtpToH264, RefusedPackets) {
    struct Case {
        Bytes payload;
        int32_t result;
    };
    // The two codes differ in meaning: -1 for a payload too short to use, -2 for packet types that
    // are not handled, here 25, 26, 27, 29, 30 and 31.
    const Case cases[] = {
        {{0x65}, -1},          {{}, -1},  {{0x19, 0x00, 0x02}, -2}, {{0x1A, 0x00, 0x02}, -2},
        {{0x1B, 0x00, 0x02}, -2}, {{0x1D, 0x85, 0x02}, -2}, {{0x1E, 0x00}, -2}, {{0x1F, 0x00}, -2},
    };
    for (const Case& c : cases) {
        stmp_video_info info{};
        // A good slice goes first, so the result shows that one refused packet fails the whole
        // frame.
        Frame f({h264Slice(0x41, 0), c.payload});
        EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), c.result);
    }
    stmp_video_info info{};
    Frame f({h264Slice(0x41, 0)});
    // A null list, null video information or a packet count of 0 are refused before any packet is
    // looked at.
    EXPECT_EQ(T.RtpToH264(nullptr, 1, &info, 0), -1);
    EXPECT_EQ(T.RtpToH264(f.head(), 1, nullptr, 0), -1);
    EXPECT_EQ(T.RtpToH264(f.head(), 0, &info, 0), -1);
}

TEST(RtpToH264, OversizedParameterSetsAreNotStored) {
    Bytes sps = h264Sps(20, 15);
    // With start codes the new sets would take 4 + 1020 + 4 + 4 = 1032 bytes.
    sps.resize(1020, 0);
    stmp_video_info info{};
    Bytes stored = cat({kStart, h264Sps(20, 15), kStart, kPps});
    preload(info, stored);
    Frame f({sps, kPps, h264Slice(0x65, 7)});
    // Failing to store the sets does not fail the frame. The older sets stay whole rather than
    // being partly overwritten.
    EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
    EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len), stored);
}

// The SPS already counts both fields of an interlaced frame: a picture coded
// as fields has the same frame height as one coded as a frame (1080i gave
// 2176 when the field height was doubled once more).
TEST(RtpToH264, FieldPicturesKeepTheFrameHeightOfTheSps) {
    // Worked heights: 17 * 32 = 544, 34 * 32 = 1088, and 1088 - 2 * 4 = 1080.
    const struct {
        int mbs_w, map_units, crop_bottom, width, height;
    } sizes[] = {
        {45, 17, 0, 720, 544},
        {120, 34, 0, 1920, 1088},
        {120, 34, 2, 1920, 1080},  // 1080i: crop units of 4 rows when field-coded
    };
    for (const auto& z : sizes) {
        Bytes sps = h264Sps(z.mbs_w, z.map_units, false, z.crop_bottom);
        for (int field : {0, 1}) {
            SCOPED_TRACE(testing::Message() << z.height << " field " << field);
            stmp_video_info info{};
            Frame f({sps, kPps, h264Slice(0x65, 7, field)});
            EXPECT_EQ(T.RtpToH264(f.head(), f.count(), &info, 0), 1);
            EXPECT_EQ(info.width, z.width);
            EXPECT_EQ(info.height, z.height);
            // The SPS is the same for both runs, so progressive comes from field_pic_flag in the
            // slice here and not from frame_mbs_only.
            EXPECT_EQ(info.progressive, field ? 0 : 1);
        }
    }
}

// ---------------------------------------------------------------- H.265

// Parameter sets made by hand are not needed: the peer test covers them.
// These packets use VPS/SPS/PPS bytes that are only stored, never parsed.
Bytes h265Unit(int type, Bytes body) {
    Bytes out = {uint8_t(type << 1), 0x01};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes h265Ap(std::initializer_list<Bytes> units) {
    // Type 48 shifted left by one is 0x60, the byte that opens the hand-written aggregates in
    // RefusedAndEmptyPackets.
    Bytes out = {48 << 1, 0x01};
    for (const Bytes& u : units) {
        out.push_back(uint8_t(u.size() >> 8));
        out.push_back(uint8_t(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// A first slice segment of an IDR: first_slice_segment_in_pic_flag 1,
// no_output_of_prior_pics 0, pps id 0, slice_type.
Bytes h265Slice(int type, uint32_t slice_type) {
    BitWriter w;
    w.bits(1, 1);
    // Types 16 to 23 carry no_output_of_prior_pics_flag; without this bit the ids behind it would
    // be read one position off. H.265 numbers slice types differently from H.264: 0 is B, 1 is P
    // and 2 is I.
    if (type >= 16 && type <= 23) w.bits(0, 1);
    w.ue(0).ue(slice_type).bits(0x5A5A, 16);
    Bytes body = w.trailing().data();
    return h265Unit(type, body);
}

TEST(RtpToH265, AggregateOfParameterSetsOnly) {
    Frame f({h265Ap({h265Unit(32, {0x0C}), h265Unit(33, {0x01}), h265Unit(34, {0xC1})})});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), STMP_REASSEMBLE_PARAMS_ONLY);
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_UNDECIDED));
}

TEST(RtpToH265, KeyFrameInAnAggregateIsDecidedAndStoresItsSets) {
    Bytes vps = h265Unit(32, {0x0C, 0x01});
    Bytes sps = h265Unit(33, {0x01, 0x02});
    Bytes pps = h265Unit(34, {0xC1, 0x03});
    Bytes idr = h265Slice(19, 2);
    Frame f({h265Ap({vps, sps, pps, idr})});
    stmp_video_info info{};
    info.width = 64;  // known: the stored SPS is not parsed again
    EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), 1);
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
    EXPECT_EQ(f.bytes(), cat({kStart, vps, kStart, sps, kStart, pps, kStart, idr}));
    // The sets are stored as SPS, PPS, VPS, whatever their order in the packet. The frame's own
    // bytes keep the order in which they arrived.
    EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len),
              cat({kStart, sps, kStart, pps, kStart, vps}));
}

TEST(RtpToH265, FragmentsGetTheirRebuiltHeaderAndStoredSets) {
    // Laid out in the storage order SPS, PPS, VPS, since the routine puts the stored bytes in
    // front of the frame unchanged.
    Bytes stored = cat({kStart, h265Unit(33, {0x01}), kStart, h265Unit(34, {0xC1}), kStart, h265Unit(32, {0x0C})});
    stmp_video_info info{};
    preload(info, stored);
    info.width = 64;
    Bytes idr = h265Slice(20, 2);
    idr.resize(30, 0x33);
    // FU: payload header type 49, FU header with S/E bits and the type.
    std::vector<Bytes> frags;
    // Starts at 2 because the two NAL header bytes are not sent. The remaining 28 bytes make
    // fragments of 10, 10 and 8, with FU headers 0x94, 0x14 and 0x54.
    for (size_t at = 2; at < idr.size(); at += 10) {
        size_t end = std::min(idr.size(), at + 10);
        uint8_t fu = 20 | (at == 2 ? 0x80 : 0) | (end == idr.size() ? 0x40 : 0);
        Bytes p = {uint8_t(49 << 1), 0x01, fu};
        p.insert(p.end(), idr.begin() + static_cast<std::ptrdiff_t>(at), idr.begin() + static_cast<std::ptrdiff_t>(end));
        frags.push_back(p);
    }
    Frame f(frags);
    EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), 1);
    // Four bytes of start code and the two-byte NAL header, whose type 20 is taken from the FU
    // header: 0x28 0x01 in place of the packet's 0x62 0x01.
    EXPECT_EQ(f.head()->payload_hdr_len, 6);
    EXPECT_EQ(f.bytes(), cat({stored, kStart, idr}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
}

TEST(RtpToH265, FragmentsWithoutTheirStartDecideNothing) {
    stmp_video_info info{};
    // Type 20 with neither bit set, then type 20 with the end bit. Unlike the H.264 case, the IDR
    // type in the FU header does not decide the frame while the start is missing; the data bytes
    // are still joined.
    Frame f({{uint8_t(49 << 1), 0x01, 0x14, 0xAA, 0xBB}, {uint8_t(49 << 1), 0x01, 0x54, 0xCC}});
    EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), STMP_REASSEMBLE_UNDECIDED);
    EXPECT_EQ(f.bytes(), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_UNDECIDED));
}

TEST(RtpToH265, RefusedAndEmptyPackets) {
    stmp_video_info info{};
    // A bare two-byte header is refused as well: there must be something behind it.
    for (Bytes p : {Bytes{0x02, 0x01}, Bytes{0x02}, Bytes{}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), -1);
    }
    // These types lie outside the ones handled, just below and above the aggregate (48) and
    // fragment (49) types among them, so a wrong range check shows up.
    for (int type : {41, 47, 50, 63}) {
        Frame f({h265Unit(type, {0x00, 0x00})});
        EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), -2);
    }
    // An SPS or PPS that cannot be read fails the frame.
    for (int type : {33, 34}) {
        Frame f({h265Unit(type, {0x00})});
        EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), -1);
    }
    // Aggregates too short, with lying sizes or none: nothing added, nothing read past the end.
    for (Bytes p : {Bytes{0x60, 0x01, 0x00, 0x03}, Bytes{0x60, 0x01, 0x00, 0x09, 0x26, 0x01, 0xAF},
                    Bytes{0x60, 0x01, 0x00, 0x00, 0x00}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToH265(f.head(), f.count(), &info), STMP_REASSEMBLE_UNDECIDED);
        EXPECT_TRUE(f.bytes().empty());
    }
}

// ---------------------------------------------------------------- JPEG

Bytes jpegMain(int type, int q, int w8, int h8, uint32_t offset = 0) {
    return {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), uint8_t(type), uint8_t(q),
            uint8_t(w8), uint8_t(h8)};
}

// The marker segments of a JPEG header: (marker, segment bytes after the length).
std::vector<std::pair<int, Bytes>> segments(const Bytes& jpeg) {
    std::vector<std::pair<int, Bytes>> out;
    // Skips the two bytes of the SOI marker, which has no length field.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        int marker = jpeg[i + 1];
        // The length counts its own two bytes but not the marker, so the data starts at i + 4 and
        // the next marker is at i + 2 + len. The end is clamped to the buffer because len comes
        // from the data under test.
        size_t len = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        out.emplace_back(marker, Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                       jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(jpeg.size(), i + 2 + len))));
        // Entropy-coded data follows SOS and has no segment structure, so the walk has to end
        // here.
        if (marker == 0xDA) break;
        i += 2 + len;
    }
    return out;
}

TEST(RtpToJpeg, Type1AtQ50) {
    Bytes scan = {0x12, 0x34, 0x56};
    Frame f({cat({jpegMain(1, 50, 80, 60), scan}), cat({jpegMain(1, 50, 80, 60, 3), scan})});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToJpeg(f.head(), f.count(), &info), 1);
    Bytes out = f.bytes();
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);
    auto seg = segments(out);
    ASSERT_EQ(seg.size(), 8u);  // two DQT, SOF0, four DHT, SOS
    EXPECT_EQ(seg[0].first, 0xDB);
    EXPECT_EQ(seg[0].second[0], 0);
    EXPECT_EQ(seg[0].second[1], 16);  // Q 50: the tables as they stand
    EXPECT_EQ(seg[1].second[0], 1);
    EXPECT_EQ(seg[1].second[1], 17);
    EXPECT_EQ(seg[2].first, 0xC0);
    // Precision 8, height 0x01E0 = 480, width 0x0280 = 640, then three components. Luma has
    // sampling 0x22 (4:2:0) and table 0, both chroma components 0x11 and table 1.
    EXPECT_EQ(seg[2].second, (Bytes{8, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    for (int i = 3; i < 7; ++i) EXPECT_EQ(seg[size_t(i)].first, 0xC4);
    // The high half of the first DHT byte is the class (0 for DC, 1 for AC) and the low half the
    // table id: luma DC and AC, then chroma DC and AC.
    EXPECT_EQ(seg[3].second[0], 0x00);
    EXPECT_EQ(seg[4].second[0], 0x10);
    EXPECT_EQ(seg[5].second[0], 0x01);
    EXPECT_EQ(seg[6].second[0], 0x11);
    EXPECT_EQ(seg[7].first, 0xDA);
    // The SOS segment is 2 + 12 = 14 bytes and the two scan pieces are 6, so the last 20 bytes are
    // the scan header with both payloads joined directly behind it.
    EXPECT_EQ(Bytes(out.end() - 20, out.end()),
              cat({{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}, scan, scan}));
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 480);
    EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_JPEG));
    // For JPEG the stored sets are the whole generated header, that is, all the output except the
    // 6 scan bytes.
    EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len), Bytes(out.begin(), out.end() - 6));
    EXPECT_EQ(f.node(1)->ext_hdr_len, 0);
}

TEST(RtpToJpeg, QuantisationTablesAsSentAndRestartInterval) {
    Bytes tables(128);
    // The values run from 1 to 128 with no repeats, so swapped or shifted tables cannot pass the
    // checks.
    for (int i = 0; i < 128; ++i) tables[size_t(i)] = uint8_t(i + 1);
    // Type 0x40 is type 0 with a restart header, here with an interval of 10. Q 255 announces a
    // table header, whose length 128 covers two tables of 64 bytes.
    Bytes first = cat({jpegMain(0x40, 255, 40, 30), {0x00, 0x0A, 0xFF, 0xFF}, {0, 0, 0, 128}, tables, {0xAB}});
    Frame f({first});
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToJpeg(f.head(), f.count(), &info), 1);
    auto seg = segments(f.bytes());
    // One more than at Q 50: the DRI segment, which stands between the Huffman tables and SOS.
    ASSERT_EQ(seg.size(), 9u);
    EXPECT_EQ(seg[0].second, cat({{0}, Bytes(tables.begin(), tables.begin() + 64)}));
    EXPECT_EQ(seg[1].second, cat({{1}, Bytes(tables.begin() + 64, tables.end())}));
    EXPECT_EQ(seg[2].second[7], 0x21);  // type 0: 4:2:2
    EXPECT_EQ(seg[7].first, 0xDD);
    EXPECT_EQ(seg[7].second, (Bytes{0x00, 0x0A}));
    EXPECT_EQ(f.bytes().back(), 0xAB);

    // One table sent: only table 0 is written.
    Frame g({cat({jpegMain(1, 200, 40, 30), {0, 0, 0, 64}, Bytes(tables.begin(), tables.begin() + 64), {0xAB}})});
    EXPECT_EQ(T.RtpToJpeg(g.head(), g.count(), &info), 1);
    // Segment 1 is already SOF0, directly behind the single DQT.
    EXPECT_EQ(segments(g.bytes())[1].first, 0xC0);
}

TEST(RtpToJpeg, SizeFromTheHeaderExtensionOnlyWhenBothBytesAreZero) {
    // Extension head (4 bytes), then a SOF0 segment: FF C0, length, precision, height, width.
    Bytes ext = {0xAB, 0xAC, 0x00, 0x03, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x08, 0x70, 0x0F, 0x00, 0x00, 0x00, 0x00};
    for (int size8 : {0, 10}) {
        Frame f({cat({jpegMain(1, 50, size8, size8), {0x11}})});
        // The extension area is input and output at once: the routine must take the size from it
        // before it writes the JPEG header over it.
        std::copy(ext.begin(), ext.end(), f.head()->ext_hdr);
        f.head()->ext_hdr_len = static_cast<int32_t>(ext.size());
        stmp_video_info info{};
        EXPECT_EQ(T.RtpToJpeg(f.head(), f.count(), &info), 1);
        EXPECT_EQ(info.width, size8 ? 80 : 3840);
        EXPECT_EQ(info.height, size8 ? 80 : 2160);
        EXPECT_EQ(f.head()->ext_hdr_len, info.param_sets_len);  // the header replaced the extension
    }
    // An extension too short to hold the size is not read.
    Frame f({cat({jpegMain(1, 50, 0, 0), {0x11}})});
    // Twelve bytes end between the two width bytes, so one more would be needed. The frame still
    // succeeds, with the width left at 0.
    std::copy(ext.begin(), ext.begin() + 12, f.head()->ext_hdr);
    f.head()->ext_hdr_len = 12;
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToJpeg(f.head(), f.count(), &info), 1);
    EXPECT_EQ(info.width, 0);
}

TEST(RtpToJpeg, RefusedPackets) {
    const Bytes cases[] = {
        {0, 0, 0, 0, 1, 50, 10},                              // shorter than the main header
        jpegMain(1, 50, 10, 10),                              // header only
        cat({{1, 0, 0, 0, 1, 50, 10, 10}, {0x11}}),           // type-specific byte not 0
        cat({jpegMain(2, 50, 10, 10), {0x11}}),               // type 2
        cat({jpegMain(0x41, 50, 10, 10), {0, 4, 0xFF}}),      // restart header fills the payload
        cat({jpegMain(1, 255, 10, 10), {0, 0}}),              // table header cut short
        cat({jpegMain(1, 255, 10, 10), {0, 0, 0, 200}, Bytes(100, 1)}),  // tables longer than the packet
        cat({jpegMain(1, 255, 10, 10), {0, 0, 0, 32}, Bytes(40, 1)}),    // a table of 32 bytes
    };
    // The last two cases fail for different reasons: 200 table bytes are announced and 100 are
    // there, while the 32 announced bytes are all there but do not fill a 64-byte table.
    for (const Bytes& c : cases) {
        Frame f({c});
        stmp_video_info info{};
        EXPECT_EQ(T.RtpToJpeg(f.head(), f.count(), &info), -1);
    }
}

// ---------------------------------------------------------------- MPEG-4 Visual

TEST(RtpToMpeg4, ConfigurationAndFrameTypes) {
    Bytes config = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09};
    // The two bits behind the VOP start code give the type: 0x10 begins with 00, an I VOP, and
    // 0x50 begins with 01, a P VOP.
    Bytes ivop = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x20};
    Bytes pvop = {0x00, 0x00, 0x01, 0xB6, 0x50, 0x20};
    // Shared by all the blocks below, so their order matters: the first stores the configuration
    // that the second expects in front of its frame.
    stmp_video_info info{};
    {
        Frame f({cat({config, ivop})});
        EXPECT_EQ(T.RtpToMpeg4(f.head(), f.count(), &info), 1);
        EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_I));
        // What gets stored is the data before the VOP start code, 10 bytes here.
        EXPECT_EQ(Bytes(info.param_sets, info.param_sets + info.param_sets_len), config);
        EXPECT_EQ(f.bytes(), cat({config, ivop}));
    }
    {
        Frame f({ivop, {0x77}});
        EXPECT_EQ(T.RtpToMpeg4(f.head(), f.count(), &info), 1);
        EXPECT_EQ(f.bytes(), cat({config, ivop, {0x77}}));
    }
    {
        Frame f({pvop});
        EXPECT_EQ(T.RtpToMpeg4(f.head(), f.count(), &info), 1);
        EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_P));
        // A P frame is left alone even though a configuration is stored.
        EXPECT_EQ(f.bytes(), pvop);
    }
    // No VOP, or a VOP code with no byte after it.
    for (Bytes p : {config, Bytes{0x00, 0x00, 0x01, 0xB6}, Bytes{}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToMpeg4(f.head(), f.count(), &info), 0);
        EXPECT_EQ(info.frame_type, uint32_t(STMP_FRAME_UNDECIDED));
    }
}

// ---------------------------------------------------------------- audio

TEST(RtpToAac, AdtsHeaderFromTheAuHeader) {
    struct Case {
        int32_t rate;
        int32_t channels;
        int index;
    };
    // The index is the ADTS sampling frequency index. The rate 12345 is not in the table and falls
    // back to 11, the index of 8000. Six channels exercise the split of the channel field across
    // two bytes.
    for (Case c : {Case{44100, 2, 4}, Case{8000, 1, 11}, Case{7350, 1, 12}, Case{12345, 6, 11}, Case{96000, 2, 0}}) {
        SCOPED_TRACE(c.rate);
        Bytes au(100, 0x21);
        // 0x0010 says the AU headers take 16 bits, which is one header. In 0x0320 the upper 13
        // bits are the size, 800 / 8 = 100, and the lower 3 the index.
        Frame f({cat({{0x00, 0x10, 0x03, 0x20}, au})});  // AU size 100
        EXPECT_EQ(T.RtpToAac(f.head(), f.count(), c.rate, c.channels), 1);
        Bytes out = f.bytes();
        ASSERT_EQ(out.size(), 107u);
        // The ADTS length includes its own 7 bytes: 7 + 100 = 107. It is spread over three bytes
        // as 107 >> 11 = 0, 107 >> 3 = 13 and the low bits 3, which gives 0x60 | 0x1F = 0x7F.
        int len = 107;
        Bytes adts = {0xFF, 0xF1, uint8_t((c.index << 2) | 0x40 | ((c.channels >> 2) & 1)),
                      uint8_t(((c.channels & 3) << 6) | (len >> 11)), uint8_t(len >> 3),
                      uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), adts);
        EXPECT_EQ(Bytes(out.begin() + 7, out.end()), au);
    }
    // An access unit that already starts with ADTS gets no second header.
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x01};
    Frame f({cat({{0x00, 0x10, 0x00, 0x40}, adts})});
    EXPECT_EQ(T.RtpToAac(f.head(), f.count(), 44100, 2), 1);
    EXPECT_EQ(f.bytes(), adts);
}

TEST(RtpToAac, RefusedPackets) {
    // The last one claims 0xFFF8 >> 3 = 8191 bytes and has one.
    for (Bytes p : {Bytes{0x00, 0x10, 0x00}, Bytes{}, Bytes{0x00, 0x10, 0xFF, 0xF8, 0x01}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToAac(f.head(), f.count(), 44100, 2), -1);
    }
    // Two access units in one packet, or 8-bit AU-headers: not this layout.
    for (Bytes p : {Bytes{0x00, 0x20, 0x00, 0x10, 0x00, 0x10, 0x21, 0x22, 0x23, 0x24},
                    Bytes{0x00, 0x08, 0x10, 0x21, 0x22}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToAac(f.head(), f.count(), 44100, 2), -2);
    }
}

TEST(RtpToMpa, FrameHeaderOfTheFirstPacket) {
    struct Case {
        Bytes header;
        int32_t result;
        uint8_t layer, rate_code;
        int16_t channels;
    };
    // The low bits of the second byte give version and layer: 0xFD is MPEG-1 layer 2, 0xF3 MPEG-2
    // layer 3. The rate index is in bits 2 and 3 of the third byte: 0x94 has index 1, 48000 for
    // MPEG-1. Dual channel reports 1 channel, and a valid rate without a code gives code 0 and not
    // an error.
    const Case cases[] = {
        {{0xFF, 0xFD, 0x90, 0x04}, 1, 2, 8, 2},  // MPEG-1 layer 2, 44100, stereo
        {{0xFF, 0xFB, 0x94, 0xC4}, 1, 3, 9, 1},  // MPEG-1 layer 3, 48000, mono
        {{0xFF, 0xF3, 0x88, 0x84}, 1, 3, 4, 1},  // MPEG-2 layer 3, 16000, dual channel
        {{0xFF, 0xF3, 0x84, 0x04}, 1, 3, 0, 2},  // MPEG-2, 24000: not in the code list
        {{0xFF, 0xFD, 0x9C, 0x04}, -1, 0, 0, 0},  // reserved rate index
        {{0xFF, 0xEB, 0x90, 0x04}, -1, 0, 0, 0},  // reserved version
        {{0xFF, 0xF9, 0x90, 0x04}, -1, 0, 0, 0},  // reserved layer
    };
    for (const Case& c : cases) {
        stmp_mpa_info info{};
        Bytes body = {0x55, 0x66};
        // Each packet loses its four-byte payload header. The second holds no audio frame header
        // of its own, so the format must come from the first.
        Frame f({cat({{0, 0, 0, 0}, c.header, body}), {0, 0, 0, 0x10, 0x77}});
        EXPECT_EQ(T.RtpToMpa(f.head(), f.count(), &info), c.result);
        if (c.result < 0) continue;
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.sample_rate_code, c.rate_code);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(f.bytes(), cat({c.header, body, {0x77}}));
    }
    stmp_mpa_info info{};
    // First a payload header cut short, then a whole one with just two bytes of the four-byte
    // audio header behind it.
    for (Bytes p : {Bytes{0, 0, 0}, Bytes{0, 0, 0, 0, 0xFF, 0xFD}}) {
        Frame f({p});
        EXPECT_EQ(T.RtpToMpa(f.head(), f.count(), &info), -1);
    }
}

// A 24-bit ident, then one byte with the fragment type (0 whole, 1 start, 2 middle, 3 end), the
// data type and the packet count, then a 16-bit length with the high byte first.
Bytes vorbisPacket(uint32_t ident, int fragment, int data_type, int packets, const Bytes& data) {
    Bytes out = {uint8_t(ident >> 16), uint8_t(ident >> 8), uint8_t(ident),
                 uint8_t((fragment << 6) | (data_type << 4) | packets), uint8_t(data.size() >> 8),
                 uint8_t(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(RtpToVorbis, FragmentsJoinedBehindTheirLength) {
    int32_t ident = 0x123456;
    Frame f({vorbisPacket(0x123456, 1, 0, 0, Bytes(300, 1)), vorbisPacket(0x123456, 3, 0, 0, Bytes(45, 2))});
    EXPECT_EQ(T.RtpToVorbis(f.head(), f.count(), &ident), 1);
    // The length in front is the joined size, 300 + 45 = 345 = 0x0159, written low byte first, the
    // reverse of the order used in the packets.
    EXPECT_EQ(f.bytes(), cat({{0x59, 0x01}, Bytes(300, 1), Bytes(45, 2)}));
}

TEST(RtpToVorbis, IdentAndPacketRules) {
    // ident is both input and output: raw data has to match it, and a packed configuration
    // replaces it. The value is checked after refused packets too, because a refusal must leave it
    // unchanged.
    struct Case {
        int32_t ident_before;
        Bytes packet;
        int32_t result;
        int32_t ident_after;
    };
    const Case cases[] = {
        {0, vorbisPacket(0x10, 0, 0, 1, {1, 2}), -1, 0},          // raw data before any configuration
        {0, vorbisPacket(0, 0, 0, 1, {1, 2}), 1, 0},              // matches the caller's value
        {0, vorbisPacket(0x10, 0, 1, 1, {1, 2}), 1, 0x10},        // packed configuration sets it
        {0x10, vorbisPacket(0x99, 0, 2, 1, {1, 2}), 1, 0x10},     // comment: taken as it is
        {0x10, vorbisPacket(0x10, 0, 3, 1, {1, 2}), -1, 0x10},    // reserved data type
        {0x10, vorbisPacket(0x10, 0, 0, 2, {1, 2}), -1, 0x10},    // two packets in one
        {0x10, Bytes{0, 0, 0x10, 0x01, 0x00}, -1, 0x10},          // too short
    };
    for (const Case& c : cases) {
        int32_t ident = c.ident_before;
        Frame f({c.packet});
        EXPECT_EQ(T.RtpToVorbis(f.head(), f.count(), &ident), c.result);
        EXPECT_EQ(ident, c.ident_after);
    }
    // More than a 16-bit length can say.
    std::vector<Bytes> big(70, vorbisPacket(0, 0, 0, 0, Bytes(1000, 3)));
    int32_t ident = 0;
    Frame f(big);
    EXPECT_EQ(T.RtpToVorbis(f.head(), f.count(), &ident), -1);
}

// ---------------------------------------------------------------- assist frame, plain payloads

TEST(RtpToAssistFrame, KindAndDataBehindTheHeader) {
    uint8_t kind = 255;
    // The first packet opens with an 8-byte header whose first byte is the kind. Later packets
    // have no header, so 0xB1 is data from its first byte on.
    Frame f({{7, 1, 2, 3, 4, 5, 6, 7, 0xA1, 0xA2}, {0xB1}});
    EXPECT_EQ(T.RtpToAssistFrame(f.head(), f.count(), &kind), 1);
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(f.bytes(), (Bytes{0xA1, 0xA2, 0xB1}));
    // Three bytes cannot hold the 8-byte header.
    Frame g({{7, 1, 2}});
    EXPECT_EQ(T.RtpToAssistFrame(g.head(), g.count(), &kind), -1);
}

TEST(RtpToFrame, PayloadsAsTheyAre) {
    // The empty payload in the middle is accepted and adds nothing, and the unused last argument
    // may be null.
    Frame f({{1, 2, 3}, {}, {4}});
    EXPECT_EQ(T.RtpToFrame(f.head(), f.count(), nullptr), 1);
    EXPECT_EQ(f.bytes(), (Bytes{1, 2, 3, 4}));
}

// Reuse: a node list that carried an aggregate serialises only what the
// next frame puts in it.
TEST(Reassembly, ReusedNodesCarryNothingOver) {
    NodeList list;
    ExactBuffer stap(stapA({{0x41, 0x9A}, {0x41, 0x9B}, {0x41, 0x9C}}));
    NodeList::append(list.head(), stap.data(), stap.len());
    stmp_video_info info{};
    EXPECT_EQ(T.RtpToH264(list.head(), 1, &info, 0), 1);
    // Three units of 2 bytes, each behind a 4-byte start code.
    EXPECT_EQ(list.serialise(1).size(), 3u * 6u);
    ExactBuffer single(Bytes{0x41, 0x9A, 0x01});
    // Fills the same head node again. If the entries of the aggregate stayed in it, the next
    // output would hold old units beside the new one.
    NodeList::append(list.head(), single.data(), single.len());
    EXPECT_EQ(T.RtpToH264(list.head(), 1, &info, 0), 1);
    EXPECT_EQ(list.serialise(1), (Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x01}));
    // Four bytes of start code and three of payload; the length must agree with what serialise
    // writes.
    EXPECT_EQ(T.NodeLength(list.head()), 7);
}

}  // namespace
