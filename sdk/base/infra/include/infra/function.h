#ifndef INFRA_FUNCTION_H
#define INFRA_FUNCTION_H

#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Korvex {
namespace Ravud {

namespace detail {
// Prints the complaint about calling a callback that cannot be called.
void printInvalidFunction(unsigned int kind, const char* typeName);

template <class R>
R defaultResult()
{
    if constexpr (std::is_void<R>::value) {
        return;
    } else {
        return R();
    }
}
}  // namespace detail

// A bound callback: a plain function, or a member function with the object
// to call it on. Stored, copied and compared by value.
//
// Kinds: 0 empty, 1 member function, 2 plain function, 16 and up member
// functions as well (callers pick their own tags there), -1 the wildcard of
// comparisons that matches any kind from 16 up with the same function and
// object. Calling any other kind prints a complaint and returns R().
template <class R, class... A>
class TFunction {
public:
    enum Kind { kindEmpty = 0, kindMember = 1, kindPlain = 2, kindFirstTag = 16, kindWildcard = -1 };
    typedef R ResultType;

    TFunction() { std::memset(m_function, 0, sizeof(m_function)); }

    // A plain function; a null pointer gives the empty callback.
    TFunction(R (*function)(A...)) : TFunction()
    {
        if (function == nullptr) {
            return;
        }
        std::memcpy(m_function, &function, sizeof(function));
        m_kind = kindPlain;
        m_typeName = typeid(function).name();
        m_invoke = &invokePlain;
    }

    // A member function called on obj. kind is 1, a tag from 16 up or -1.
    template <class C>
    TFunction(R (C::*function)(A...), C* obj, int kind = kindMember) : TFunction()
    {
        bindMember<C, R (C::*)(A...)>(function, obj, kind);
    }

    template <class C>
    TFunction(R (C::*function)(A...) const, const C* obj, int kind = kindMember) : TFunction()
    {
        bindMember<const C, R (C::*)(A...) const>(function, obj, kind);
    }

    bool empty() const { return m_kind == kindEmpty; }
    int kind() const { return m_kind; }
    const void* object() const { return m_object; }
    const char* typeName() const { return m_typeName; }
    // Names the bound type as the caller knows it (shown in the complaint
    // about an uncallable kind); the text must outlive every copy. Null
    // keeps the name the binding gave.
    void setTypeName(const char* name)
    {
        if (name != nullptr && !empty()) {
            m_typeName = name;
        }
    }

    R operator()(A... args) const
    {
        if (!callable()) {
            detail::printInvalidFunction(static_cast<unsigned int>(m_kind), m_typeName ? m_typeName : "");
            return detail::defaultResult<R>();
        }
        return m_invoke(*this, std::forward<A>(args)...);
    }

    bool operator==(const TFunction& other) const
    {
        const unsigned int a = static_cast<unsigned int>(m_kind);
        const unsigned int b = static_cast<unsigned int>(other.m_kind);
        if (a < kindFirstTag || b < kindFirstTag) {
            if (a != b) {
                return false;
            }
            if (m_kind == kindMember) {
                return sameFunction(other) && m_object == other.m_object;
            }
            if (m_kind == kindPlain) {
                return sameFunction(other);
            }
            return true;
        }
        if (a != b && m_kind != kindWildcard && other.m_kind != kindWildcard) {
            return false;
        }
        return sameFunction(other) && m_object == other.m_object;
    }
    bool operator!=(const TFunction& other) const { return !(*this == other); }

private:
    typedef R (*Invoker)(const TFunction&, A...);
    // Large enough for any member function pointer of the Itanium ABI.
    enum { kFunctionBytes = 2 * sizeof(void*) };

    bool callable() const
    {
        return m_invoke != nullptr &&
               (m_kind == kindMember || m_kind == kindPlain || m_kind >= kindFirstTag);
    }

    bool sameFunction(const TFunction& other) const
    {
        return std::memcmp(m_function, other.m_function, sizeof(m_function)) == 0;
    }

    template <class C, class M>
    void bindMember(M function, C* obj, int kind)
    {
        static_assert(sizeof(M) <= kFunctionBytes, "member function pointer too large");
        if (function == nullptr || obj == nullptr || kind == kindEmpty || kind == kindPlain) {
            return;
        }
        std::memcpy(m_function, &function, sizeof(function));
        m_object = const_cast<void*>(static_cast<const void*>(obj));
        m_kind = kind;
        m_typeName = typeid(C).name();
        m_invoke = &invokeMember<C, M>;
    }

    static R invokePlain(const TFunction& self, A... args)
    {
        R (*function)(A...);
        std::memcpy(&function, self.m_function, sizeof(function));
        return function(std::forward<A>(args)...);
    }

    template <class C, class M>
    static R invokeMember(const TFunction& self, A... args)
    {
        M function;
        std::memcpy(&function, self.m_function, sizeof(function));
        return (static_cast<C*>(self.m_object)->*function)(std::forward<A>(args)...);
    }

    alignas(void*) unsigned char m_function[kFunctionBytes];
    void* m_object = nullptr;
    int m_kind = kindEmpty;
    const char* m_typeName = nullptr;
    Invoker m_invoke = nullptr;
};

template <class R>
using TFunction0 = TFunction<R>;
template <class R, class A1>
using TFunction1 = TFunction<R, A1>;
template <class R, class A1, class A2>
using TFunction2 = TFunction<R, A1, A2>;
template <class R, class A1, class A2, class A3>
using TFunction3 = TFunction<R, A1, A2, A3>;
template <class R, class A1, class A2, class A3, class A4>
using TFunction4 = TFunction<R, A1, A2, A3, A4>;
template <class R, class A1, class A2, class A3, class A4, class A5>
using TFunction5 = TFunction<R, A1, A2, A3, A4, A5>;

}  // namespace Ravud
}  // namespace Korvex

#endif
