// The simulated device's console: registered as "Console" while it lives;
// commands registered with it run from text lines (the device simulator's
// standard input).
#ifndef DEVICESIM_CONSOLE_SIM_CONSOLE_H
#define DEVICESIM_CONSOLE_SIM_CONSOLE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "netautoadaptor/naa_console.h"

namespace qzsim {

class SimConsole : public Korvex::Manager::IConsole {
public:
    SimConsole();
    ~SimConsole() override;
    SimConsole(const SimConsole&) = delete;
    SimConsole& operator=(const SimConsole&) = delete;

    void destroy() override {}
    Korvex::Ravud::CVersion getVersion() const override;
    bool registerCmd(const CommandProc& proc, const char* name, const char* help) override;
    bool unregisterCmd(const char* name) override;

    // "name word word ...": the command's result; -1 (with a line on standard
    // output) for an unknown command, 0 for an empty line. Words are split
    // at blanks; at most 32 are passed.
    int run(const std::string& line);

private:
    struct Factory;
    std::mutex m_lock;
    std::map<std::string, CommandProc> m_commands;
    std::unique_ptr<Factory> m_factory;
};

}  // namespace qzsim

#endif
