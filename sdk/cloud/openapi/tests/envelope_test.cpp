// Envelope and signature; the expected signatures are checked against both a
// literal text and the simulator's own verifier.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "infra/random.h"
#include "openapi/kind_template.h"
#include "openapi/qzopenapi_kinds.h"
#include "openapisim/openapi_simulator.h"

using namespace QZOpenApi;

namespace {

// Pins down how a request is printed and signed. A field table describes the params record, the
// build step prints it into an envelope, and the sign step hashes the sorted params together with
// time, nonce and secret, so building has to come first. Because the nonce is random, the tests
// read it back from the signed request and rebuild the expected text around it. Further tests
// cover the size limits of the signed text, the envelope of another kind, request ids and the
// identity setters.
const char kTime[] = "1700000000";
const char kSecret[] = "S3cr3t";

// A request with a hand-made params table.
struct Signed {
    // Value-initialized, so the destructor finds null pointers when a test ends without a
    // successful build.
    qzopenapi_request req{};
    ~Signed() { qzopenapi_request_free_texts(&req); }
};

std::string md5(const std::string& s) {
    // An MD5 digest takes 32 hex digits, and the last byte holds the terminator.
    char hex[33];
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot be used in a function that returns a string.
    EXPECT_EQ(0, qz_md5_hex_lower(s.c_str(), hex));
    return hex;
}

// One record type serves all cases of the table test. Each case describes only the members it
// needs, and a member that is not in the table does not reach the signed text.
struct Params {
    int _nouse;
    char* b;
    char* a;
    char* B;
    char* ab;
    double d;
    int flag;
    int inner_n;
    free_buffer ints;
};

TEST(Signature, Table) {
    struct Case {
        const char* what;
        void (*describe)(field_table*);
        void (*fill)(Params*);
        const char* signedHead;  // the sorted "key:value," part
    } cases[] = {
        {"only _nouse 0",
         [](field_table* t) { field_table_add(t, offsetof(Params, _nouse), FIELD_INT, "_nouse", 0); },
         [](Params*) {}, "_nouse:0,"},
        {"keys b, a, B sign as B, a, b",
         [](field_table* t) {
             // The fields are added as b, a, B, so the expected order can only come from sorting.
             // The sort goes by byte value: 'B' is 66, 'a' is 97 and 'b' is 98.
             field_table_add(t, offsetof(Params, b), FIELD_TEXT, "b", 0);
             field_table_add(t, offsetof(Params, a), FIELD_TEXT, "a", 0);
             field_table_add(t, offsetof(Params, B), FIELD_TEXT, "B", 0);
         },
         [](Params* p) {
             // Texts are heap copies because struct_free_fields releases them at the end of each
             // case.
             p->b = qz_strdup("vb");
             p->a = qz_strdup("va");
             p->B = qz_strdup("vB");
         },
         "B:vB,a:va,b:vb,"},
        {"a prefix sorts before its extension",
         [](field_table* t) {
             // The longer key is added first, so leaving the fields in table order would sign
             // "ab:2,a:1," and fail.
             field_table_add(t, offsetof(Params, ab), FIELD_TEXT, "ab", 0);
             field_table_add(t, offsetof(Params, a), FIELD_TEXT, "a", 0);
         },
         [](Params* p) {
             p->ab = qz_strdup("2");
             p->a = qz_strdup("1");
         },
         "a:1,ab:2,"},
        {"comma and colon in a value stay raw",
         [](field_table* t) { field_table_add(t, offsetof(Params, a), FIELD_TEXT, "a", 0); },
         [](Params* p) { p->a = qz_strdup("x,y:z\"q"); }, "a:x,y:z\"q,"},
        {"null text signs as empty",
         [](field_table* t) { field_table_add(t, offsetof(Params, a), FIELD_TEXT, "a", 0); }, [](Params*) {},
         "a:,"},
        {"numbers, bools and arrays as cJSON prints them",
         [](field_table* t) {
             field_table_add(t, offsetof(Params, d), FIELD_DOUBLE, "d", 0);
             field_table_add(t, offsetof(Params, flag), FIELD_BOOL, "flag", 0);
             field_table_add(t, offsetof(Params, ints), FIELD_INT, "ints", 1);
         },
         [](Params* p) {
             p->d = 0.1;
             p->flag = 1;
             // Each pass hands over the address of the same loop variable, so the buffer has to
             // copy the bytes. The size is given in bytes, not elements.
             for (int v : {1, 2}) free_buffer_append(&p->ints, &v, sizeof(v));
         },
         "d:0.1,flag:true,ints:[1, 2],"},
        {"nested object in its formatted print",
         [](field_table* t) {
             // Treats the single int inner_n as a nested record of its own. Offsets in the
             // sub-table count from the start of that nested record, hence the 0 on the next line.
             field_table* sub = field_table_add_struct(t, offsetof(Params, inner_n), sizeof(int), "in", 0);
             field_table_add(sub, 0, FIELD_INT, "n", 0);
         },
         [](Params* p) { p->inner_n = 3; }, "in:{\n\t\"n\":\t3\n},"},
    };
    for (const auto& c : cases) {
        field_table* table = field_table_new(sizeof(Params));
        c.describe(table);
        // Zeroed for each case, which is what gives the null text and the _nouse value of 0 when
        // fill does nothing.
        Params p{};
        c.fill(&p);
        Signed s;
        ASSERT_NE(nullptr, qzopenapi_request_build_for(&s.req, &p, table, "T", "1.0", "app")) << c.what;
        ASSERT_EQ(0, qzopenapi_request_sign(&s.req, "app", kSecret, kTime)) << c.what;
        // Can be put together only after signing, as the nonce is chosen there. The secret closes
        // the text but is not part of the printed params.
        const std::string text =
            std::string(c.signedHead) + "time:" + kTime + ",nonce:" + s.req.nonce + ",appSecret:" + kSecret;
        EXPECT_EQ(md5(text), s.req.sign) << c.what;
        // The simulator's separately written verifier agrees.
        EXPECT_EQ(text, qzsim::simSignedText(s.req.printed_params, kTime, s.req.nonce, kSecret)) << c.what;
        // Compares two MD5 routines on the same input, so an error in the library's hash cannot
        // hide behind the helper above, which uses that same hash.
        EXPECT_EQ(md5(text), qzsim::simMd5Hex(text)) << c.what;
        EXPECT_STREQ(kTime, s.req.time);
        // The table says where the texts and buffers lie, so the fields have to be released before
        // the table is.
        struct_free_fields(&p, table);
        field_table_free(table);
    }
}

TEST(Signature, BodyIsFormattedAndSystemEndsWithTimeNonceSign) {
    auto* req = qzopenapi_api_init_AccessTokenRequest();
    ASSERT_NE(nullptr, req);
    ASSERT_EQ(0, req->base.op_build(&req->base, "1.0", "myApp"));
    ASSERT_EQ(0, req->base.op_sign(&req->base, "myApp", kSecret, kTime));
    // Nonce, sign and request id differ from run to run and are taken from the request, while the
    // layout around them is literal. Time, nonce and sign must follow ver and appId inside
    // "system".
    const std::string want = std::string("{\n\t\"system\":\t{\n\t\t\"ver\":\t\"1.0\",\n\t\t\"appId\":\t\"myApp\",\n") +
                             "\t\t\"time\":\t\"" + kTime + "\",\n\t\t\"nonce\":\t\"" + req->base.nonce +
                             "\",\n\t\t\"sign\":\t\"" + req->base.sign + "\"\n\t},\n\t\"id\":\t\"" +
                             req->base.request_id + "\",\n\t\"params\":\t{\n\t\t\"_nouse\":\t0\n\t}\n}";
    EXPECT_EQ(want, req->base.body);
    // The body check only shows that the printed sign equals the stored one, so its value is
    // recomputed here from the single param.
    EXPECT_EQ(md5(std::string("_nouse:0,time:") + kTime + ",nonce:" + req->base.nonce + ",appSecret:" + kSecret),
              req->base.sign);
    req->base.op_free(&req->base);
}

TEST(Signature, CurrentTimeIsDecimalSecondsNow) {
    auto* req = qzopenapi_api_init_AccessTokenRequest();
    ASSERT_EQ(0, req->base.op_build(&req->base, "1.0", "a"));
    // A null time makes the signer use the clock. Reading the clock before and after gives a range
    // that still holds if the second changes during the call.
    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(0, req->base.op_sign(&req->base, "a", kSecret, nullptr));
    const long long after = static_cast<long long>(std::time(nullptr));
    const long long t = std::atoll(req->base.time);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    req->base.op_free(&req->base);
}

TEST(Signature, NoncesAreRandomAndFromTheAlphabetEvenWithinOneSecond) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto* req = qzopenapi_api_init_AccessTokenRequest();
        ASSERT_EQ(0, req->base.op_build(&req->base, "1.0", "a"));
        // The time is the same for all 64 rounds, so a nonce derived from it would repeat and
        // shrink the set. With 62 characters in 32 places, a chance repeat is out of the question.
        ASSERT_EQ(0, req->base.op_sign(&req->base, "a", kSecret, kTime));
        const std::string nonce = req->base.nonce;
        EXPECT_EQ(32u, nonce.size());
        EXPECT_EQ(std::string::npos,
                  nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890"));
        seen.insert(nonce);
        req->base.op_free(&req->base);
    }
    EXPECT_EQ(64u, seen.size());
    // The length argument does not count the terminator: 4 characters need 5 bytes.
    char small[5];
    ASSERT_EQ(0, qzopenapi_make_nonce(small, 4));
    EXPECT_EQ(4u, std::strlen(small));
    EXPECT_EQ(-1, qzopenapi_make_nonce(nullptr, 4));
    // No nonce at all when the system's generator fails, never a guessable one.
    Korvex::Ravud::CRandomBytesFailure failing;
    EXPECT_EQ(-1, qzopenapi_make_nonce(small, 4));
}

// Limits of the signed text: at the limit signs, one past it is refused.
class SignLimits : public ::testing::Test {
protected:
    // Builds and signs one record and returns the signer's result. A failed build gives -2, so it
    // cannot be mistaken for the -1 that the limit tests expect from a refused signature.
    int signWith(field_table* table, const void* params) {
        Signed s;
        if (!qzopenapi_request_build_for(&s.req, params, table, "T", "1.0", "app")) return -2;
        const int rc = qzopenapi_request_sign(&s.req, "app", "S", kTime);
        if (rc != 0) {
            // A refused request keeps no half-made signature.
            EXPECT_EQ(nullptr, s.req.sign);
        }
        return rc;
    }
};

TEST_F(SignLimits, KeyCount) {
    std::vector<std::string> names;
    // Names run from k100 to k150, all distinct and four characters long. Each adds 7 characters
    // such as "k100:0,", so 51 keys come to 357 and only the key count can cause the refusal.
    for (int i = 0; i < 51; ++i) names.push_back("k" + std::to_string(100 + i));
    std::vector<int> record(51, 0);
    for (int count : {50, 51}) {
        // The table is sized for all 51 ints in both rounds, so adding the last field fits and the
        // refusal comes from signing.
        field_table* t = field_table_new(static_cast<int>(record.size() * sizeof(int)));
        for (int i = 0; i < count; ++i) field_table_add(t, i * static_cast<int>(sizeof(int)), FIELD_INT, names[i].c_str(), 0);
        EXPECT_EQ(count == 50 ? 0 : -1, signWith(t, record.data())) << count;
        field_table_free(t);
    }
}

TEST_F(SignLimits, KeyLength) {
    int record = 0;
    // A key of 99 characters is the longest accepted. The whole signed text stays far below its
    // own limit here, so only the key length decides.
    for (size_t len : {99u, 100u}) {
        const std::string name(len, 'k');
        field_table* t = field_table_new(sizeof(int));
        field_table_add(t, 0, FIELD_INT, name.c_str(), 0);
        EXPECT_EQ(len == 99 ? 0 : -1, signWith(t, &record)) << len;
        field_table_free(t);
    }
}

TEST_F(SignLimits, SignedTextLength) {
    // "k:" + v + "," + "time:1700000000,nonce:<32>,appSecret:S" = 69 + |v| characters.
    for (size_t len : {4026u, 4027u, 100000u}) {
        std::string value(len, 'v');
        // The pointer itself is the whole record, and it borrows the storage of value. That is why
        // struct_free_fields is not called here: it would free memory the string owns.
        char* text = const_cast<char*>(value.c_str());
        field_table* t = field_table_new(sizeof(char*));
        field_table_add(t, 0, FIELD_TEXT, "k", 0);
        EXPECT_EQ(len == 4026 ? 0 : -1, signWith(t, &text)) << len;
        field_table_free(t);
    }
}

TEST(Envelope, OtherKindHoldsOnlyParamsAndNoId) {
    int nouse = 0;
    field_table* t = field_table_new(sizeof(int));
    field_table_add(t, 0, FIELD_INT, "_nouse", 0);
    Signed s;
    // For kind "X" the build leaves out "system" and the id, so signing has no place in the body
    // for its results and they are found only in the request's own members.
    ASSERT_NE(nullptr, qzopenapi_request_build_for(&s.req, &nouse, t, "X", "1.0", "app"));
    EXPECT_STREQ("{\n\t\"params\":\t{\n\t\t\"_nouse\":\t0\n\t}\n}", s.req.body);
    EXPECT_EQ(nullptr, s.req.request_id);
    ASSERT_EQ(0, qzopenapi_request_sign(&s.req, "app", "S", kTime));
    EXPECT_STREQ("{\n\t\"params\":\t{\n\t\t\"_nouse\":\t0\n\t}\n}", s.req.body);  // re-printed unchanged
    EXPECT_EQ(32u, std::strlen(s.req.sign));
    field_table_free(t);
}

TEST(Envelope, RequestIdsFollowEachOther) {
    auto* r1 = qzopenapi_api_init_UserTokenByAccountRequest();
    auto* r2 = qzopenapi_api_init_UserTokenByAccountRequest();
    ASSERT_EQ(0, r1->base.op_build(&r1->base, "1.0", "a"));
    ASSERT_EQ(0, r2->base.op_build(&r2->base, "1.0", "a"));
    // Ids are decimal texts from a running count. The difference of exactly one holds because no
    // other request is built between these two.
    EXPECT_EQ(std::strtoul(r1->base.request_id, nullptr, 10) + 1, std::strtoul(r2->base.request_id, nullptr, 10));
    r1->base.op_free(&r1->base);
    r2->base.op_free(&r2->base);
}

TEST(Envelope, SignWithoutBuildIsRefused) {
    Signed s;
    // The zeroed request was never built and returns -1 just as a null request does, and building
    // from null arguments yields null.
    EXPECT_EQ(-1, qzopenapi_request_sign(&s.req, "a", "S", kTime));
    EXPECT_EQ(-1, qzopenapi_request_sign(nullptr, "a", "S", kTime));
    EXPECT_EQ(nullptr, qzopenapi_request_build(nullptr, nullptr, nullptr, "T"));
}

TEST(Identity, SettersCopyAndNullClears) {
    char id[] = "app-1";
    const char* stored = qzopenapi_set_app_id(id);
    // Changes the caller's buffer after the call; a setter that kept the pointer would now show
    // "Xpp-1".
    id[0] = 'X';
    EXPECT_STREQ("app-1", stored);
    EXPECT_EQ(nullptr, qzopenapi_set_app_secret(nullptr));
    EXPECT_STREQ("1.0", qzopenapi_get_version());
    // The id is set without any client handle and would outlive this test, so it is cleared again.
    qzopenapi_set_app_id(nullptr);
}

}  // namespace
