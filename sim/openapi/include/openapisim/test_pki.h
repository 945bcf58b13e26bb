// A throw-away certificate authority made with the openssl command in a fresh
// temporary directory, removed again by the destructor. For tests only.
#pragma once

#include <string>
#include <vector>

namespace qzsim {

class TestPki {
public:
    TestPki() = default;
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // Makes the directory and the CA. false when openssl fails.
    bool create();
    // Issues a server certificate signed by the CA with the given subject
    // alternative names (e.g. "IP:127.0.0.1", "DNS:localhost").
    bool issueServer(const std::string& name, const std::vector<std::string>& altNames, std::string* certFile,
                     std::string* keyFile);
    const std::string& caFile() const { return caFile_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string caFile_;
    std::string caKey_;
};

// Runs a program (no shell) with its output discarded; its exit status, or -1.
int runQuiet(const std::vector<std::string>& argv);

}  // namespace qzsim
