// The "naastat" command of a device console: sets the buffer strategy, an
// algorithm or a whole configuration of one stream's policies, dumps them,
// sets the trace mask and prints the version, all through the NAA manager.
#ifndef NETAUTOADAPTOR_NAA_CONSOLE_H
#define NETAUTOADAPTOR_NAA_CONSOLE_H

#include <map>
#include <string>

#include "component/component.h"
#include "infra/function.h"

namespace Korvex {

namespace Manager {

// A device console that offers commands; none is registered in this kit.
class IConsole : public Component::IUnknown {
public:
    static constexpr const char* iid = "Console";
    typedef Ravud::TFunction2<int, int, char**> CommandProc;
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IConsole* instance() = 0;
    };
    virtual bool registerCmd(const CommandProc& proc, const char* name, const char* help) = 0;
    virtual bool unregisterCmd(const char* name) = 0;
};

}  // namespace Manager

namespace NetAutoAdaptor {

// Splits a command's arguments into options and their values.
class CParamParser {
public:
    // Options with their values (empty when none followed), byte-wise order.
    // An argument "-x..." whose second character is no digit is an option;
    // the next other argument is its value; "-" alone and stray values are
    // dropped; parsing stops at a null argument.
    void parse(int argc, char** argv);
    void clear();
    const std::map<std::string, std::string>& options() const { return m_options; }

    // "a:b:c" into numbers; false (with an error line) for more than count
    // numbers or a word that is no decimal int. count becomes the number read.
    bool getMultiParam(const std::string& text, int values[], unsigned& count);

private:
    std::map<std::string, std::string> m_options;
    std::string m_current;
};

// One per process. The console calls the command on its own thread, one
// command at a time.
class CConsoEmployer {
public:
    static CConsoEmployer* instance();

    virtual bool registerCmd();
    virtual bool unregisterCmd();
    virtual ~CConsoEmployer() {}

    // The command: 0 when at least one option ran, -1 when there was none.
    int onCommand(int argc, char** argv);

private:
    CConsoEmployer() = default;
    void execute(const std::string& option, const std::string& value);
    void help();

    const char* m_name = "naastat";
    const char* m_help = "naastat -h";
    CParamParser m_parser;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
