// The "naastat" console command: argument splitting, the options in their
// order, and registration with a console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/print_log.h"
#include "netautoadaptor/naa_console.h"
#include "netautoadaptor/naa_manager.h"
#include "netautoadaptor/naa_policy_imp.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

// Runs a command line the way a console would. The arguments are taken by value because argv needs
// writable characters that live until the call returns; the closing null pointer is not part of
// the count.
int run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    return CConsoEmployer::instance()->onCommand(static_cast<int>(args.size()), argv.data());
}

NAAPolicyPtr make(int channel, int stream = 0)
{
    return INAAPolicy::create(naatest::userInfo(channel, stream, 1), Memory::TSharedPtr<IEncodeConfig>());
}

// The result is a plain pointer that keeps nothing alive, so the policy pointer passed in has to
// outlive its use.
CNAAPolicyImp* imp(const NAAPolicyPtr& p) { return dynamic_cast<CNAAPolicyImp*>(p.get()); }

class ConsoleTest : public testing::Test {
protected:
    ConsoleTest() { Ravud::setPrintLogLevel(4); }
    // Tests here change LogLevel through -log, and both settings are global, so they are put back
    // after each test.
    ~ConsoleTest() override
    {
        Ravud::setPrintLogLevel(3);
        LogLevel.store(0x11);
    }
};

TEST(ParamParser, SplitTable)
{
    // A token with a leading dash opens an option, and the next token is its value unless it opens
    // another option. The value -1:0:8:1 shows that a negative number is not mistaken for an
    // option. A lone dash and tokens that follow no option are dropped, and the last use of an
    // option wins, even when it brings an empty value.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> options;
    } cases[] = {
        {{}, {}},
        {{"1:2", "x"}, {}},
        {{"-bs", "0:0:1"}, {{"-bs", "0:0:1"}}},
        {{"-dump"}, {{"-dump", ""}}},
        {{"-alg", "-1:0:8:1"}, {{"-alg", "-1:0:8:1"}}},
        {{"-bs", "0:0:2", "-bs", "0:0:1"}, {{"-bs", "0:0:1"}}},
        {{"-bs", "0:0:2", "-bs"}, {{"-bs", ""}}},
        {{"-", "-log", "17", "stray"}, {{"-log", "17"}}},
        {{"-dump", "-log", "17"}, {{"-dump", ""}, {"-log", "17"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        CParamParser p;
        p.parse(static_cast<int>(args.size()), argv.data());
        EXPECT_EQ(p.options(), c.options);
    }
}

TEST(ParamParser, MultiParamTable)
{
    // Empty text is accepted and yields zero numbers. Too many numbers, a part that is no number
    // and one too large for an int each refuse the whole text.
    struct Case {
        std::string text;
        unsigned capacity;
        bool ok;
        std::vector<int> values;
    } cases[] = {
        {"1:0:5", 3, true, {1, 0, 5}},
        {"", 3, true, {}},
        {"-1:0", 2, true, {-1, 0}},
        {"0:0:1:5", 3, false, {}},
        {"1:x:5", 3, false, {}},
        {"99999999999:0", 2, false, {}},
    };
    for (const Case& c : cases) {
        CParamParser p;
        int values[8] = {};
        // Goes in as the room available and comes out as the count of numbers read: "1:0:5" with
        // room for 3 returns 3, and "" returns 0.
        unsigned n = c.capacity;
        testsupport::LogCapture log;
        EXPECT_EQ(p.getMultiParam(c.text, values, n), c.ok) << c.text;
        // After a refusal neither the count nor the array is looked at, so callers should not rely
        // on them.
        if (c.ok) {
            EXPECT_EQ(std::vector<int>(values, values + n), c.values) << c.text;
        }
    }
}

TEST_F(ConsoleTest, NoOptionIsAnError)
{
    testsupport::LogCapture log;
    EXPECT_EQ(run({}), -1);
    // Neither token starts with a dash, so the option list stays empty. That is the one case here
    // that returns -1, and it prints nothing.
    EXPECT_EQ(run({"1:0", "5"}), -1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConsoleTest, HelpForHAndUnknownOptions)
{
    for (const char* option : {"-h", "-x"}) {
        testsupport::LogCapture log;
        EXPECT_EQ(run({option}), 0);
        // Counts the lines that end in a plus sign, so a line added to the help text changes this
        // number.
        EXPECT_EQ(log.count("+\n"), 14) << log.text();
        EXPECT_TRUE(log.contains("+ -bs n:n:n      #set buffer strategy to server                 +")) << log.text();
    }
}

TEST_F(ConsoleTest, OptionsRunInTheirTextOrder)
{
    NAAPolicyPtr p = make(31);
    testsupport::LogCapture log;
    // The parsed options are kept in a map sorted by name, so -dump runs before -log although it
    // was given second. The dump line must therefore come before the level line.
    EXPECT_EQ(run({"-log", "17", "-dump"}), 0);
    const std::string text = log.text();
    const size_t dump = text.find("UI[31:0:1]Algorithm:");
    const size_t level = text.find("level:0x11");
    ASSERT_NE(dump, std::string::npos) << text;
    ASSERT_NE(level, std::string::npos) << text;
    EXPECT_LT(dump, level);
    EXPECT_EQ(LogLevel.load(), 17u);
    // Text that is no number leaves the level at 17, yet the command still returns 0. The return
    // value does not tell whether an option took effect.
    EXPECT_EQ(run({"-log", "ten"}), 0);
    EXPECT_EQ(LogLevel.load(), 17u);
}

TEST_F(ConsoleTest, DumpOneGroupOrAll)
{
    NAAPolicyPtr a = make(1, 0), b = make(2, 0);
    {
        testsupport::LogCapture log;
        run({"-dump", "1:0"});
        EXPECT_TRUE(log.contains("UI[1:0:1]Algorithm:"));
        EXPECT_FALSE(log.contains("UI[2:0:1]Algorithm:"));
    }
    // Only a value of exactly two numbers picks one group. One number, none or three all fall back
    // to dumping every group.
    for (const char* value : {"1", "", "1:0:5"}) {
        testsupport::LogCapture log;
        run({"-dump", value});
        EXPECT_TRUE(log.contains("UI[1:0:1]Algorithm:")) << value;
        EXPECT_TRUE(log.contains("UI[2:0:1]Algorithm:")) << value;
    }
}

TEST_F(ConsoleTest, AlgorithmStrategyAndConfiguration)
{
    NAAPolicyPtr p = make(0, 0);
    // Three numbers name channel, stream and algorithm but no state, and the algorithm stays off.
    run({"-alg", "0:0:32"});
    EXPECT_FALSE(imp(p)->options().enabled(32));
    run({"-alg", "0:0:32:1:2"});
    EXPECT_TRUE(imp(p)->options().enabled(32));
    EXPECT_EQ(imp(p)->options().lgopRefLevel(), 2u);
    // Algorithm 8 takes no parameter, so four numbers are enough.
    run({"-alg", "0:0:8:1"});
    EXPECT_TRUE(imp(p)->options().enabled(8));
    // Algorithm 8 was just switched on, so a -1 that meant all groups would switch it off here.
    // Only the dump treats a negative channel as a wildcard.
    run({"-alg", "-1:0:8:0"});  // channel -1: no such group
    EXPECT_TRUE(imp(p)->options().enabled(8));
    {
        testsupport::LogCapture log;
        // One number too many for this option: the line is reported and the strategy stays at 0
        // instead of taking the first three.
        run({"-bs", "0:0:1:5"});
        EXPECT_TRUE(log.contains("param str:0 0 1 5, count:3")) << log.text();
        EXPECT_EQ(imp(p)->bufferStrategy(), 0);
    }
    run({"-bs", "0:0:2", "-bs", "0:0:1"});
    EXPECT_EQ(imp(p)->bufferStrategy(), 1);
    // Eight numbers, the first two being channel and stream. The checks below tie the fourth to
    // maxQueueDelay (6000), the sixth to threshold (1000) and the seventh to statSlot (1500).
    run({"-conf", "0:0:256:6000:0:1000:1500:20000"});
    NAAConfig c;
    p->getConfig(c);
    EXPECT_EQ(c.maxQueueDelay, 6000);
    EXPECT_EQ(c.threshold, 1000);
    EXPECT_EQ(c.statSlot, 1500);
    run({"-conf", "0:0:256:6000:0:1000:1500"});  // seven numbers: nothing
    // All eight numbers are there, but the policy refuses a statSlot of 999, so the 1500 from the
    // earlier command must survive.
    run({"-conf", "0:0:256:6000:0:1000:999:20000"});  // refused by the policy
    p->getConfig(c);
    EXPECT_EQ(c.statSlot, 1500);
    testsupport::LogCapture log;
    run({"-v"});
    EXPECT_TRUE(log.contains("Version:Unknown, Date:")) << log.text();
}

// A console that keeps what is registered.
class FakeConsole : public Manager::IConsole {
public:
    // The object deletes itself, so it has to be created with new.
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeConsole", 1, 0, 0, "1", __DATE__); }
    bool registerCmd(const CommandProc& p, const char* n, const char* h) override
    {
        // Kept so that the test can later call the command through the console's side rather than
        // through CConsoEmployer.
        proc = p;
        name = n;
        help = h;
        return true;
    }
    bool unregisterCmd(const char* n) override
    {
        unregistered = n;
        return true;
    }
    CommandProc proc;
    std::string name, help, unregistered;
};

class FakeConsoleFactory : public Manager::IConsole::IFactory {
public:
    // Having a factory object in scope is enough to make a console available, as the constructor
    // registers it under the interface id.
    FakeConsoleFactory() : console(new FakeConsole)
    {
        Component::makeComponentInstance(console);
        registerFactory(Manager::IConsole::iid);
    }
    ~FakeConsoleFactory() override
    {
        // The registration goes first, so that no lookup can hand out the console once it has been
        // released.
        unregisterFactory(Manager::IConsole::iid);
        Component::releaseComponent(console);
    }
    const char* getClassId() const override { return "Local"; }
    Manager::IConsole* instance() override { return console; }
    FakeConsole* console;
};

TEST_F(ConsoleTest, RegistrationNeedsAConsole)
{
    {
        testsupport::LogCapture log;
        // No factory exists yet in this scope, so the lookup of a console fails and registration
        // reports it.
        EXPECT_FALSE(CConsoEmployer::instance()->registerCmd());
        EXPECT_TRUE(log.contains("getComponentInstance<Manager::IConsole> failed.")) << log.text();
    }
    FakeConsoleFactory factory;
    EXPECT_TRUE(CConsoEmployer::instance()->registerCmd());
    EXPECT_EQ(factory.console->name, "naastat");
    EXPECT_EQ(factory.console->help, "naastat -h");
    std::string arg0 = "-log", arg1 = "21";
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    // The call goes through the stored procedure into the same command handling as run(), which
    // the changed log level proves.
    EXPECT_EQ(factory.console->proc(2, argv), 0);
    EXPECT_EQ(LogLevel.load(), 21u);
    // Has to happen while the factory is alive, since the request ends in the fake console, which
    // records the name.
    EXPECT_TRUE(CConsoEmployer::instance()->unregisterCmd());
    EXPECT_EQ(factory.console->unregistered, "naastat");
}

}  // namespace
