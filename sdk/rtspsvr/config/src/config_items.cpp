/*
 * Gives the configuration records that own raw arrays their deep copying, comparison and resizing.
 * Two templates do the copying for the records: one builds a new array, the other swaps it in for
 * an old one. The code keeps each count in step with its array, so that a null array goes with
 * count 0 and loops over the count need no null test. Copies share no storage, so a receiver may
 * keep its copy after the sender's record changes. Comparison looks at counts before entries,
 * because the entry loops index both sides with one count.
 */
#include "rtspsvr_config/config_items.h"

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {
namespace {

// The entries start from the default member values of MulticastGroupConfig (disabled, port 0,
// empty strings). A zero or negative n gives null, the form an empty array has in these records.
MulticastGroupConfig* newGroups(int32_t n) { return n > 0 ? new MulticastGroupConfig[n] : nullptr; }

template <class T>
T* copyArray(const T* from, int32_t n)
{
    // A count without an array, or an array without a positive count, both copy as null. The
    // caller owns the result and must free it with delete[].
    if (n <= 0 || from == nullptr) {
        return nullptr;
    }
    T* to = new T[n];
    for (int32_t i = 0; i < n; ++i) {
        to[i] = from[i];
    }
    return to;
}

// Frees items and puts a copy of n entries of from in their place.
template <class T>
void replaceArray(T*& items, int32_t& count, const T* from, int32_t n)
{
    // The copy is made before the old array is freed, so from may point at items itself, and a
    // failed allocation leaves the old array and count as they were.
    T* copy = copyArray(from, n);
    delete[] items;
    items = copy;
    // The count follows the copy and not n: a null source with n = 3 ends as null and 0.
    count = copy != nullptr ? n : 0;
}

// The index of the first unequal entry, or -1.
int firstDifference(const MulticastGroupConfig* a, const MulticastGroupConfig* b, int32_t n)
{
    // Both arrays must hold at least n entries, which callers settle by comparing counts first.
    // With n = 0 nothing is dereferenced, so null arrays are fine.
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return i;
        }
    }
    return -1;
}

}  // namespace

bool MulticastGroupConfig::operator==(const MulticastGroupConfig& o) const
{
    // All eight fields count, so a change of the TTL or of the enable flag alone makes two groups
    // unequal.
    return enable == o.enable && channel == o.channel && streamType == o.streamType &&
           localAddrType == o.localAddrType && localAddr == o.localAddr &&
           multicastAddr == o.multicastAddr && port == o.port && ttl == o.ttl;
}

// Assignment starts by freeing the current arrays. This works on a new object because the default
// member initializers have already set the pointers to null.
CMulticastConfig::CMulticastConfig(const CMulticastConfig& o) : IConfigItems() { *this = o; }

CMulticastConfig& CMulticastConfig::operator=(const CMulticastConfig& o)
{
    // Without this test clear() would free the very arrays that are about to be copied.
    if (this == &o) {
        return *this;
    }
    clear();
    // Each count is taken over only when it is positive and its array exists; a count of 4 beside
    // a null array becomes 0.
    m_rtp_element_size = o.m_rtp_element_size > 0 && o.m_rtp_multicast != nullptr ? o.m_rtp_element_size : 0;
    m_rtp_audio_element_size =
        o.m_rtp_audio_element_size > 0 && o.m_rtp_multicast_audio != nullptr ? o.m_rtp_audio_element_size : 0;
    m_ts_element_size = o.m_ts_element_size > 0 && o.m_ts_multicast != nullptr ? o.m_ts_element_size : 0;
    m_udp_element_size = o.m_udp_element_size > 0 && o.m_udp_multicast != nullptr ? o.m_udp_element_size : 0;
    m_kx_element_size = o.m_kx_element_size > 0 && o.m_kx_multicast != nullptr ? o.m_kx_element_size : 0;
    // The copies use this object's counts, already corrected above, so the counts have to be set
    // first.
    m_rtp_multicast = copyArray(o.m_rtp_multicast, m_rtp_element_size);
    m_ts_multicast = copyArray(o.m_ts_multicast, m_ts_element_size);
    m_udp_multicast = copyArray(o.m_udp_multicast, m_udp_element_size);
    m_rtp_multicast_audio = copyArray(o.m_rtp_multicast_audio, m_rtp_audio_element_size);
    m_kx_multicast = copyArray(o.m_kx_multicast, m_kx_element_size);
    return *this;
}

CMulticastConfig::~CMulticastConfig() { clear(); }

void CMulticastConfig::clear()
{
    delete[] m_rtp_multicast;
    delete[] m_ts_multicast;
    delete[] m_udp_multicast;
    delete[] m_rtp_multicast_audio;
    delete[] m_kx_multicast;
    // Nulling the pointers keeps a later assignment, resize or the destructor from freeing the
    // same arrays again.
    m_rtp_multicast = m_ts_multicast = m_udp_multicast = m_rtp_multicast_audio = m_kx_multicast = nullptr;
    m_rtp_element_size = m_ts_element_size = m_udp_element_size = m_rtp_audio_element_size =
        m_kx_element_size = 0;
}

// Resizes the stream and audio arrays together so that entry i of one still belongs to entry i of
// the other. Old contents are dropped, not carried over, and pointers into the old arrays become
// invalid; the caller fills the new groups.
void CMulticastConfig::resizeRtp(int32_t n)
{
    delete[] m_rtp_multicast;
    delete[] m_rtp_multicast_audio;
    m_rtp_multicast = newGroups(n);
    m_rtp_multicast_audio = newGroups(n);
    m_rtp_element_size = m_rtp_audio_element_size = n > 0 ? n : 0;
}

// Like resizeRtp this discards the old groups, so callers skip it when the count is unchanged and
// overwrite the entries in place.
void CMulticastConfig::resizeTs(int32_t n)
{
    delete[] m_ts_multicast;
    m_ts_multicast = newGroups(n);
    m_ts_element_size = n > 0 ? n : 0;
}

void CMulticastConfig::resizeUdp(int32_t n)
{
    delete[] m_udp_multicast;
    m_udp_multicast = newGroups(n);
    m_udp_element_size = n > 0 ? n : 0;
}

void CMulticastConfig::resizeKx(int32_t n)
{
    delete[] m_kx_multicast;
    m_kx_multicast = newGroups(n);
    m_kx_element_size = n > 0 ? n : 0;
}

bool CMulticastConfig::operator==(const CMulticastConfig& o) const
{
    // Equal counts are what make the index loops below stay inside both arrays. The audio counts
    // are left out here and handled by taking the smaller one further down.
    if (m_rtp_element_size != o.m_rtp_element_size || m_ts_element_size != o.m_ts_element_size ||
        m_udp_element_size != o.m_udp_element_size || m_kx_element_size != o.m_kx_element_size) {
        SVR_ERR("rtp_size=%d, rhs's=%d, ts_size=%d, rhs's=%d, udp_size=%d, rhs's=%d,kx_size=%d, rhs's=%d.\n",
                m_rtp_element_size, o.m_rtp_element_size, m_ts_element_size, o.m_ts_element_size,
                m_udp_element_size, o.m_udp_element_size, m_kx_element_size, o.m_kx_element_size);
        return false;
    }
    int i = firstDifference(m_rtp_multicast, o.m_rtp_multicast, m_rtp_element_size);
    if (i >= 0) {
        const MulticastGroupConfig& a = m_rtp_multicast[i];
        const MulticastGroupConfig& b = o.m_rtp_multicast[i];
        SVR_ERR("[i = %d]m_rtp_multicast[i] != rhs.m_rtp_multicast[i], enable=%d, rhs.enable=%d  channel=%d, "
                "rhs.channel=%d, streamType=%s, rhs.streamType=%s, localAddrType=%s, rhs.localAddrType=%s, "
                "localAddr=%s, rhs.localAddr=%s, multicastAddr=%s, rhs.multicastAddr=%s, port=%d, rhs.port=%d, "
                "ttl=%d, rhs.ttl=%d\n",
                i, a.enable, b.enable, a.channel, b.channel, a.streamType.c_str(), b.streamType.c_str(),
                a.localAddrType.c_str(), b.localAddrType.c_str(), a.localAddr.c_str(), b.localAddr.c_str(),
                a.multicastAddr.c_str(), b.multicastAddr.c_str(), a.port, b.port, a.ttl, b.ttl);
        return false;
    }
    if ((i = firstDifference(m_ts_multicast, o.m_ts_multicast, m_ts_element_size)) >= 0) {
        SVR_ERR("m_ts_multicast[%d] != rhs.m_ts_multicast[%d]\n", i, i);
        return false;
    }
    if ((i = firstDifference(m_udp_multicast, o.m_udp_multicast, m_udp_element_size)) >= 0) {
        SVR_ERR("m_udp_multicast[%d] != rhs.m_udp_multicast[%d]\n", i, i);
        return false;
    }
    // The audio count follows the RTP count; a record that broke that rule
    // compares only the entries both hold.
    const int32_t audio = m_rtp_audio_element_size < o.m_rtp_audio_element_size ? m_rtp_audio_element_size
                                                                                 : o.m_rtp_audio_element_size;
    // With audio counts 3 and 4, entries 0 to 2 are compared and the fourth is passed over.
    if ((i = firstDifference(m_rtp_multicast_audio, o.m_rtp_multicast_audio, audio)) >= 0) {
        SVR_ERR("m_rtp_multicast_audio[%d] != rhs.m_rtp_multicast_audio[%d]\n", i, i);
        return false;
    }
    if ((i = firstDifference(m_kx_multicast, o.m_kx_multicast, m_kx_element_size)) >= 0) {
        SVR_ERR("m_kx_multicast[%d] != rhs.m_kx_multicast[%d]\n", i, i);
        return false;
    }
    return true;
}

CRemoteChannelsConfig::CRemoteChannelsConfig(int32_t n)
    : items(n > 0 ? new RemoteChannelItem[n] : nullptr), count(n > 0 ? n : 0)
{
}

// The count can test items because items is declared before count and members are initialised in
// declaration order. Swapping the declarations would read items before it is set.
CRemoteChannelsConfig::CRemoteChannelsConfig(const CRemoteChannelsConfig& o)
    : IConfigItems(), items(copyArray(o.items, o.count)), count(items != nullptr ? o.count : 0)
{
}

CRemoteChannelsConfig& CRemoteChannelsConfig::operator=(const CRemoteChannelsConfig& o)
{
    // Comparing contents also covers self-assignment, since a record equals itself. Pointers into
    // items stay valid when an equal record is assigned.
    if (*this == o) {
        return *this;
    }
    replaceArray(items, count, o.items, o.count);
    return *this;
}

CRemoteChannelsConfig::~CRemoteChannelsConfig() { delete[] items; }

bool CRemoteChannelsConfig::operator==(const CRemoteChannelsConfig& o) const
{
    // Must come before the loop, which uses this object's count to index both arrays.
    if (count != o.count) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!(items[i] == o.items[i])) {
            return false;
        }
    }
    return true;
}

CRemoteDevicesConfig::CRemoteDevicesConfig(int32_t n)
    : items(n > 0 ? new RemoteDeviceItem[n] : nullptr), count(n > 0 ? n : 0)
{
}

// Depends on items being declared before count, as in the remote channel record.
CRemoteDevicesConfig::CRemoteDevicesConfig(const CRemoteDevicesConfig& o)
    : IConfigItems(), items(copyArray(o.items, o.count)), count(items != nullptr ? o.count : 0)
{
}

CRemoteDevicesConfig& CRemoteDevicesConfig::operator=(const CRemoteDevicesConfig& o)
{
    // Only identity is tested here, so assigning a different record with equal contents still
    // replaces the array.
    if (this == &o) {
        return *this;
    }
    replaceArray(items, count, o.items, o.count);
    return *this;
}

CRemoteDevicesConfig::~CRemoteDevicesConfig() { delete[] items; }

CNetAutoAdaptorConfig::CNetAutoAdaptorConfig(int32_t n)
    : count(n > 0 ? n : 0), entries(n > 0 ? new Entry[n] : nullptr)
{
}

// In this record count is declared before entries, the reverse of the other two. The count is
// therefore corrected first and the array copy then reads this object's own count.
CNetAutoAdaptorConfig::CNetAutoAdaptorConfig(const CNetAutoAdaptorConfig& o)
    : IConfigItems(), count(o.entries != nullptr && o.count > 0 ? o.count : 0), entries(copyArray(o.entries, count))
{
}

CNetAutoAdaptorConfig& CNetAutoAdaptorConfig::operator=(const CNetAutoAdaptorConfig& o)
{
    if (this == &o) {
        return *this;
    }
    // The identity test above has already returned for the same object; otherwise the old entries
    // are freed after the new ones exist.
    replaceArray(entries, count, o.entries, o.count);
    return *this;
}

CNetAutoAdaptorConfig::~CNetAutoAdaptorConfig()
{
    count = 0;
    delete[] entries;
}

}  // namespace StreamApp
}  // namespace Korvex
