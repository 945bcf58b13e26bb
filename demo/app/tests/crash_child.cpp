// A program that arms the crash handler and dies the way its argument says.
// The test copies it into a folder of its own, since reports go beside the
// executable.
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include <csignal>
#include <sys/mman.h>

#include "demo_app/crash_dump_handler.h"

namespace {

struct Base;
void callPure(Base* b);

struct Base {
    Base() { callPure(this); }
    virtual ~Base() = default;
    virtual int value() = 0;
};

struct Derived : Base {
    int value() override { return 1; }
};

void callPure(Base* b) { b->value(); }

// A page that may not be touched: a real fault the sanitizers do not stop
// before the signal.
volatile int* forbiddenPage()
{
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(p);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    // A secret in memory that no report may hold.
    static char secret[64];
    std::snprintf(secret, sizeof secret, "%s", "AppSecret-in-memory-42");
    if (mode != "unarmed") {
        CrashDumpHandler::getInstance()->init(mode == "nullname" ? nullptr : "QZOpenSDKCrash.dump");
    }
    if (mode == "segv" || mode == "unarmed" || mode == "nullname") {
        *forbiddenPage() = std::atoi(secret);
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "purevirtual") {
        Derived d;
        return d.value();
    } else if (mode == "fpe") {
        raise(SIGFPE);  // an integer division by zero would be stopped by the sanitizer first
    }
    return 3;
}
