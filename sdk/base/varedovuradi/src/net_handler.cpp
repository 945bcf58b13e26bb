#include "varedovuradi/net_handler.h"

#include <atomic>
#include <mutex>

#include "infra/print_log.h"
#include "net_reactor.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {
const uint16_t kMagicLive = 0x1219;
const uint16_t kMagicClosed = 0x8012;
}  // namespace

struct NetHandlerRecord {
    // Written under closeLock; read anywhere.
    std::atomic<uint16_t> magic{kMagicLive};
    std::atomic<int> busy{0};
    int32_t id = 0;
    // The loop whose thread runs every callback of the handler.
    std::atomic<uint32_t> loop{0};
    // Serialises registration against Close.
    std::mutex closeLock;
};

CNetHandler::CNetHandler() : m_record(new NetHandlerRecord) {
    NetReactor* reactor = NetReactor::Instance();
    const bool threadpool_build_ref = reactor != nullptr;
    RAVUD_ASSERT(threadpool_build_ref);
    m_record->id = reactor->Ids().Allocate();
    m_record->loop = reactor->AddHandler(m_record->id, this);
}

CNetHandler::~CNetHandler() {
    RAVUD_ASSERT_MSG(m_record->magic.load() == kMagicClosed, "__m_magic == 0x8012");
    delete m_record;
}

int CNetHandler::handle_input(int) { return -1; }
int CNetHandler::handle_output(int) { return -1; }
int CNetHandler::handle_exception(int) { return -1; }
int CNetHandler::handle_input_timeout(int) { return -1; }
int CNetHandler::handle_output_timeout(int) { return -1; }
int CNetHandler::handle_exception_timeout(int) { return -1; }
int64_t CNetHandler::handle_timeout(int) { return -1; }
int CNetHandler::handle_close(CNetHandler*) { return -1; }
int CNetHandler::handle_message(int, int, int) { return -1; }

void CNetHandler::Close() {
    NetReactor* reactor = NetReactor::Instance();
    const int32_t id = m_record->id;
    {
        std::lock_guard<std::mutex> g(m_record->closeLock);
        if (m_record->magic.load() != kMagicLive) return;
        m_record->magic.store(kMagicClosed);
        reactor->Withdraw(this, id);
    }
    // From here on handle_close may run and delete the handler: the request
    // is filed only after the close lock is released, and nothing of the
    // handler is touched after it.
    reactor->RequestClose(this, id, m_record->loop.load());
}

int CNetHandler::RegisterSock(CSock& sock, int mask, int32_t timeout) {
    std::lock_guard<std::mutex> g(m_record->closeLock);
    if (m_record->magic.load() != kMagicLive || sock.GetHandle() < 0) return -1;
    return NetReactor::Instance()->RegisterSock(this, m_record->id, sock.GetHandle(),
                                                static_cast<uint32_t>(mask), timeout);
}

int CNetHandler::RemoveSock(CSock& sock) {
    return NetReactor::Instance()->RemoveSock(m_record->id, sock.GetHandle());
}

int CNetHandler::SetTimer(int64_t interval) {
    std::lock_guard<std::mutex> g(m_record->closeLock);
    if (m_record->magic.load() != kMagicLive) return -1;
    return NetReactor::Instance()->SetTimer(this, m_record->id, interval);
}

void CNetHandler::DestroyTimer(int timerId) { NetReactor::Instance()->DestroyTimer(m_record->id, timerId); }

int CNetHandler::Notify(int toId, int msg, int attach) {
    return NetReactor::Instance()->Post(NetMessage{m_record->id, toId, msg, attach});
}

int CNetHandler::GetID() const { return m_record->id; }

void CNetHandler::SetProcessState(bool start) {
    if (start) {
        m_record->busy.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // Read before the count drops: once it is 0 the handler may be gone.
    const bool closed = m_record->magic.load() == kMagicClosed;
    const uint32_t loop = m_record->loop.load();
    const bool idle = m_record->busy.fetch_sub(1, std::memory_order_acq_rel) == 1;
    // A close request may wait for this moment; tell its loop now.
    if (idle && closed) NetReactor::Instance()->WakeLoop(loop);
}

bool CNetHandler::IsProcessing() const { return m_record->busy.load(std::memory_order_acquire) != 0; }

bool CNetHandler::UseOwnThread() {
    std::lock_guard<std::mutex> g(m_record->closeLock);
    NetReactor* reactor = NetReactor::Instance();
    if (m_record->magic.load() != kMagicLive || !reactor->MoveToOwnLoop(this)) return false;
    m_record->loop = static_cast<uint32_t>(reactor->LoopOf(m_record->id));
    return true;
}

bool CNetHandler::IsClosed() const { return m_record->magic.load() != kMagicLive; }

}  // namespace VarEdovuradi
}  // namespace Korvex
