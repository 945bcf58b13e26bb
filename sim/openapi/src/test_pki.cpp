/*
 * Makes a short-lived certificate authority and server certificates by running the openssl
 * command. create() has to succeed first, because issueServer() signs with the files it leaves in
 * dir_. The destructor deletes that directory, so the paths handed out are good only while the
 * object lives. Each step goes through runQuiet(), and the first one that fails makes the call
 * return false.
 */
#include "openapisim/test_pki.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace qzsim {

int runQuiet(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the call; the list must end in a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input is closed off too, so the program can neither wait for an answer nor eat the caller's
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Searches PATH, so a bare "openssl" is enough. Errors come back as the return value.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; giving up then would leave the child unreaped.
        if (errno != EINTR) return -1;
    }
    // A program killed by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki::~TestPki() {
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, which in a destructor would end
        // the process.
        std::filesystem::remove_all(dir_, ec);
    }
}

bool TestPki::create() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzpki-XXXXXX";
    // mkdtemp writes the final name over the X's in pattern.
    if (!mkdtemp(&pattern[0])) return false;
    // Set before openssl runs, so the directory is removed even when that fails.
    dir_ = pattern;
    caFile_ = dir_ + "/ca.pem";
    caKey_ = dir_ + "/ca.key";
    // "-nodes" leaves the key unencrypted, so there is no passphrase to ask for.
    return runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", caKey_, "-out", caFile_, "-days", "2", "-subj", "/CN=qz test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
}

bool TestPki::issueServer(const std::string& name, const std::vector<std::string>& altNames,
                          std::string* certFile, std::string* keyFile) {
    if (dir_.empty()) return false;
    const std::string key = dir_ + "/" + name + ".key";
    const std::string csr = dir_ + "/" + name + ".csr";
    const std::string cert = dir_ + "/" + name + ".pem";
    const std::string ext = dir_ + "/" + name + ".ext";
    {
        // The inner scope closes the file, so its text is on disk before openssl reads it.
        std::ofstream out(ext);
        std::string sans;
        for (const auto& s : altNames) sans += (sans.empty() ? "" : ",") + s;
        out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        if (!sans.empty()) out << "subjectAltName=" << sans << "\n";
        if (!out) return false;
    }
    if (runQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + name}) != 0)
        return false;
    if (runQuiet({"openssl", "x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey_, "-CAcreateserial",
                  "-out", cert, "-days", "2", "-extfile", ext}) != 0)
        return false;
    *certFile = cert;
    *keyFile = key;
    return true;
}

}  // namespace qzsim
