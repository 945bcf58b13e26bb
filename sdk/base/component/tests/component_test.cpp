/*
 * Exercises component lookup, creation, reference counting and keyed singletons through factories
 * that the tests put on the stack. A factory registers itself in its constructor and unregisters
 * in its destructor, so the scope of the variable decides what a lookup can find. Objects come
 * back in a TComPtr, and the release of the last reference ends in destroy(), which the tests
 * observe through static counters. The destroyed counters run on from test to test, so they are
 * compared with a value read at the start. Failure causes are read from the last error, which is
 * preset to a marker before the call under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "component/component.h"
#include "infra/error.h"
#include "test_components.h"

using namespace component_test;
using Korvex::Ravud::getLastError;
using Korvex::Ravud::setLastError;

namespace {

// Marker stored as the last error before a call. Finding it afterwards shows that the call left no
// code of its own, which a preset of zero could not tell from a call that stored zero.
const uint32_t kUntouched = 0x12345678;

// One shared object per process, counted.
class IShared : public IUnknown {
public:
    static constexpr const char* iid = "TestShared";
    class IFactory : public IFactoryUnknown {
    public:
        virtual IShared* instance() = 0;
    };
};

class CShared : public IShared {
public:
    static std::atomic<int> destroyed;
    void destroy() override
    {
        // Counted before the delete. The counter is static, so it outlives the object and tests
        // can still read it.
        destroyed.fetch_add(1);
        delete this;
    }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CShared"); }
};
std::atomic<int> CShared::destroyed{0};

// Hands out one CShared until that object is destroyed, then makes a fresh one. With fail set it
// stays registered but yields null, so the lookup succeeds and only the instance step fails.
class CSharedFactory : public IShared::IFactory {
public:
    explicit CSharedFactory(bool fail = false) : m_fail(fail) { registerFactory(IShared::iid); }
    ~CSharedFactory() override { unregisterFactory(IShared::iid); }
    const char* getClassId() const override { return "Local"; }
    // The same object while it lives (no table: the made flag counts).
    IShared* instance() override
    {
        if (m_fail) {
            return nullptr;
        }
        // m_object is not cleared when the object dies, so the pointer alone can't tell whether it
        // is still usable; the counter does. Created while destroyed is 0, the object is reused as
        // long as the count stays 0. Once it reads 1, 1 > 0 holds, so a new object is made and 1
        // becomes the new baseline.
        if (m_object == nullptr || CShared::destroyed.load() > m_destroyedAtCreation) {
            m_destroyedAtCreation = CShared::destroyed.load();
            m_object = new CShared;
        }
        return m_object;
    }

private:
    bool m_fail;
    IShared* m_object = nullptr;
    int m_destroyedAtCreation = 0;
};

// Passes the object defaultServerInfo() returns, not a copy, because only that one selects the
// local factories.
TComPtr<IWidget> widget(const char* classId, int tag = 1)
{
    return createComponentObject<IWidget>(ClassID(classId), defaultServerInfo(), tag);
}

TEST(ComponentLookup, FailuresLeaveTheirCode)
{
    CWidgetFactory local(IWidget::iid, "Local", 100);
    CWidgetFactory dotted(IWidget::iid, "Rtsp.MediaRealStream", 200);
    CWidgetFactory nothing(IWidget::iid, "Empty", -1);
    struct Case {
        const char* classId;
        bool found;
        uint32_t error;
        int tag;
    };
    // The expected tag is the factory's base plus the default tag 1: 100 + 1 = 101 and 200 + 1 =
    // 201. "Rtsp" is a mere prefix of a registered id and must not match. "Empty" is found, but
    // its base of -1 makes create() return null, hence a different code from the unknown ids.
    const Case cases[] = {
        {"Local", true, kUntouched, 101},
        {"Rtsp.MediaRealStream", true, kUntouched, 201},
        {"Rtsp", false, errClassNotFound, 0},
        {"Other", false, errClassNotFound, 0},
        {"Empty", false, errCreateObjectFailed, 0},
    };
    for (const Case& c : cases) {
        // Reset for every row, or a code left by the row before could pass for this one's.
        setLastError(kUntouched);
        TComPtr<IWidget> w = widget(c.classId);
        EXPECT_EQ(c.found, !w.empty()) << c.classId;
        EXPECT_EQ(nullptr, w.getClient());
        EXPECT_EQ(c.error, getLastError()) << c.classId;
        if (c.found) {
            EXPECT_EQ(c.tag, w->tag());
        }
    }
    setLastError(kUntouched);
    IClient* client = nullptr;
    // Here the interface id itself is unknown, which is reported apart from an unknown class under
    // a known interface.
    EXPECT_EQ(nullptr, getComponentFactory("TestNeverRegistered", ClassID(), defaultServerInfo(),
                                           client));
    EXPECT_EQ(errInterfaceNotFound, getLastError());
}

TEST(ComponentLookup, RegistrationLifecycle)
{
    // An id used by no other test here, since the first lookup must run before anything was
    // registered under it.
    const char* iid = "TestLifecycle";
    IClient* client = nullptr;
    setLastError(kUntouched);
    EXPECT_EQ(nullptr, getComponentFactory(iid, ClassID(), defaultServerInfo(), client));
    EXPECT_EQ(errInterfaceNotFound, getLastError());
    {
        CWidgetFactory first(iid, "Local", 10);
        EXPECT_EQ(&first, getComponentFactory(iid, ClassID(), defaultServerInfo(), client));
        CWidgetFactory second(iid, "Local", 20);  // replaces the first
        EXPECT_EQ(&second, getComponentFactory(iid, ClassID(), defaultServerInfo(), client));
        CWidgetFactory udp(iid, "UdpMulticast", 30);
        CWidgetFactory ts(iid, "TsMulticast", 40);
        // Both factories are registered before either lookup, so this shows that the class id
        // picks between entries of one interface.
        EXPECT_EQ(&udp, getComponentFactory(iid, ClassID("UdpMulticast"), defaultServerInfo(), client));
        EXPECT_EQ(&ts, getComponentFactory(iid, ClassID("TsMulticast"), defaultServerInfo(), client));
    }
    // The entries stay, empty: null without a new code.
    setLastError(kUntouched);
    EXPECT_EQ(nullptr, getComponentFactory(iid, ClassID(), defaultServerInfo(), client));
    EXPECT_EQ(nullptr, getComponentFactory(iid, ClassID("TsMulticast"), defaultServerInfo(), client));
    EXPECT_EQ(kUntouched, getLastError());
    std::string text;
    ASSERT_TRUE(Korvex::Ravud::getErrorMessage(errInterfaceNotFound, text));
    EXPECT_EQ("Component error: interface not found!", text);
    ASSERT_TRUE(Korvex::Ravud::getErrorMessage(errUserOrPasswordInvalid, text));
    EXPECT_EQ("Component error: User or password not valid!", text);
}

TEST(ComponentLookup, OnlyTheDefaultObjectIsLocal)
{
    CWidgetFactory local(IWidget::iid, "Local", 0);
    const ServerInfo copy = defaultServerInfo();
    setLastError(kUntouched);
    // The copy takes the client path; no client class "Local" is registered.
    TComPtr<IWidget> w = createComponentObject<IWidget>(ClassID(), copy, 1);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(errClientNotFound, getLastError());
    // The same factory and class id succeed with the default object, so the failure above came
    // from the copied server info alone.
    EXPECT_FALSE(createComponentObject<IWidget>(ClassID(), defaultServerInfo(), 1).empty());
}

TEST(ComponentReferences, CreatedObjectsPassTheirCreationReference)
{
    CWidgetFactory local(IWidget::iid, "Local", 0);
    const int destroyed = CWidget::destroyed.load();
    {
        TComPtr<IWidget> a = widget("Local");
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(1, getRefCount(a.get()));
        TComPtr<IWidget> b = a;
        EXPECT_EQ(2, getRefCount(a.get()));
        TComPtr<IWidget> c;
        c = b;
        // Self-assignment must neither add a reference nor drop the object: the count stays at 3
        // for a, b and c.
        c = c;
        EXPECT_EQ(3, getRefCount(a.get()));
        // A move hands the reference over, so c ends empty and the count is still 3, now for a, b
        // and d.
        TComPtr<IWidget> d(std::move(c));
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(3, getRefCount(a.get()));
        // The first widget goes from 3 to 2 holders, a and d, and so survives. The second one is
        // held by b alone, which makes two destructions when the scope closes.
        b = widget("Local");  // releases its share of a
        EXPECT_EQ(2, getRefCount(a.get()));
        EXPECT_EQ(destroyed, CWidget::destroyed.load());
    }
    EXPECT_EQ(destroyed + 2, CWidget::destroyed.load());
    EXPECT_EQ(0, addRefComponent(nullptr));
    EXPECT_EQ(0, releaseComponent(nullptr));
}

TEST(ComponentReferences, SharedInstanceCountsItsHolders)
{
    CSharedFactory factory;
    const int destroyed = CShared::destroyed.load();
    TComPtr<IShared> first = getComponentInstance<IShared>();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(1, getRefCount(first.get())) << "the first caller gets the creation reference";
    TComPtr<IShared> second = getComponentInstance<IShared>();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(2, getRefCount(first.get()));
    // One of two holders lets go, so nothing is destroyed until second is reset as well.
    first.reset();
    EXPECT_EQ(destroyed, CShared::destroyed.load());
    second.reset();
    EXPECT_EQ(destroyed + 1, CShared::destroyed.load());
}

TEST(ComponentReferences, FailedInstanceLeavesItsCode)
{
    CSharedFactory factory(true);
    setLastError(kUntouched);
    EXPECT_TRUE(getComponentInstance<IShared>().empty());
    EXPECT_EQ(errGetInstanceFailed, getLastError());
    // A null object given directly to makeComponentObject() reports a creation failure, replacing
    // the instance code checked just above.
    EXPECT_EQ(nullptr, makeComponentObject(nullptr));
    EXPECT_EQ(errCreateObjectFailed, getLastError());
}

// Keyed singletons.
struct KeyedTag {};
class IKeyed : public IUnknown {
public:
    static constexpr const char* iid = "TestKeyed";
    class IFactory : public IFactoryUnknown {
    public:
        virtual IKeyed* instance(const std::string& key) = 0;
    };
    virtual const std::string& getKey() const = 0;
};

// Counts living objects: up in the constructor, down in destroy(). A test can thus see how many
// keys currently have an object.
class CKeyed : public IKeyed {
public:
    static std::atomic<int> alive;
    explicit CKeyed(const std::string& key) : m_key(key) { alive.fetch_add(1); }
    void destroy() override
    {
        alive.fetch_sub(1);
        delete this;
    }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CKeyed"); }
    const std::string& getKey() const override { return m_key; }

private:
    std::string m_key;
};
std::atomic<int> CKeyed::alive{0};

class CKeyedFactory : public IKeyed::IFactory {
public:
    CKeyedFactory() { registerFactory(IKeyed::iid); }
    ~CKeyedFactory() override { unregisterFactory(IKeyed::iid); }
    const char* getClassId() const override { return "Local"; }
    IKeyed* instance(const std::string& key) override
    {
        // The factory keeps no table of its own; the singleton template finds or creates the
        // object for the key.
        return TSingletonFactory<KeyedTag, CKeyed, std::string>::create(key);
    }
};

TComPtr<IKeyed> keyed(const std::string& key)
{
    return getComponentInstance<IKeyed>(ClassID(), defaultServerInfo(), key);
}

TEST(KeyedSingleton, OneObjectPerKey)
{
    CKeyedFactory factory;
    {
        TComPtr<IKeyed> a1 = keyed("a");
        EXPECT_EQ(1, getRefCount(a1.get()));
        TComPtr<IKeyed> a2 = keyed("a");
        TComPtr<IKeyed> b = keyed("b");
        EXPECT_EQ(a1.get(), a2.get());
        EXPECT_NE(a1.get(), b.get());
        EXPECT_EQ(2, getRefCount(a1.get()));
        EXPECT_EQ(2, CKeyed::alive.load());
        // Dropping both holders of "a" takes its count from 2 to 0, leaving only the object for
        // "b" alive. The next request for "a" must therefore start over with a new object and a
        // count of 1.
        a1.reset();
        a2.reset();
        EXPECT_EQ(1, CKeyed::alive.load()) << "the last release destroys and unlists";
        TComPtr<IKeyed> again = keyed("a");
        EXPECT_EQ(1, getRefCount(again.get()));
        EXPECT_EQ("a", again->getKey());
    }
    EXPECT_EQ(0, CKeyed::alive.load());
}

// A keyed table's key meets an object of another class.
void compareWithStranger()
{
    // A CWidget shares the IUnknown base with CKeyed but is no CKeyed, so the cast inside
    // same_as() yields null. It is not freed here because the call is expected to end the process.
    CWidget* stranger = new CWidget(1);
    const std::string k("k");
    const Detail::key_wrapper<CKeyed, std::string> key(k);
    key.same_as(stranger);
}

TEST(ComponentDeath, NullObjectsAndForeignTableObjects)
{
    // This style runs the test binary anew for each death check instead of continuing in a bare
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(decreaseRefCount(nullptr), "object");
    EXPECT_DEATH(setObjectTable(nullptr, nullptr), "object");
    EXPECT_DEATH(makeInstanceForTable(nullptr), "object");
    // The pattern is a regular expression matched against the error output, so the star and
    // parentheses of the asserted expression are escaped.
    EXPECT_DEATH(compareWithStranger(), "dynamic_cast<object_type\\*>\\(obj\\)");
}

}  // namespace
