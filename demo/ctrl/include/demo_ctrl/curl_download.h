// Fetches one picture at a time with libcurl on a thread of its own and
// hands the bytes over as a QByteArray (an owned copy, so a later download
// can never change what a receiver still holds).
//
// Only http and https, no redirects, TLS verification on, a total time-out
// (10 s) and a size cap (16 MiB): a download beyond either fails. A new
// startDownload supersedes the one in flight, which ends early and reports
// as failed. Every result carries the sequence number startDownload gave,
// so a receiver drops what it no longer waits for.
#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CurlDownload final : public QThread {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 10000;
    static constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
    static constexpr qint64 kInitialCapacity = 1024 * 1024;

    explicit CurlDownload(QObject* parent = nullptr);
    // Ends a download in flight and waits for the thread.
    ~CurlDownload() override;

    // Queues url (tag handed back unchanged) and returns its sequence number
    // (never 0). Does not block. Any thread.
    quint64 startDownload(const QString& url, const QString& deviceId);
    // For tests: a shorter total time-out, taken by the next download.
    void setTimeoutMs(int ms) { timeoutMs_.store(ms); }

signals:
    // Once per startDownload, from the worker thread. data is null on failure
    // (no transfer, a refused address, a transfer error, the time-out, the
    // size cap, or superseded by a newer download); deviceId is then empty.
    void sgnFinished(QByteArray data, QString deviceId, quint64 sequence);

protected:
    void run() override;

private:
    struct Job {
        QString url;
        QString deviceId;
        quint64 sequence = 0;
    };
    static size_t writeData(char* data, size_t size, size_t count, void* self);
    static int progress(void* self, int64_t, int64_t, int64_t, int64_t);
    bool fetch(const Job& job, QByteArray* out);

    std::mutex lock_;
    std::condition_variable wake_;
    Job pending_;               // guarded by lock_; sequence 0: none
    bool stopping_ = false;     // guarded by lock_
    quint64 nextSequence_ = 0;  // guarded by lock_
    std::atomic<quint64> newest_{0};      // the newest sequence handed out
    std::atomic<quint64> running_{0};     // the sequence on the wire
    std::atomic<bool> abort_{false};
    std::atomic<int> timeoutMs_{kDefaultTimeoutMs};
    // The worker's receive buffer and its length (worker thread only).
    QByteArray buffer_;
    qint64 length_ = 0;
    bool overCap_ = false;
};
