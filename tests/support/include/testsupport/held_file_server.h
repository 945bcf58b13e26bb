// A small HTTP file server on 127.0.0.1 for the download suites: GET of
// files, one request a connection. While the test holds a file name, the
// answers for that file wait until the test releases them, so that a
// download is surely in progress while the test acts on it.
#ifndef TESTSUPPORT_HELD_FILE_SERVER_H
#define TESTSUPPORT_HELD_FILE_SERVER_H

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HeldFileServer {
public:
    // The file a request target (path and query) asks for; empty: none (404).
    using Resolver = std::function<std::filesystem::path(const std::string& target)>;

    HeldFileServer() = default;
    // Releases what is held, stops and waits for every connection's thread.
    ~HeldFileServer();
    HeldFileServer(const HeldFileServer&) = delete;
    HeldFileServer& operator=(const HeldFileServer&) = delete;

    // false when it cannot listen.
    bool start(Resolver resolve);
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string base() const;
    // From now on answers for files of this name (the last path part) wait.
    void hold(const std::string& fileName);
    // Held answers go out; nothing is held any more.
    void release();
    // Requests held now.
    int held();

    // The value of name in a request target's query ("" when absent; no
    // percent decoding).
    static std::string queryValue(const std::string& target, const std::string& name);

private:
    void serve(int fd);

    Resolver m_resolve;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_accept;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_holdName;
    int m_held = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace testsupport

#endif
