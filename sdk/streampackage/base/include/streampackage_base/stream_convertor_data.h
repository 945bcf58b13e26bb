// The handle on one block of converted bytes that a convertor component
// hands out through a shared pointer. It does not own the bytes: they stay
// valid for as long as the producing component says, whatever the handle's
// own lifetime. Any thread may drop the handle.
#ifndef STREAMPACKAGE_BASE_STREAM_CONVERTOR_DATA_H
#define STREAMPACKAGE_BASE_STREAM_CONVERTOR_DATA_H

#include <cstdint>

#include "memory/shared_ptr.h"

namespace Korvex {
namespace StreamConvertor {

class IStreamConvertorData {
public:
    virtual ~IStreamConvertorData() = default;
    virtual const uint8_t* getData() = 0;
    virtual int32_t getLength() = 0;
};

class CStreamConvertorDataImpl : public IStreamConvertorData {
public:
    CStreamConvertorDataImpl(const uint8_t* data, int32_t length) : m_data(data), m_length(length) {}

    const uint8_t* getData() override { return m_data; }
    int32_t getLength() override { return m_length; }

private:
    const uint8_t* m_data;
    int32_t m_length;
};

typedef Memory::TSharedPtr<IStreamConvertorData> StreamConvertorDataPtr;

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
