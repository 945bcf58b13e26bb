// Small components the framework's tests register.
#ifndef COMPONENT_TEST_COMPONENTS_H
#define COMPONENT_TEST_COMPONENTS_H

#include <atomic>
#include <string>

#include "component/component.h"

namespace component_test {

using namespace Korvex::Component;

inline Korvex::Ravud::CVersion testVersion(const char* name)
{
    return Korvex::Ravud::CVersion(name, 1, 0, 0, "$Rev: 1 $", __DATE__);
}

// Objects made with create(tag).
class IWidget : public IUnknown {
public:
    static constexpr const char* iid = "TestWidget";
    class IFactory : public IFactoryUnknown {
    public:
        virtual IWidget* create(int tag) = 0;
    };
    virtual int tag() const = 0;
};

class CWidget : public IWidget {
public:
    static inline std::atomic<int> destroyed{0};
    explicit CWidget(int tag) : m_tag(tag) {}
    void destroy() override
    {
        destroyed.fetch_add(1);
        delete this;
    }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CWidget"); }
    int tag() const override { return m_tag; }

private:
    int m_tag;
};

// Registers itself under iid for its class id while it lives; adds base
// to every tag, or makes nothing when base is negative.
class CWidgetFactory : public IWidget::IFactory {
public:
    CWidgetFactory(const char* iid, const char* classId, int base)
        : m_iid(iid), m_classId(classId), m_base(base)
    {
        registerFactory(m_iid.c_str());
    }
    ~CWidgetFactory() override { unregisterFactory(m_iid.c_str()); }
    const char* getClassId() const override { return m_classId.c_str(); }
    IWidget* create(int tag) override { return m_base < 0 ? nullptr : new CWidget(m_base + tag); }

private:
    std::string m_iid;
    std::string m_classId;
    int m_base;
};

}  // namespace component_test

#endif
