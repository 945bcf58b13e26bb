// One token or binding request off the GUI thread: the page stays painted
// and closable while the service answers. The job must hold copies only; its
// result comes back on the GUI thread through finished(). A task destroyed
// while its job runs drops the result (the job still ends on its thread).
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <functional>

struct TokenResult {
    int rc = -1;
    QString errCode;
    QString errMsg;
    int httpStatus = 0;  // 0: no reply came
};

// What a page shows for a failed request: the service's message when it gave
// one, else what went wrong (the host and port that could not be reached, the
// HTTP status, a reply without a token).
QString failureText(const TokenResult& result, const QString& host, int port);

class TokenTask : public QObject {
    Q_OBJECT
public:
    explicit TokenTask(QObject* parent);
    ~TokenTask() override;
    // false while a job runs (nothing started then).
    bool start(std::function<TokenResult()> job);
    bool running() const;

signals:
    void finished(const TokenResult& result);

private:
    QFutureWatcher<TokenResult>* watcher_ = nullptr;
    // Until the result reached the page, not only until the job ended.
    bool running_ = false;
};
