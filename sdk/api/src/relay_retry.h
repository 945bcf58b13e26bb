#ifndef API_SRC_RELAY_RETRY_H
#define API_SRC_RELAY_RETRY_H

// One SDK-layer thread with its own queue that repeats failed P2P plays
// through the relay. Player results arrive on the player component's threads
// while they hold the player's locks; stopping the player and starting a new
// worker from there could deadlock against a worker that is replacing the
// player, so the callback only queues the retry here.

class IRelayRetryTarget {
public:
    virtual ~IRelayRetryTarget() {}
    // Runs on the retry thread. generation: the target's request counter
    // when the failure was seen.
    virtual void retryThroughRelay(int generation) = 0;
};

// Queues one retry of target. Any thread; takes only the queue's lock.
// Nothing is queued once the process is exiting.
void postRelayRetry(IRelayRetryTarget* target, int generation);
// Retries posted so far in the process (tests read it). Any thread.
int postedRelayRetries();
// Drops the retries queued for target and waits for one of its retries in
// progress to end; afterwards the retry thread no longer calls target. Any
// thread but the retry thread; not under a lock that a retry takes.
void cancelRelayRetries(IRelayRetryTarget* target);
// At process exit: drops every queued retry, waits for the one in progress
// and ends the thread.
void stopRelayRetries();

#endif
