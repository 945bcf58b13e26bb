#ifndef API_SRC_CLOUD_THREAD_H
#define API_SRC_CLOUD_THREAD_H

#include <string>

#include "video_workers.h"

// Worker of one cloud-record request: the record's playlist address, the
// slice prefix (the cloud-record domain of the address's scheme, with the
// slice-address query for the platforms that need it) and the stream key,
// handed to the play object; or the failing query's code.
class CloudThread : public VideoWorker {
public:
    CloudThread(const std::string& token, const std::string& deviceId, int channel, const std::string& key,
                const std::string& recordId, int recordType, int timeout, int index, int generation);
    ~CloudThread() override;

    void threadProc() override;

    // The slice prefix of a playlist address (for tests too).
    static std::string slicePrefix(const std::string& m3uUrl, int platForm, const std::string& httpDomain,
                                   const std::string& httpsDomain, const std::string& serial, int channel,
                                   const std::string& token);
    // Forgets the process-wide domains (for tests).
    static void clearDomains();

private:
    std::string m_token;
    std::string m_deviceId;
    int m_channel;
    std::string m_key;
    std::string m_recordId;
    int m_recordType;
    int m_timeout;
    int m_index;
};

#endif
