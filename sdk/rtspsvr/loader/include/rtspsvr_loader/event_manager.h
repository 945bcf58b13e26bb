// The device's event manager, an outside component ("EventManager", class
// "Local"): the server reports session events to it with a JSON description.
#pragma once

#include <json/value.h>

#include <string>

#include "component/factory.h"
#include "component/unknown.h"

namespace Korvex {
namespace StreamApp {

class IEventManager : public Component::IUnknown {
public:
    static constexpr const char* iid = "EventManager";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IEventManager* instance() = 0;
    };
    // (event code, index, action, reserved, data); the result is not used.
    virtual bool notify(std::string code, int index, int action, const void* reserved, const Json::Value& data) = 0;
};

}  // namespace StreamApp
}  // namespace Korvex
