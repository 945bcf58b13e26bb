#ifndef PLAYER_TASK_H
#define PLAYER_TASK_H

#include <string>

#include "memory/shared_ptr.h"
#include "player/i_player.h"

// One control operation of one player, run on a task thread. Tasks of the
// same key (the camera description text) run one at a time, in order. A
// task keeps its player alive until it is destroyed.
class Task {
public:
    enum { KIND_PLAY = 0, KIND_STOP = 1, KIND_PAUSE = 2, KIND_RESUME = 3, KIND_SEEK = 4 };

    Task(const Korvex::Memory::TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs the operation; a failure (non-zero) of a non-obtainer player is
    // reported to the player's listener as onPlayerResult when the task
    // reports failures. Returns the operation's result. Task thread.
    int execute();
    virtual const char* getName() const = 0;
    virtual int getKind() const = 0;

    const Korvex::Memory::TSharedPtr<IPlayer>& getPlayer() const { return m_player; }
    const std::string& getKey() const { return m_key; }

    // Result source of onPlayerResult for a camera type.
    static int resultSourceOf(int cameraType);

protected:
    virtual int executeInside() = 0;
    // The check of play, pause, resume and seek: a player let go by the
    // manager is only marked failed.
    bool checkListenerValid();

    Korvex::Memory::TSharedPtr<IPlayer> m_player;

private:
    bool m_reportFailure;
    std::string m_key;
};

class PlayTask : public Task {
public:
    using Task::Task;
    const char* getName() const override { return "PLAY"; }
    int getKind() const override { return KIND_PLAY; }

protected:
    int executeInside() override;
};

class StopTask : public Task {
public:
    using Task::Task;
    const char* getName() const override { return "STOP"; }
    int getKind() const override { return KIND_STOP; }

protected:
    int executeInside() override;
};

class PauseTask : public Task {
public:
    PauseTask(const Korvex::Memory::TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure,
              bool streamOnly);
    const char* getName() const override { return "PAUSE"; }
    int getKind() const override { return KIND_PAUSE; }

protected:
    int executeInside() override;

private:
    bool m_streamOnly;
};

class ResumeTask : public Task {
public:
    ResumeTask(const Korvex::Memory::TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure,
               bool streamOnly);
    const char* getName() const override { return "RESUME"; }
    int getKind() const override { return KIND_RESUME; }

protected:
    int executeInside() override;

private:
    bool m_streamOnly;
};

class SeekTask : public Task {
public:
    SeekTask(const Korvex::Memory::TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure,
             int seconds);
    const char* getName() const override { return "SEEK"; }
    int getKind() const override { return KIND_SEEK; }
    int getSeconds() const { return m_seconds; }

protected:
    int executeInside() override;

private:
    int m_seconds;
};

#endif
