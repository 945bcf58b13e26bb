/*
 * Checks that the built SDK library exports what its headers promise and nothing else. The dynamic
 * symbols are read through nm and split by name form: plain names must equal the functions that a
 * pattern finds in the C header, and mangled names must demangle to a member, vtable or type
 * information of a listed class. A sample of class members is then looked up by its full
 * signature. The build must define QZ_SDK_LIBRARY and QZ_C_HEADER, and nm must be on the path.
 */
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> dynamicSymbols()
{
    const std::string cmd = std::string("nm -D --defined-only ") + QZ_SDK_LIBRARY;
    std::vector<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string address, type, name;
        // A defined symbol prints as address, type and name, so a line with fewer than three words
        // is skipped.
        if (in >> address >> type >> name) {
            names.push_back(name);
        }
    }
    EXPECT_EQ(0, pclose(p));
    return names;
}

std::string demangle(const std::string& name)
{
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // A name that does not demangle is kept as it stands. The text comes from malloc, so it is
    // copied before free, which accepts null.
    std::string result = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return result;
}

// The C functions declared by the public C header.
std::set<std::string> declaredCFunctions()
{
    std::ifstream in(QZ_C_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::set<std::string> names;
    // The part before the name cannot cross a '(' or ';', so a match never runs on into the next
    // declaration. The captured group is the name right before the opening bracket.
    const std::regex decl(R"(QZOPENSDK_API [^(;]*?\b(QZOpenS[dD][kK]_\w+)\()");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

const char* const kClasses[] = {
    "QZOpenSDK_VideoPlay",      "QZOpenSDK_Api",           "QZOpenSDK_AudioTalk",
    "QZOpenSDK_Download",       "QZOpenSDK_DeviceInit",    "QZOpenSdk_Utils",
    "QZOpenSDK_PlayerListener", "QZOpenSDK_TalkerListener", "QZOpenSDK_DownloadListener",
};

bool belongsToClassInterface(const std::string& demangled)
{
    for (const char* cls : kClasses) {
        const std::string c(cls);
        // The "::" keeps a longer class name with the same beginning from matching.
        if (demangled.rfind(c + "::", 0) == 0 || demangled == "typeinfo for " + c ||
            demangled == "typeinfo name for " + c || demangled == "vtable for " + c) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(Exports, ExactlyTheCInterfaceAndTheClassInterface)
{
    const std::set<std::string> declared = declaredCFunctions();
    // The exact count stops an unreadable header or a pattern that no longer fits from passing
    // with too few names.
    ASSERT_EQ(49u, declared.size());

    std::set<std::string> cNames;
    std::set<std::string> cppNames;
    for (const std::string& name : dynamicSymbols()) {
        // "_Z" starts each mangled name of the Itanium C++ ABI; C functions are exported under
        // their plain names.
        if (name.rfind("_Z", 0) == 0) {
            const std::string d = demangle(name);
            EXPECT_TRUE(belongsToClassInterface(d)) << "exported: " << d;
            // The variants of one constructor or destructor are separate symbols with the same
            // demangled text, so the set holds them once.
            cppNames.insert(d);
        } else {
            cNames.insert(name);
        }
    }
    EXPECT_EQ(declared, cNames);

    // A sample of the class interface, with the additions the demo uses.
    const char* const expected[] = {
        "QZOpenSDK_VideoPlay::QZOpenSDK_VideoPlay()",
        "QZOpenSDK_VideoPlay::~QZOpenSDK_VideoPlay()",
        "QZOpenSDK_VideoPlay::playRtspReal(char const*, char const*, char const*, int, int, bool)",
        "QZOpenSDK_VideoPlay::playDeviceRecord(char const*, char const*, char const*, int, char const*, int, int, "
        "int, bool)",
        "QZOpenSDK_VideoPlay::setPlayerListener(QZOpenSDK_PlayerListener*)",
        "QZOpenSDK_Api::GetInstance()",
        "QZOpenSDK_Api::request(void*, void*, int, void*)",
        "QZOpenSDK_AudioTalk::playTalk(char const*, char const*, char const*, bool)",
        "QZOpenSDK_Download::getInstance()",
        "QZOpenSDK_DeviceInit::searchDeviceInitInfo(char const*, _DEVICE_INIT_INFO_&, int)",
        "QZOpenSdk_Utils::DecryptPicEx(char const*, int, char const*, char const*, char const*, char*, int&)",
        "QZOpenSDK_PlayerListener::onIVSInfo(int, int, int, int, int)",
        "typeinfo for QZOpenSDK_PlayerListener",
        "vtable for QZOpenSDK_DownloadListener",
    };
    for (const char* name : expected) {
        EXPECT_EQ(1u, cppNames.count(name)) << "not exported: " << name;
    }
}
