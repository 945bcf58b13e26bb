/*
 * Keeps a table of named commands and runs them from text lines. Creating a SimConsole also
 * registers a factory that hands out that same object, and destroying it withdraws the factory
 * first. One lock guards the table, but commands run outside it.
 */
#include "devicesim_console/sim_console.h"

#include <stdio.h>

#include <sstream>
#include <vector>

namespace qzsim {

struct SimConsole::Factory : Korvex::Manager::IConsole::IFactory {
    explicit Factory(SimConsole* c) : console(c) { registerFactory(Korvex::Manager::IConsole::iid); }
    ~Factory() override { unregisterFactory(Korvex::Manager::IConsole::iid); }
    const char* getClassId() const override { return "Local"; }
    Korvex::Manager::IConsole* instance() override { return console; }
    SimConsole* console;
};

SimConsole::SimConsole() : m_factory(new Factory(this)) {}

SimConsole::~SimConsole() { m_factory.reset(); }

Korvex::Ravud::CVersion SimConsole::getVersion() const
{
    return Korvex::Ravud::CVersion("SimConsole", 1, 0, 0, "1", __DATE__);
}

// An empty proc is refused because run takes one to mean an unknown command. Registering a name
// again replaces its command.
bool SimConsole::registerCmd(const CommandProc& proc, const char* name, const char* help)
{
    if (name == nullptr || name[0] == '\0' || proc.empty()) {
        return false;
    }
    (void)help;
    std::lock_guard<std::mutex> guard(m_lock);
    m_commands[name] = proc;
    return true;
}

bool SimConsole::unregisterCmd(const char* name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return name != nullptr && m_commands.erase(name) > 0;
}

int SimConsole::run(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // 33 words are the command name and 32 arguments; further ones are dropped silently.
    for (std::string w; in >> w && words.size() < 33;) {
        words.push_back(w);
    }
    if (words.empty()) {
        return 0;
    }
    CommandProc proc;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_commands.find(words[0]);
        if (it != m_commands.end()) proc = it->second;
    }
    if (proc.empty()) {
        printf("unknown command: %s\n", words[0].c_str());
        fflush(stdout);
        return -1;
    }
    // The pointers lead into words and end with the call. "a b c" passes a count of 2, without the
    // name or the closing null.
    std::vector<char*> argv;
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(&words[i][0]);
    argv.push_back(nullptr);
    // The command runs without the lock: it may register or look up others.
    return proc(static_cast<int>(words.size() - 1), argv.data());
}

}  // namespace qzsim
