/*
 * Checks the layout of the stmp function table and the node operations called through it. The
 * table tests compare each entry's slot with a fixed index and look for null entries. The list
 * tests fill nodes in a chain that starts at a caller-owned first node and grows by heap blocks,
 * then check growth, reset and destruction. The single-node tests cover how header, fragments and
 * payload are measured and copied out. Fragment arrays and blocks belong to the list, so each test
 * that makes them ends with NodeListDestroy, called directly or by the fixture.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "streamsvr_streamparser/stmp.h"

namespace {

const stmp_function_table_t& T = stmp_function_table;

// Turns the member's byte offset into a slot number, which works because the entries are
// pointer-sized: with 8-byte pointers, offset 24 is slot 3.
#define ENTRY(name, index) \
    { #name, offsetof(stmp_function_table_t, name) / sizeof(void*), index }

struct Entry {
    const char* name;
    size_t position;
    size_t index;
};

TEST(StmpTable, EntriesKeepTheirFixedOrder) {
    const Entry entries[] = {
        ENTRY(ParseMpeg4Header, 0),   ENTRY(ParseH264Sps, 1),          ENTRY(GetH264SliceType, 2),
        ENTRY(GetH264FieldPicFlag, 3), ENTRY(ParseH265Sps, 4),         ENTRY(VorbisAnalyse, 5),
        ENTRY(TsPack, 6),             ENTRY(TsDemux, 7),               ENTRY(TsInputPacket, 8),
        ENTRY(TsGetPackLen, 9),       ENTRY(PsPack, 10),               ENTRY(RtpCutFrame, 11),
        ENTRY(RtpCutJpeg, 12),        ENTRY(RtpCutAac, 13),            ENTRY(RtpCutH264, 14),
        ENTRY(RtpCutMpa, 15),         ENTRY(RtaCutAssistFrame, 16),    ENTRY(RtpCutL16, 17),
        ENTRY(RtpCutH265, 18),        ENTRY(RtpCutMpeg4, 19),          ENTRY(RtpToFrame, 20),
        ENTRY(RtpToJpeg, 21),         ENTRY(RtpToMpeg4, 22),           ENTRY(RtpToH264, 23),
        ENTRY(RtpToMpa, 24),          ENTRY(RtpToAssistFrame, 25),     ENTRY(RtpToAac, 26),
        ENTRY(RtpToH265, 27),         ENTRY(RtpToVorbis, 28),          ENTRY(NodeLength, 29),
        ENTRY(NodeCopy, 30),          ENTRY(NodeListGrow, 31),         ENTRY(NodeListDestroy, 32),
        ENTRY(NodeListReset, 33),     ENTRY(NodeReset, 34),            ENTRY(NodeReserveFragments, 35),
    };
    // An entry added to the table without a row here stops the build, so its index has to be
    // written down.
    static_assert(sizeof(entries) / sizeof(entries[0]) == STMP_FUNCTION_COUNT, "every entry listed");
    for (const Entry& e : entries) EXPECT_EQ(e.position, e.index) << e.name;
    // Together with the positions, this rules out padding and members that are not entries.
    EXPECT_EQ(sizeof(stmp_function_table_t), STMP_FUNCTION_COUNT * sizeof(void*));
}

TEST(StmpTable, HeaderReadersAndNodeOperationsAreReachable) {
    const void* present[] = {
        reinterpret_cast<const void*>(T.ParseMpeg4Header),  reinterpret_cast<const void*>(T.ParseH264Sps),
        reinterpret_cast<const void*>(T.GetH264SliceType),  reinterpret_cast<const void*>(T.GetH264FieldPicFlag),
        reinterpret_cast<const void*>(T.ParseH265Sps),      reinterpret_cast<const void*>(T.VorbisAnalyse),
        reinterpret_cast<const void*>(T.NodeLength),        reinterpret_cast<const void*>(T.NodeCopy),
        reinterpret_cast<const void*>(T.NodeListGrow),      reinterpret_cast<const void*>(T.NodeListDestroy),
        reinterpret_cast<const void*>(T.NodeListReset),     reinterpret_cast<const void*>(T.NodeReset),
        reinterpret_cast<const void*>(T.NodeReserveFragments),
    };
    for (size_t i = 0; i < sizeof(present) / sizeof(present[0]); ++i) EXPECT_NE(present[i], nullptr) << i;
}

// Counts the caller's first node too, so a list with one block has 17 nodes.
size_t listLength(const stmp_node* head) {
    size_t n = 0;
    for (const stmp_node* p = head; p; p = p->next) ++n;
    return n;
}

// Fills count nodes the way the cutters do: reset, set the parts, grow when
// the node has no next, move on.
int fillNodes(stmp_node* head, int count, const uint8_t* bytes) {
    stmp_node* node = head;
    for (int i = 0; i < count; ++i) {
        T.NodeReset(node);
        node->payload = bytes;
        node->payload_len = 1;
        // Growth comes after a node is filled, the last one included, so a list always ends with a
        // spare node. An existing next is reused, so refilling a long list allocates nothing.
        if (!node->next && T.NodeListGrow(node) != 0) return -1;
        node = node->next;
    }
    return 0;
}

// The first node is a fixture member and is never freed itself; TearDown releases what hangs from
// it, also after a test that has already destroyed the list.
class StmpNodeList : public ::testing::Test {
protected:
    void TearDown() override { T.NodeListDestroy(&head); }
    stmp_node head{};
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(StmpNodeList, GrowsByBlocksOfSixteen) {
    struct Case {
        int filled;
        size_t nodes;
    } cases[] = {{1, 17}, {16, 17}, {17, 33}, {33, 49}};
    // All cases refill the same list. Filling 16 nodes fits the 17 there; filling the 17th uses up
    // the spare, so a block is added and 33 result, and filling 33 gives 49.
    for (const Case& c : cases) {
        ASSERT_EQ(fillNodes(&head, c.filled, bytes), 0);
        EXPECT_EQ(listLength(&head), c.nodes) << c.filled << " nodes filled";
    }
    // Each block's last node, and only it, owns the block.
    size_t owners = 0;
    // Starts behind the first node, which belongs to no block. With the owner last in its block, a
    // walk in list order has passed the block's other nodes when it meets the pointer.
    for (stmp_node* p = head.next; p; p = p->next) {
        if (p->block) {
            ++owners;
            EXPECT_EQ(p, p->block + STMP_NODE_BLOCK - 1);
        }
    }
    EXPECT_EQ(owners, 3u);
    EXPECT_EQ(head.block, nullptr);
}

TEST_F(StmpNodeList, DestroyFreesEveryBlockAndFragmentArray) {
    ASSERT_EQ(fillNodes(&head, 17, bytes), 0);  // first node plus two blocks
    ASSERT_EQ(listLength(&head), 33u);
    // Every node gets an array, the first and those inside blocks alike, so destroying the list
    // has to release arrays as well as blocks.
    for (stmp_node* p = &head; p; p = p->next) ASSERT_EQ(T.NodeReserveFragments(p, 3), 0);
    EXPECT_EQ(T.NodeListDestroy(&head), 0);
    // LeakSanitizer reports anything left; the first node is ready for reuse.
    EXPECT_EQ(head.next, nullptr);
    EXPECT_EQ(head.ext_data, nullptr);
    EXPECT_EQ(head.ext_data_size, 0);
    // Two filled nodes need one new block, so the count is 17 again and not a leftover of the 33.
    ASSERT_EQ(fillNodes(&head, 2, bytes), 0);
    EXPECT_EQ(listLength(&head), 17u);
}

TEST_F(StmpNodeList, ListResetClearsEveryNodeButTheFirst) {
    ASSERT_EQ(fillNodes(&head, 5, bytes), 0);
    // fillNodes() left 1 here; a different value shows that the reset does not touch the first
    // node.
    head.payload_len = 3;
    T.NodeListReset(&head);
    EXPECT_EQ(head.payload_len, 3);
    for (stmp_node* p = head.next; p; p = p->next) EXPECT_EQ(T.NodeLength(p), 0);
}

TEST(StmpNode, SerialisesHeaderPiecesAndPayloadInOrder) {
    stmp_node node{};
    const uint8_t ext[] = {0xAB, 0xAC, 0x00, 0x01};
    const uint8_t piece[] = {0x11, 0x22};
    const uint8_t payload[] = {0x65, 0x88};
    std::memcpy(node.ext_hdr, ext, sizeof(ext));
    node.ext_hdr_len = 4;
    node.payload_hdr[0] = 0x7C;
    node.payload_hdr[1] = 0x85;
    node.payload_hdr_len = 2;
    // The fragment array does not exist until it is reserved, so this must come before the write
    // to ext_data[0].
    ASSERT_EQ(T.NodeReserveFragments(&node, 1), 0);
    node.ext_data[0] = {piece, 2};
    node.ext_data_count = 1;
    node.payload = payload;
    node.payload_len = 2;
    // 4 bytes of extension header, 2 of payload header, 2 of fragment and 2 of payload.
    ASSERT_EQ(T.NodeLength(&node), 10);
    std::vector<uint8_t> out(10);
    int32_t has_ext = 0;
    EXPECT_EQ(T.NodeCopy(&node, out.data(), &has_ext), 10);
    EXPECT_EQ(has_ext, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAB, 0xAC, 0x00, 0x01, 0x7C, 0x85, 0x11, 0x22, 0x65, 0x88}));
    T.NodeListDestroy(&node);
}

TEST(StmpNode, CopyWithoutExtensionLeavesTheFlagAlone) {
    stmp_node node{};
    const uint8_t payload[] = {1, 2, 3};
    node.payload = payload;
    node.payload_len = 3;
    uint8_t out[3];
    // Neither 0 nor 1, so a write of either value would show. A caller has to set the flag itself
    // before the call.
    int32_t has_ext = 7;
    EXPECT_EQ(T.NodeCopy(&node, out, &has_ext), 3);
    EXPECT_EQ(has_ext, 7);
}

TEST(StmpNode, CopyStopsAtTheFirstEmptyPieceWhileLengthCountsAll) {
    stmp_node node{};
    const uint8_t a[] = {0xA1}, b[] = {0xB1, 0xB2}, d[] = {0xD1, 0xD2, 0xD3}, e[] = {0xE1};
    const uint8_t payload[] = {0x50, 0x51};
    ASSERT_EQ(T.NodeReserveFragments(&node, 5), 0);
    node.ext_data[0] = {a, 1};
    node.ext_data[1] = {b, 2};
    node.ext_data[2] = {nullptr, 0};
    node.ext_data[3] = {d, 3};
    node.ext_data[4] = {e, 1};
    node.ext_data_count = 5;
    node.payload = payload;
    node.payload_len = 2;
    // The length adds up all five entries, 9 bytes. The copy stops its fragments at the empty
    // third one but still appends the payload, giving 1 + 2 + 2 = 5. A buffer sized by NodeLength
    // is large enough, but the bytes to send are what NodeCopy returns.
    EXPECT_EQ(T.NodeLength(&node), 1 + 2 + 3 + 1 + 2);
    std::vector<uint8_t> out(T.NodeLength(&node), 0xEE);
    ASSERT_EQ(T.NodeCopy(&node, out.data(), nullptr), 5);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0xA1, 0xB1, 0xB2, 0x50, 0x51}));
    T.NodeListDestroy(&node);
}

TEST(StmpNode, ReserveFragmentsGrowsToNeedPlusFourAndKeepsEntries) {
    stmp_node node{};
    const uint8_t x[] = {9};
    ASSERT_EQ(T.NodeReserveFragments(&node, 2), 0);
    // A request beyond the capacity allocates the need plus four: 2 gives 6, and later 7 gives 11.
    // Requests up to 6 keep the same array.
    EXPECT_EQ(node.ext_data_size, 6);
    extbuf* array = node.ext_data;
    array[0] = {x, 1};
    node.ext_data_count = 1;
    EXPECT_EQ(T.NodeReserveFragments(&node, 2), 0);  // enough room: unchanged
    EXPECT_EQ(node.ext_data, array);
    EXPECT_EQ(node.ext_data_size, 6);
    EXPECT_EQ(T.NodeReserveFragments(&node, 6), 0);
    EXPECT_EQ(node.ext_data, array);
    EXPECT_EQ(T.NodeReserveFragments(&node, 7), 0);
    EXPECT_EQ(node.ext_data_size, 11);
    // Read through node.ext_data and not the saved pointer, because growing may have moved the
    // array.
    EXPECT_EQ(node.ext_data[0].ptr, x);
    EXPECT_EQ(node.ext_data[0].len, 1);
    // New entries must have length 0, since that is what ends the copying of fragments.
    for (int i = 1; i < 11; ++i) EXPECT_EQ(node.ext_data[i].len, 0);
    EXPECT_EQ(node.ext_data_count, 1);
    T.NodeListDestroy(&node);
}

TEST(StmpNode, ResetKeepsCountsAndPointersButSerialisesToNothing) {
    stmp_node node{};
    const uint8_t x[] = {1, 2, 3, 4};
    const uint8_t rtp[] = {0x7C};
    node.ext_hdr_len = 2;
    node.payload_hdr_len = 5;
    ASSERT_EQ(T.NodeReserveFragments(&node, 4), 0);
    for (int i = 0; i < 4; ++i) node.ext_data[i] = {x, 4};
    node.ext_data_count = 4;
    node.payload = x;
    node.payload_len = 4;
    node.rtp_payload = rtp;
    node.rtp_payload_len = 1;
    // The reset clears the entries up to ext_data_count and zeroes the lengths of both headers and
    // the payload, but keeps the count, the array and the pointers. Code that reuses a node must
    // therefore set the count again and not rely on it being zero.
    EXPECT_EQ(T.NodeReset(&node), 0);
    EXPECT_EQ(node.ext_data_count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(node.ext_data[i].ptr, nullptr);
        EXPECT_EQ(node.ext_data[i].len, 0);
    }
    EXPECT_EQ(node.payload, x);
    EXPECT_EQ(node.rtp_payload, rtp);
    EXPECT_EQ(node.rtp_payload_len, 1);
    EXPECT_EQ(T.NodeLength(&node), 0);
    uint8_t out[1];
    EXPECT_EQ(T.NodeCopy(&node, out, nullptr), 0);
    // A null node is accepted and reported as success.
    EXPECT_EQ(T.NodeReset(nullptr), 0);
    T.NodeListDestroy(&node);
}

}  // namespace
