// The "naastat" console command with arguments cut from the input at line
// ends, against one live policy so that the group operations find a group.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "infra/print_log.h"
#include "netautoadaptor/naa_console.h"
#include "netautoadaptor/naa_policy.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Ravud::setPrintLogLevel(Ravud::logLevelFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    static NAAPolicyPtr policy = [] {
        UserInfo ui{};
        ui.Uid = 1;
        return INAAPolicy::create(ui, Memory::TSharedPtr<IEncodeConfig>());
    }();
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            args.push_back(current);
            current.clear();
        } else if (c != '\0') {
            current.push_back(c);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    CConsoEmployer::instance()->onCommand(static_cast<int>(args.size()), argv.data());
    // Keep the trace mask quiet for the next input.
    LogLevel.store(0);
    return 0;
}
