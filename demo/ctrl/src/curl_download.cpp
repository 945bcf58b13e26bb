/*
 * Downloads one address at a time on its own thread and reports the bytes through sgnFinished. A
 * new request replaces one that is still waiting and makes a running transfer stop, so the newest
 * request wins. lock_ guards the waiting job and the stop flag, while the atomics let libcurl's
 * callbacks look for a newer job without the lock. The receive buffer is used by the worker alone
 * once the thread runs.
 */
#include "demo_ctrl/curl_download.h"

#include <curl/curl.h>

#include "demo_ctrl/demo_records.h"

CurlDownload::CurlDownload(QObject* parent) : QThread(parent)
{
    buffer_.reserve(kInitialCapacity);
    start();
}

CurlDownload::~CurlDownload()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    // stopping_ ends the loop in run(), abort_ ends a transfer that is inside libcurl; with only
    // the first, wait() could last until the timeout. wait() keeps the members alive until the
    // thread has left them.
    abort_.store(true);
    wake_.notify_all();
    wait();
}

quint64 CurlDownload::startDownload(const QString& url, const QString& deviceId)
{
    quint64 sequence;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // run() reads sequence 0 as no job, so the counter is raised before it is used.
        sequence = ++nextSequence_;
        pending_ = Job{url, deviceId, sequence};
        newest_.store(sequence);
    }
    wake_.notify_all();
    return sequence;
}

void CurlDownload::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || pending_.sequence != 0; });
            if (stopping_) {
                return;
            }
            job = pending_;
            // Without this reset the wait condition would stay true and the same job would be
            // fetched again.
            pending_ = Job();
        }
        QByteArray data;
        const bool ok = fetch(job, &data);
        if (ok) {
            emit sgnFinished(data, job.deviceId, job.sequence);
        } else {
            // A failure is reported too, with empty data and its sequence, so the receiver can
            // stop waiting. A job replaced before it was taken gets no signal.
            emit sgnFinished(QByteArray(), QString(), job.sequence);
        }
    }
}

size_t CurlDownload::writeData(char* data, size_t size, size_t count, void* self)
{
    auto* d = static_cast<CurlDownload*>(self);
    // Dividing the cap by count avoids an overflow in size * count, which is computed only after
    // this test.
    if (count != 0 && size > static_cast<size_t>(kMaxBytes) / count) {
        d->overCap_ = true;
        return 0;
    }
    const qint64 chunk = static_cast<qint64>(size * count);
    if (d->length_ + chunk > kMaxBytes) {
        d->overCap_ = true;
        return 0;  // libcurl ends the transfer with an error
    }
    d->buffer_.append(data, chunk);
    d->length_ += chunk;
    return static_cast<size_t>(chunk);
}

// libcurl calls this during the transfer, and a nonzero return makes it abort.
int CurlDownload::progress(void* self, int64_t, int64_t, int64_t, int64_t)
{
    auto* d = static_cast<CurlDownload*>(self);
    // A newer download or the destructor ends this one.
    return d->abort_.load() || d->newest_.load() != d->running_.load() ? 1 : 0;
}

bool CurlDownload::fetch(const Job& job, QByteArray* out)
{
    buffer_.clear();
    length_ = 0;
    overCap_ = false;
    running_.store(job.sequence);
    CURL* curl = curl_easy_init();
    if (!curl) {
        return false;
    }
    const QByteArray url = job.url.toLatin1();
    // The chain stops at the first option that is refused, so no transfer starts with the
    // certificate checks, the protocol limit or the size cap missing. NOSIGNAL keeps libcurl from
    // using signals for its timeouts, which matters off the main thread.
    bool ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_.load())) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBytes)) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlDownload::writeData) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlDownload::progress) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_URL, url.constData()) == CURLE_OK;
    // Stays CURLE_OK when an option was refused, so such a failure is logged as failed[0].
    CURLcode result = CURLE_OK;
    if (ok) {
        result = curl_easy_perform(curl);
        ok = result == CURLE_OK;
    }
    curl_easy_cleanup(curl);
    if (!ok) {
        // The address is the service's and may carry a signature: only its length is logged.
        DEMO_LOG("CurlDownload::run", "download failed[%d]%s (address of %d characters)\n", static_cast<int>(result),
                 overCap_ ? " over the size cap" : "", static_cast<int>(url.size()));
        return false;
    }
    *out = buffer_.left(static_cast<int>(length_));
    return true;
}
