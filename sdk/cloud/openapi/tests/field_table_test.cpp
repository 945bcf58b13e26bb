// Record <-> JSON mapping; run under ASan/LSan, so frees and copies are checked too.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "openapi/field_table.h"

using namespace QZOpenApi;

namespace {

// Checks the mapping between plain C records and JSON. A field table lists offset, type and name
// of the members, and the same table then drives reading, writing, copying and freeing, so a
// record must always be used with the table that describes it. FieldTableTest keeps one table and
// one record per test and judges many reads by writing the record back as compact JSON. Int64Test
// does the same work for 64-bit integers with records on the stack, and the last test calls the
// parser that keeps long integers exact.
struct Inner {
    int n;
    char* label;
    free_buffer tags;  // texts
};

// Has int, bool, text, double and nested record members, both single and as arrays. The nested
// record lies inside Rec by value, while inners holds whole Inner records in its buffer.
struct Rec {
    int i;
    int flag;
    char* text;
    char* textDef;
    double d;
    Inner inner;
    free_buffer ints;
    free_buffer doubles;
    free_buffer texts;
    free_buffer inners;
    free_buffer bools;
};

class FieldTableTest : public ::testing::Test {
protected:
    // The order of these calls is the order of the keys in the written JSON, so moving one changes
    // the expected texts of several tests.
    void SetUp() override {
        table_ = field_table_new(sizeof(Rec));
        ASSERT_NE(nullptr, table_);
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, i), FIELD_INT, "i", 0));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, flag), FIELD_BOOL, "flag", 0));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, text), FIELD_TEXT, "text", 0));
        // The default is what gets written when the member has no text of its own; a plain text
        // field writes "" in that case.
        ASSERT_EQ(0, field_table_add_with_default(table_, offsetof(Rec, textDef), FIELD_TEXT, "textDef", 0, "dflt"));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, d), FIELD_DOUBLE, "d", 0));
        // Used twice because each struct field, single or array, has its own sub-table. The
        // offsets are relative to Inner, not to Rec.
        auto describeInner = [](field_table* t) {
            ASSERT_NE(nullptr, t);
            ASSERT_EQ(0, field_table_add(t, offsetof(Inner, n), FIELD_INT, "n", 0));
            ASSERT_EQ(0, field_table_add(t, offsetof(Inner, label), FIELD_TEXT, "label", 0));
            ASSERT_EQ(0, field_table_add(t, offsetof(Inner, tags), FIELD_TEXT, "tags", 1));
        };
        describeInner(field_table_add_struct(table_, offsetof(Rec, inner), sizeof(Inner), "inner", 0));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, ints), FIELD_INT, "ints", 1));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, doubles), FIELD_DOUBLE, "doubles", 1));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, texts), FIELD_TEXT, "texts", 1));
        describeInner(field_table_add_struct(table_, offsetof(Rec, inners), sizeof(Inner), "inners", 1));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Rec, bools), FIELD_BOOL, "bools", 1));
        rec_ = static_cast<Rec*>(field_table_alloc(table_));
    }
    // The order matters: the fields are freed while the table can still locate them, then the
    // record block, which struct_free_fields leaves alone, and the table last.
    void TearDown() override {
        struct_free_fields(rec_, table_);
        std::free(rec_);
        field_table_free(table_);
    }
    // Writes a record as JSON on one line so that it can be compared as text. A failed print
    // becomes "<null>", since a std::string must not be built from a null pointer. The text is
    // copied before cJSON's own buffer is released.
    std::string compact(const void* record) {
        cJSON* obj = struct_to_json(record, table_);
        char* text = cJSON_PrintUnformatted(obj);
        std::string out = text ? text : "<null>";
        cJSON_free(text);
        cJSON_Delete(obj);
        return out;
    }
    // Reads JSON text into the shared record without clearing it first, so members the text does
    // not name keep their earlier values. Returns 0 on success and -1 for text that is not a JSON
    // object.
    int fill(const char* json) { return struct_from_json_text(rec_, table_, json); }

    field_table* table_ = nullptr;
    Rec* rec_ = nullptr;
};

TEST_F(FieldTableTest, ZeroRecordWritesDefaultsEmptyArraysAndNoBoolArray) {
    EXPECT_EQ(
        "{\"i\":0,\"flag\":false,\"text\":\"\",\"textDef\":\"dflt\",\"d\":0,"
        "\"inner\":{\"n\":0,\"label\":\"\",\"tags\":[]},\"ints\":[],\"doubles\":[],\"texts\":[],\"inners\":[]}",
        compact(rec_));
}

TEST_F(FieldTableTest, ArraysAndNestedRecordsRoundTrip) {
    // Filled by hand and left out of the JSON below, so the three values also show that reading
    // does not touch absent members.
    for (int v : {1, 2, 3}) free_buffer_append(&rec_->ints, &v, sizeof(v));
    ASSERT_EQ(0, fill("{\"texts\":[\"x\",\"y\"],\"inners\":[{\"n\":7,\"label\":\"L\",\"tags\":[\"t1\"]},{\"n\":8}],"
                      "\"doubles\":[0.5],\"inner\":{\"n\":4,\"label\":\"in\"},\"flag\":true,\"d\":2.25}"));
    EXPECT_EQ(3, rec_->ints.count);
    EXPECT_EQ(
        "{\"i\":0,\"flag\":true,\"text\":\"\",\"textDef\":\"dflt\",\"d\":2.25,"
        "\"inner\":{\"n\":4,\"label\":\"in\",\"tags\":[]},\"ints\":[1,2,3],\"doubles\":[0.5],\"texts\":[\"x\",\"y\"],"
        "\"inners\":[{\"n\":7,\"label\":\"L\",\"tags\":[\"t1\"]},{\"n\":8,\"label\":\"\",\"tags\":[]}]}",
        compact(rec_));
}

// Each expected text is the whole record, so a case also proves that nothing else changed. In the
// third case 3.7 is cut to 3 while "2" and null are skipped, which leaves [1,3].
TEST_F(FieldTableTest, ReadingTable) {
    struct Case {
        const char* json;
        const char* want;  // the record written back, compact
    } cases[] = {
        // Names match without regard to case; the first matching member wins.
        {"{\"TEXT\":\"a\",\"text\":\"b\",\"I\":5}",
         "{\"i\":5,\"flag\":false,\"text\":\"a\",\"textDef\":\"dflt\",\"d\":0,\"inner\":{\"n\":0,\"label\":\"\",\"tags\":[]},"
         "\"ints\":[],\"doubles\":[],\"texts\":[],\"inners\":[]}"},
        // Wrong JSON types leave the members alone.
        {"{\"text\":12,\"i\":\"5\",\"flag\":1,\"d\":\"x\",\"inner\":[1],\"ints\":{\"a\":1}}",
         "{\"i\":0,\"flag\":false,\"text\":\"\",\"textDef\":\"dflt\",\"d\":0,\"inner\":{\"n\":0,\"label\":\"\",\"tags\":[]},"
         "\"ints\":[],\"doubles\":[],\"texts\":[],\"inners\":[]}"},
        // Elements of another type are skipped; bool arrays take nothing.
        {"{\"ints\":[1,\"2\",3.7,null],\"texts\":[\"a\",1,\"b\"],\"inners\":[1,{\"n\":2}],\"bools\":[true]}",
         "{\"i\":0,\"flag\":false,\"text\":\"\",\"textDef\":\"dflt\",\"d\":0,\"inner\":{\"n\":0,\"label\":\"\",\"tags\":[]},"
         "\"ints\":[1,3],\"doubles\":[],\"texts\":[\"a\",\"b\"],\"inners\":[{\"n\":2,\"label\":\"\",\"tags\":[]}],"
         "\"bools\":[]}"},
    };
    for (const auto& c : cases) {
        // Must reset plain numbers as well as heap data: the first case leaves i at 5, and the
        // second expects 0 although its JSON sets no usable value for i.
        struct_free_fields(rec_, table_);
        ASSERT_EQ(0, fill(c.json)) << c.json;
        std::string want = c.want;
        // bool arrays are never written, whatever was read
        const std::string noBools = ",\"bools\":[]";
        // Only the third case contains this piece. The check is needed because erase throws when
        // it is given npos as its position.
        if (want.find(noBools) != std::string::npos) want.erase(want.find(noBools), noBools.size());
        EXPECT_EQ(want, compact(rec_)) << c.json;
        EXPECT_EQ(0, rec_->bools.count);
    }
}

TEST_F(FieldTableTest, IntegersOutsideInt32AreRefusedNotWrapped) {
    struct Case {
        const char* json;
        // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not
        // fit an int. Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1.
        int want;
    } cases[] = {
        {"{\"i\":2147483647}", 2147483647}, {"{\"i\":-2147483648}", -2147483647 - 1},
        {"{\"i\":2147483648}", 11},         {"{\"i\":-2147483649}", 11},
        {"{\"i\":1e300}", 11},              {"{\"i\":1.9}", 1},
        {"{\"i\":-1.9}", -1},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so a refused value shows as 11 and not as the result of the case
        // before.
        rec_->i = 11;
        ASSERT_EQ(0, fill(c.json));
        EXPECT_EQ(c.want, rec_->i) << c.json;
    }
    ASSERT_EQ(0, fill("{\"ints\":[1,4294967296,-3]}"));
    // 4294967296 is 2^32 and would wrap to 0. It is dropped instead, so two elements remain and -3
    // moves up to index 1.
    ASSERT_EQ(2, rec_->ints.count);
    EXPECT_EQ(-3, reinterpret_cast<int*>(rec_->ints.data)[1]);
}

TEST_F(FieldTableTest, RepeatedFillReplacesTextsWithoutLeaking) {
    ASSERT_EQ(0, fill("{\"text\":\"first\",\"inner\":{\"label\":\"a\"}}"));
    // Overwrites a text at the top level and one in the nested record. The old strings have to be
    // freed on the way, or the leak checker reports them.
    ASSERT_EQ(0, fill("{\"text\":\"second\",\"inner\":{\"label\":\"b\"}}"));
    EXPECT_STREQ("second", rec_->text);
    EXPECT_STREQ("b", rec_->inner.label);
}

TEST_F(FieldTableTest, DeepCopyIsIndependent) {
    // The source has texts at three depths: directly in the record, in an array, and in the tags
    // array of an array element. A copy that stops at an outer level would share the inner ones.
    ASSERT_EQ(0, fill("{\"text\":\"t\",\"texts\":[\"a\"],\"inners\":[{\"n\":1,\"label\":\"L\",\"tags\":[\"x\",\"y\"]}]}"));
    Rec* copy = static_cast<Rec*>(field_table_alloc(table_));
    ASSERT_EQ(0, struct_copy(copy, rec_, table_));
    // Printed while the source is still whole, because the next step empties it.
    const std::string before = compact(rec_);
    struct_free_fields(rec_, table_);  // the copy must not share any heap text with the source
    EXPECT_EQ(before, compact(copy));
    ASSERT_EQ(1, copy->inners.count);
    Inner* inner = reinterpret_cast<Inner*>(copy->inners.data);
    EXPECT_STREQ("L", inner->label);
    EXPECT_EQ(2, inner->tags.count);
    // The copy has its own fields and block and is released here; TearDown knows only rec_. It
    // frees the fields of rec_ a second time, so struct_free_fields must leave a record that can
    // be freed again.
    struct_free_fields(copy, table_);
    std::free(copy);
}

TEST_F(FieldTableTest, BadArgumentsAndTables) {
    // Three ways to fail: text that does not parse, valid JSON whose root is an array, and no text
    // at all.
    EXPECT_EQ(-1, fill("{not json"));
    EXPECT_EQ(-1, fill("[1,2]"));
    EXPECT_EQ(-1, fill(nullptr));
    EXPECT_EQ(-1, struct_from_json(rec_, table_, nullptr));
    EXPECT_EQ(nullptr, struct_to_json_text(nullptr, table_));
    EXPECT_EQ(-1, struct_copy(nullptr, rec_, table_));
    cJSON* empty = cJSON_CreateObject();
    // Returns the number of table entries, even though the empty object sets none of them. The
    // text variant behind fill returns 0 on success, so the two results must not be tested alike.
    EXPECT_EQ(table_->entries.count, struct_from_json(rec_, table_, empty));  // entries visited
    cJSON_Delete(empty);
    // Members that do not fit inside the record are refused.
    field_table* t = field_table_new(8);
    // A 4-byte int at offset 4 ends exactly at the record size of 8 and fits; at offset 5 it would
    // end at 9.
    EXPECT_EQ(0, field_table_add(t, 4, FIELD_INT, "a", 0));
    EXPECT_EQ(-1, field_table_add(t, 5, FIELD_INT, "b", 0));
    EXPECT_EQ(-1, field_table_add(t, 0, FIELD_DOUBLE, "c", 1));  // a buffer is larger than 8 bytes
    EXPECT_EQ(-1, field_table_add(t, 0, 7, "d", 0));
    // The nested record would reach from 4 to 20 in a record of 8 bytes.
    EXPECT_EQ(nullptr, field_table_add_struct(t, 4, 16, "e", 0));
    // The field "a" exists but is a plain int, so it has no sub-table to return.
    EXPECT_EQ(nullptr, field_table_get_sub(t, "a"));
    EXPECT_NE(nullptr, field_table_get_sub(table_, "inner"));
    EXPECT_EQ(nullptr, field_table_get_sub(table_, "INNER"));  // exact name
    field_table_free(t);
}

}  // namespace

namespace {

// Besides a single 64-bit integer and an array of them, a double is included to show that a long
// run of digits still reads as an ordinary number there.
struct Wide {
    int64_t id;
    free_buffer ids;  // int64_t
    double d;
};

// Shares only the table. The tests create their own records and must free the fields themselves,
// before TearDown releases the table.
class Int64Test : public ::testing::Test {
protected:
    void SetUp() override {
        table_ = field_table_new(sizeof(Wide));
        ASSERT_NE(nullptr, table_);
        ASSERT_EQ(0, field_table_add(table_, offsetof(Wide, id), FIELD_INT64, "id", 0));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Wide, ids), FIELD_INT64, "ids", 1));
        ASSERT_EQ(0, field_table_add(table_, offsetof(Wide, d), FIELD_DOUBLE, "d", 0));
    }
    void TearDown() override { field_table_free(table_); }
    field_table* table_ = nullptr;
};

// The buffer stores raw bytes, so the element type is known only from the table. Callers check
// count before they index.
const int64_t* idsOf(const Wide& w) { return reinterpret_cast<const int64_t*>(w.ids.data); }

}  // namespace

// Integers beyond 2^53 lose digits in a double; the 64-bit type keeps them
// through reading, writing and copying.
TEST_F(Int64Test, ValuesBeyondDoublePrecisionRoundTrip) {
    // 9007199254740993 is 2^53 + 1, and the nearest doubles are its even neighbours, so a detour
    // through double would change the last digit. 5000000000 exceeds 32 bits but would survive in
    // a double.
    const int64_t cases[] = {0, -1, 9007199254740993LL, -9007199254740993LL, INT64_MAX, INT64_MIN, 5000000000LL};
    for (int64_t v : cases) {
        SCOPED_TRACE(v);
        Wide w{};
        w.id = v;
        ASSERT_EQ(0, free_buffer_append(&w.ids, &v, sizeof(v)));
        w.ids.count = 1;
        char* text = struct_to_json_text(&w, table_);
        ASSERT_NE(nullptr, text);
        EXPECT_NE(nullptr, std::strstr(text, std::to_string(v).c_str())) << text;
        Wide back{};
        // Reads the written text into a fresh record, so a loss in either direction shows up as a
        // different value.
        ASSERT_EQ(0, struct_from_json_text(&back, table_, text));
        EXPECT_EQ(v, back.id);
        ASSERT_EQ(1, back.ids.count);
        EXPECT_EQ(v, idsOf(back)[0]);
        Wide copy{};
        ASSERT_EQ(0, struct_copy(&copy, &w, table_));
        EXPECT_EQ(v, copy.id);
        qz_free(text);
        struct_free_fields(&w, table_);
        struct_free_fields(&back, table_);
        struct_free_fields(&copy, table_);
    }
}

TEST_F(Int64Test, ReadingTable) {
    struct Case {
        const char* json;
        int64_t id;  // expected; the record starts at 77
        double d;
    };
    const Case cases[] = {
        {"{\"id\": 12}", 12, 0},
        {"{\"id\": 12.9}", 12, 0},                              // integral part, as for 32-bit members
        {"{\"id\": 9223372036854775808}", 77, 0},               // one past the range: left alone
        {"{\"id\": -92233720368547758090}", 77, 0},             // far below: left alone
        {"{\"id\": \"123\"}", 77, 0},                           // text is not a number
        {"{\"id\": 1e300}", 77, 0},
        {"{\"ID\": 9007199254740993}", 9007199254740993LL, 0},  // names match without regard to case
        {"{\"d\": 12345678901234567}", 77, 12345678901234567.0},
        {"{\"id\": 5, \"s\": \"9007199254740993 \\\" 1\"}", 5, 0},  // digits inside texts are no numbers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Wide w{};
        // A start value other than 0 tells a member that was left alone from one that was set to
        // zero.
        w.id = 77;
        ASSERT_EQ(0, struct_from_json_text(&w, table_, c.json));
        EXPECT_EQ(c.id, w.id);
        // An exact comparison works here: the 17-digit literal rounds to the nearest double,
        // 12345678901234568, and reading has to arrive at the same one.
        EXPECT_EQ(c.d, w.d);
        struct_free_fields(&w, table_);
    }
}

TEST(JsonParseExact, KeepsLongIntegersAsTheyCameAndEverythingElseAsCJsonReadsIt) {
    // Mixes long integers at several depths with digits that must stay as they are, inside quotes,
    // and with text after the closing brace, which the parser ignores.
    const std::string text =
        "{\"a\":[1, 9007199254740993, {\"b\": -12345678901234567}], \"c\": \"77777777777777777\", "
        "\"d\": 1.5e3, \"e\": true, \"f\": 1234567890123456789012345} trailing 99999999999999999";
    cJSON* root = qz_json_parse_exact(text.data(), text.size());
    ASSERT_NE(nullptr, root);
    char* printed = cJSON_PrintUnformatted(root);
    EXPECT_STREQ(
        "{\"a\":[1,9007199254740993,{\"b\":-12345678901234567}],\"c\":\"77777777777777777\",\"d\":1500,\"e\":true,"
        "\"f\":1234567890123456789012345}",
        printed);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "a"), 0)));
    // A long integer is kept as a raw node holding its digits, so cJSON prints it unchanged. Code
    // that walks such a tree must expect raw nodes beside numbers, as cJSON_IsNumber is false for
    // them.
    EXPECT_TRUE(cJSON_IsRaw(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "a"), 1)));
    cJSON_free(printed);
    cJSON_Delete(root);
    // The length covers the whole text, 6 characters and 16 digits, so the parse fails because the
    // object is never closed.
    EXPECT_EQ(nullptr, qz_json_parse_exact("{\"a\": 9007199254740993", 22));
    EXPECT_EQ(nullptr, qz_json_parse_exact(nullptr, 0));
    // A length that ends inside the text reads only that much.
    const std::string cut = "[12345678901234567]12";
    // The bracket, 17 digits and closing bracket make 19 characters, which leaves the final "12"
    // outside.
    cJSON* part = qz_json_parse_exact(cut.data(), 19);
    ASSERT_NE(nullptr, part);
    EXPECT_TRUE(cJSON_IsRaw(cJSON_GetArrayItem(part, 0)));
    cJSON_Delete(part);
}
