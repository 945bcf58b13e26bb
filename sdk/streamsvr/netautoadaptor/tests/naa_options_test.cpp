// The factory registry and the per-stream algorithm options.
#include <gtest/gtest.h>

#include <string>

#include "infra/print_log.h"
#include "netautoadaptor/shared_options.h"
#include "netautoadaptor/simple_factory.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex::NetAutoAdaptor;

namespace {

class NamedFactory : public ISimpleFactory {
public:
    // Registers on construction and keeps the result, so a test can tell the factory that got the
    // name from one that came too late.
    explicit NamedFactory(const char* name) : m_registered(registerFactory(name)) {}
    bool registered() const { return m_registered; }

private:
    bool m_registered;
};

class OtherFactory : public ISimpleFactory {};

TEST(SimpleFactory, FirstRegistrationWinsAndUnregisterRemovesWhicheverEntry)
{
    EXPECT_EQ(ISimpleFactory::getFactory("TestUniformName"), nullptr);
    NamedFactory first("TestUniformName");
    NamedFactory second("TestUniformName");
    EXPECT_TRUE(first.registered());
    EXPECT_FALSE(second.registered());
    // The failed second registration must not have replaced the entry.
    EXPECT_EQ(ISimpleFactory::getFactory("TestUniformName"), &first);
    // Removing through the second factory removes the first one's entry.
    EXPECT_TRUE(second.unregisterFactory("TestUniformName"));
    EXPECT_EQ(ISimpleFactory::getFactory("TestUniformName"), nullptr);
    // The entry is already gone, so even the factory that once owned the name gets false.
    EXPECT_FALSE(first.unregisterFactory("TestUniformName"));
    EXPECT_EQ(ISimpleFactory::getFactory(nullptr), nullptr);
}

TEST(SimpleFactory, CastToTheWrongFactoryClassGivesNothing)
{
    NamedFactory f("TestCastName");
    EXPECT_EQ(getFactoryAs<NamedFactory>("TestCastName"), &f);
    // The name is found, but the entry is of another class, so the caller gets null just as for an
    // unknown name.
    EXPECT_EQ(getFactoryAs<OtherFactory>("TestCastName"), nullptr);
    EXPECT_EQ(getFactoryAs<NamedFactory>("NoSuchName"), nullptr);
    // The registry hands out the address of f itself, so the entry is taken out while f still
    // exists.
    f.unregisterFactory("TestCastName");
}

struct AlgCase {
    int alg;
    int state;
    // When false, a null pointer is passed and param is ignored.
    bool withParam;
    unsigned param;
    // Size in bytes that the caller claims for the parameter; the table expects 4 to pass and 2 to
    // be refused.
    int paramSize;
    bool ok;
    const char* warning;  // fragment of the refusal line, or null
};

TEST(SharedOptions, SetAlgorithmTable)
{
    // The rows probe the edges. Algorithm 32 takes 2 but not 1 or 11, and algorithm 7 takes 99 but
    // not 0 or 100. Algorithm 3 needs its parameter for state 1 but not for state 2. Number 64 is
    // reported as invalid, while 33, 9, 0 and -3 are reported as unsupported.
    const AlgCase cases[] = {
        {32, 1, true, 2, 4, true, nullptr},
        {32, 1, true, 11, 4, false, "ALG_LGOP_REFI Param error, arg:11."},
        {32, 1, true, 1, 4, false, "ALG_LGOP_REFI Param error, arg:1."},
        {32, 1, false, 0, 0, false, "ALG_LGOP_REFI Param error."},
        {7, 1, true, 100, 4, false, "ALG_MIN_BITRATE_RATIO Param error, arg:100."},
        {7, 1, true, 0, 4, false, "ALG_MIN_BITRATE_RATIO Param error, arg:0."},
        {7, 1, true, 99, 4, true, nullptr},
        {7, 1, true, 99, 2, false, "ALG_MIN_BITRATE_RATIO Param error."},
        {5, 1, true, 0, 4, true, nullptr},
        {3, 1, false, 0, 0, false, "ALG_ESTBW_TCP Param error."},
        {3, 2, false, 0, 0, true, nullptr},
        {16, 1, false, 0, 0, false, "ALG_LINEADJUST Param error."},
        {16, 1, true, 0, 4, true, nullptr},
        {8, 0, false, 0, 0, true, nullptr},
        {8, 1, false, 0, 0, true, nullptr},
        {1, 1, false, 0, 0, true, nullptr},
        {64, 1, false, 0, 0, false, "Invalid alg:64."},
        {9, 1, false, 0, 0, false, "Unsupported alg:9."},
        {0, 1, false, 0, 0, false, "Unsupported alg:0."},
        {-3, 1, false, 0, 0, false, "Unsupported alg:-3."},
        {33, 1, false, 0, 0, false, "Unsupported alg:33."},
    };
    for (const AlgCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "alg " << c.alg << " state " << c.state << " param " << c.param);
        // A fresh object for each row, so the values checked after a refusal are the defaults and
        // not left over from the row before.
        CSharedOptions options(naatest::userInfo(4, 1, 9));
        const uint64_t before = options.algorithms();
        testsupport::LogCapture log;
        const bool ok = options.setAlgorithm(c.alg, c.state, c.withParam ? &c.param : nullptr, c.paramSize);
        EXPECT_EQ(ok, c.ok);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
            EXPECT_TRUE(log.contains("UI[4:1:9]")) << log.text();
            // A refusal must leave everything as it was: the algorithm bits, the reference level
            // of 2 and the ratio of 50.
            EXPECT_EQ(options.algorithms(), before);
            EXPECT_EQ(options.lgopRefLevel(), 2u);
            EXPECT_EQ(options.minBitrateRatio(), 50u);
        } else if (c.alg >= 0 && c.alg < 64) {
            // Any state above 0 counts as on, so state 2 of algorithm 3 is expected to enable it
            // just as state 1 does.
            EXPECT_EQ(options.enabled(c.alg), c.state > 0);
        }
    }
}

TEST(SharedOptions, ParametersFollowState)
{
    CSharedOptions options(naatest::userInfo(1));
    unsigned v = 0;
    ASSERT_TRUE(options.setAlgorithm(5, 1, &v, 4));
    // A parameter of 0 is accepted but not stored as a depth of 0; the depth reads 10.
    EXPECT_EQ(options.pathMemoryDepth(), 10u);
    v = 4;
    ASSERT_TRUE(options.setAlgorithm(5, 1, &v, 4));
    EXPECT_EQ(options.pathMemoryDepth(), 4u);
    // A state above 1 switches on and keeps the parameter.
    v = 7;
    ASSERT_TRUE(options.setAlgorithm(5, 2, &v, 4));
    // The call succeeded with 7 in hand, yet the depth stays 4: only state 1 takes over a
    // parameter.
    EXPECT_EQ(options.pathMemoryDepth(), 4u);
    // The estimator id is forgotten by any state other than 1.
    v = 42;
    ASSERT_TRUE(options.setAlgorithm(3, 1, &v, 4));
    EXPECT_EQ(options.estimatorId(), 42u);
    // Switching off needs no parameter, so null with size 0 is fine here.
    ASSERT_TRUE(options.setAlgorithm(3, 0, nullptr, 0));
    EXPECT_EQ(options.estimatorId(), 0u);
    EXPECT_FALSE(options.enabled(3));
    v = 9;
    ASSERT_TRUE(options.setAlgorithm(32, 1, &v, 4));
    // With algorithm 32 on, level 1 and the configured level 9 are key levels. Level 2 is not,
    // although it was the reference level before the change.
    EXPECT_TRUE(options.isKeyLevel(9));
    EXPECT_TRUE(options.isKeyLevel(1));
    EXPECT_FALSE(options.isKeyLevel(2));
    ASSERT_TRUE(options.setAlgorithm(32, 0, nullptr, 0));
    // The level set earlier no longer counts once the algorithm is off.
    EXPECT_FALSE(options.isKeyLevel(9));
}

TEST(SharedOptions, SetAsTextAndDump)
{
    Korvex::Ravud::setPrintLogLevel(4);
    CSharedOptions options(naatest::userInfo(2, 0, 5));
    {
        testsupport::LogCapture log;
        options.dump();
        // A new object has no algorithm on, hence 64 zeros. Among the numbers after them, 10 is
        // the default path memory depth and 50 the default bitrate ratio.
        EXPECT_TRUE(log.contains("Algorithm:" + std::string(64, '0') + ", 0:2:10:2:3:50")) << log.text();
    }
    ASSERT_TRUE(options.setAlgorithm(3, 2, nullptr, 0));
    ASSERT_TRUE(options.setAlgorithm(8, 1, nullptr, 0));
    std::string expected(64, '0');
    // The text is indexed by algorithm number from the left, so algorithm 3 is the fourth
    // character. This is the reverse of how a binary number is usually written.
    expected[3] = '1';
    expected[8] = '1';
    EXPECT_EQ(options.algorithmText(), expected);
    Korvex::Ravud::setPrintLogLevel(3);
}

}  // namespace
