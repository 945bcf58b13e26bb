/*
 * Runs one blocking token job on the thread pool and reports its result in this object's thread. A
 * start during a running job is refused, not queued.
 */
#include "demo_view/token_task.h"

#include <QtConcurrent/QtConcurrentRun>

TokenTask::TokenTask(QObject* parent) : QObject(parent), watcher_(new QFutureWatcher<TokenResult>(this))
{
    connect(watcher_, &QFutureWatcher<TokenResult>::finished, this, [this] {
        // Cleared before the signal, so a slot connected to finished can start the next job.
        running_ = false;
        emit finished(watcher_->result());
    });
}

TokenTask::~TokenTask()
{
    // The watcher goes with this object; the job finishes on the pool's
    // thread, which the application waits for at its end.
    disconnect(watcher_, nullptr, this, nullptr);
}

bool TokenTask::start(std::function<TokenResult()> job)
{
    if (running()) {
        return false;
    }
    running_ = true;
    watcher_->setFuture(QtConcurrent::run(std::move(job)));
    return true;
}

bool TokenTask::running() const { return running_; }

QString failureText(const TokenResult& result, const QString& host, int port)
{
    // The service's own text wins. Otherwise rc -1000 with status 0 reads as unreachable, while
    // -1000 with status 503 names that status.
    if (!result.errMsg.isEmpty()) {
        return result.errMsg;
    }
    if (result.rc == -1000 && result.httpStatus == 0) {
        return TokenTask::tr("Cannot reach the Open API at %1:%2").arg(host).arg(port);
    }
    if (result.rc == -1000) {
        return TokenTask::tr("The Open API answered HTTP status %1").arg(result.httpStatus);
    }
    if (result.rc == -1001) {
        return TokenTask::tr("The Open API refused the request (code %1)").arg(result.errCode);
    }
    return TokenTask::tr("The Open API's reply held no token");
}
