/*
 * Offers the module's settings and dumps as a command on the Manager::IConsole component. A
 * command line arrives in onCommand(), CParamParser turns it into a map from option to value, and
 * execute() checks each value and calls CNAAManagerImp. Numeric lists are written with colons,
 * such as 0:1:2, and are split by getMultiParam(). The parser is a member that keeps state between
 * calls, so it is cleared before each command.
 */
#include "netautoadaptor/naa_console.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "naa_log.h"
#include "netautoadaptor/naa_manager.h"

namespace Korvex {
namespace NetAutoAdaptor {

void registerConsoleCommand() { CConsoEmployer::instance()->registerCmd(); }
void unregisterConsoleCommand() { CConsoEmployer::instance()->unregisterCmd(); }

namespace {

// A whole decimal number in int (or unsigned) range.
bool decimal(const std::string& word, long long lo, long long hi, long long& out)
{
    if (word.empty()) {
        return false;
    }
    // strtoll reports overflow through errno but does not reset it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    // The whole word has to be used up: "12x" and "0xff" fail. out is written only on success.
    if (errno != 0 || end == word.c_str() || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

void CParamParser::clear()
{
    m_options.clear();
    m_current.clear();
}

// Each option takes at most the one word that follows it. Words with no option before them, such
// as a leading command name, are skipped.
void CParamParser::parse(int argc, char** argv)
{
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        const std::string arg = argv[i];
        // A dash before a digit is a negative value, not an option, so "-dump -1:-1" yields
        // "-dump" with the value "-1:-1".
        if (arg.size() >= 2 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
            m_current = arg;
            // Records the option even if no value follows, and drops the value of an earlier
            // repeat.
            m_options[arg].clear();
        } else if (arg == "-") {
            // A lone dash is skipped without giving up the waiting option: "-log - 5" still sets
            // "-log" to 5.
            continue;
        } else if (!m_current.empty()) {
            m_options[m_current] = arg;
            m_current.clear();
        }
    }
}

// count goes in as the room in values and comes out as the number found. Spaces split as well as
// colons, and empty fields vanish, so "1::2" gives two numbers. On failure count is unchanged, but
// values may be partly filled.
bool CParamParser::getMultiParam(const std::string& text, int values[], unsigned& count)
{
    std::string spaced = text;
    for (char& c : spaced) {
        if (c == ':') {
            c = ' ';
        }
    }
    std::istringstream split(spaced);
    std::vector<std::string> words;
    for (std::string w; split >> w;) {
        words.push_back(w);
    }
    if (words.size() > count) {
        NAA_ERROR("obj:%p param str:%s, count:%u\n", static_cast<const void*>(this), spaced.c_str(), count);
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        long long v = 0;
        if (!decimal(words[i], INT32_MIN, INT32_MAX, v)) {
            NAA_ERROR("obj:%p param str:%s, not a number:%s\n", static_cast<const void*>(this), spaced.c_str(),
                      words[i].c_str());
            return false;
        }
        values[i] = static_cast<int>(v);
    }
    count = static_cast<unsigned>(words.size());
    return true;
}

CConsoEmployer* CConsoEmployer::instance()
{
    // Never destroyed: the manager unregisters through it during exit.
    static CConsoEmployer* employer = new CConsoEmployer;
    return employer;
}

bool CConsoEmployer::registerCmd()
{
    Component::TComPtr<Manager::IConsole> console = Component::getComponentInstance<Manager::IConsole>();
    if (console.empty()) {
        NAA_ERROR("obj:%p getComponentInstance<Manager::IConsole> failed.\n", static_cast<const void*>(this));
        return false;
    }
    return console->registerCmd(Manager::IConsole::CommandProc(&CConsoEmployer::onCommand, this), m_name, m_help);
}

// Uses the same m_name as registerCmd(), which is how the console finds the entry.
bool CConsoEmployer::unregisterCmd()
{
    Component::TComPtr<Manager::IConsole> console = Component::getComponentInstance<Manager::IConsole>();
    if (console.empty()) {
        NAA_ERROR("obj:%p getComponentInstance<Manager::IConsole> failed.\n", static_cast<const void*>(this));
        return false;
    }
    return console->unregisterCmd(m_name);
}

int CConsoEmployer::onCommand(int argc, char** argv)
{
    m_parser.clear();
    m_parser.parse(argc, argv);
    const std::map<std::string, std::string> options = m_parser.options();
    if (options.empty()) {
        return -1;
    }
    // The map is sorted, so options run in alphabetical order and not as typed: "-log 3 -dump"
    // dumps first. Bad values do not change the result of 0.
    for (const auto& o : options) {
        execute(o.first, o.second);
    }
    return 0;
}

void CConsoEmployer::execute(const std::string& option, const std::string& value)
{
    CNAAManagerImp* manager = CNAAManagerImp::instance();
    // Must hold the largest n used below, the 8 of "-conf".
    int v[8] = {};
    if (option == "-bs") {
        unsigned n = 3;
        // n is only an upper limit for the parser, so the exact count is checked afterwards; "0:1"
        // is ignored here.
        if (!value.empty() && m_parser.getMultiParam(value, v, n) && n == 3) {
            manager->setGroupStrategy(v[0], v[1], v[2]);
        }
    } else if (option == "-dump") {
        unsigned n = 2;
        if (!value.empty() && m_parser.getMultiParam(value, v, n) && n == 2) {
            manager->dumpGroup(v[0], v[1]);
        } else {
            // A missing or malformed value lands here as well and passes -1 for both channel and
            // stream.
            manager->dumpGroup(-1, -1);
        }
    } else if (option == "-log") {
        long long mask = 0;
        // Parsed directly, as a mask may go up to UINT32_MAX and would not fit the int values of
        // getMultiParam().
        if (decimal(value, 0, UINT32_MAX, mask)) {
            manager->setLogLevel(static_cast<uint32_t>(mask));
        }
    } else if (option == "-alg") {
        unsigned n = 5;
        // The fifth number is optional and defaults to 0.
        if (!value.empty() && m_parser.getMultiParam(value, v, n) && (n == 4 || n == 5)) {
            manager->setGroupAlgorithm(v[0], v[1], v[2], v[3], n == 5 ? static_cast<unsigned>(v[4]) : 0u);
        }
    } else if (option == "-conf") {
        unsigned n = 8;
        if (!value.empty() && m_parser.getMultiParam(value, v, n) && n == 8) {
            // Zeroed first, so fields not set from the command line have a known value. The first
            // two numbers select the group, and the other six fill the config in the order typed.
            NAAConfig c{};
            c.policy = static_cast<uint32_t>(v[2]);
            c.maxQueueDelay = v[3];
            c.maxDataLength = v[4];
            c.threshold = v[5];
            c.statSlot = v[6];
            c.resumeSlot = v[7];
            manager->configGroup(v[0], v[1], c);
        }
    } else if (option == "-v") {
        NAA_INFO("Version:%s, Date:%s\n", "Unknown", __DATE__);
    } else {
        // Reached by "-h" and by any option not known above.
        help();
    }
}

void CConsoEmployer::help()
{
    static const char* const lines[] = {
        "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
        "+  usage: naastat OPTION1 [ARG1] [OPTION2] [ARG2]               +\n",
        "+ -bs n:n:n      #set buffer strategy to server                 +\n",
        "+  #n:n:n stand for channel:stream:bufferStrategy               +\n",
        "+  #bufferStrategy 0-default 1-fluency 2-realtime               +\n",
        "+ -alg n:n:n:n[:n] #set algorithm to channel:stream             +\n",
        "+  #n:n:n:n:n stand for channel:stream:alg:enable:param         +\n",
        "+ -conf n:n:n:n:n:n:n:n #set config to channel:stream           +\n",
        "+  #n:n:n:n:n:n:n:n stand for channel:stream:$NAAConfig$        +\n",
        "+ -dump n:n      #print NAAPolicy details of channel:stream     +\n",
        "+ -log n         #set log level, see @NetAutoAdaptor::LogLevel  +\n",
        "+ -v             #print svn version and compiling time          +\n",
        "+ -h             #print a help synopsis                         +\n",
        "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n",
    };
    for (const char* line : lines) {
        // Printed through "%s" so that a percent sign added to the text would not be read as a
        // format.
        NAA_INFO("%s", line);
    }
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
