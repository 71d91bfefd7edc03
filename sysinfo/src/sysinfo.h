// The automation classes of QVSysInfo: four read-only views of the device that take a reading
// from the system queries on Refresh and hand out the kept values until the next one.
#pragma once

#include <cstdint>
#include <string>

#include "automation/dispatch.h"
#include "platform/system.h"

namespace qv::sysinfo {

using namespace qv::com;

// The members IPhysicalMemory and IMemoryStorage share, in their slot order.
struct IMemoryFigures : IDispatch {
    virtual HRESULT get_Loaded(SHORT* value) = 0;       // 1
    virtual HRESULT Refresh() = 0;                      // 2
    virtual HRESULT get_InUse(LONG* value) = 0;         // 3
    virtual HRESULT get_Total(LONG* value) = 0;         // 4
    virtual HRESULT get_Available(LONG* value) = 0;     // 5
    virtual HRESULT get_TotalMB(FLOAT* value) = 0;      // 6
    virtual HRESULT get_InUseMB(FLOAT* value) = 0;      // 7
    virtual HRESULT get_AvailableMB(FLOAT* value) = 0;  // 8
    virtual HRESULT get_TotalKB(FLOAT* value) = 0;      // 9
    virtual HRESULT get_InUseKB(FLOAT* value) = 0;      // 10
    virtual HRESULT get_AvailableKB(FLOAT* value) = 0;  // 11
};

struct IPhysicalMemory : IMemoryFigures {};
struct IMemoryStorage : IMemoryFigures {};

struct IBattery : IDispatch {
    virtual HRESULT get_BatteryLifeTimePercent(SHORT* value) = 0;  // 1
    virtual HRESULT Refresh() = 0;                                 // 2
    virtual HRESULT get_LifeTime(BSTR* value) = 0;                 // 3
};

struct IGeneral : IDispatch {
    virtual HRESULT Refresh() = 0;                          // 1
    virtual HRESULT get_ProcessorType(BSTR* value) = 0;     // 2
    virtual HRESULT get_OSVersion(BSTR* value) = 0;         // 3
    virtual HRESULT get_ScreenDimensions(BSTR* value) = 0;  // 4
};

const InterfaceDesc& TypeInfoOf(const IPhysicalMemory*);
const InterfaceDesc& TypeInfoOf(const IMemoryStorage*);
const InterfaceDesc& TypeInfoOf(const IBattery*);
const InterfaceDesc& TypeInfoOf(const IGeneral*);

// The byte counts are kept whole (64-bit). The 32-bit byte properties saturate at the largest
// value an I4 holds, 2147483647, rather than wrapping to a wrong or negative size; the load and
// the megabyte and kilobyte properties come from the whole figures.
template <class I>
class CMemoryFigures : public CDispatchObject<I> {
public:
    HRESULT get_Loaded(SHORT* value) override { return ReturnValue(value, m_nLoad); }
    HRESULT get_InUse(LONG* value) override { return ReturnValue(value, Saturated(m_ullInUse)); }
    HRESULT get_Total(LONG* value) override { return ReturnValue(value, Saturated(m_ullTotal)); }
    HRESULT get_Available(LONG* value) override {
        return ReturnValue(value, Saturated(m_ullAvailable));
    }
    HRESULT get_TotalMB(FLOAT* value) override { return ReturnValue(value, Mega(m_ullTotal)); }
    HRESULT get_InUseMB(FLOAT* value) override { return ReturnValue(value, Mega(m_ullInUse)); }
    HRESULT get_AvailableMB(FLOAT* value) override {
        return ReturnValue(value, Mega(m_ullAvailable));
    }
    HRESULT get_TotalKB(FLOAT* value) override { return ReturnValue(value, Kilo(m_ullTotal)); }
    HRESULT get_InUseKB(FLOAT* value) override { return ReturnValue(value, Kilo(m_ullInUse)); }
    HRESULT get_AvailableKB(FLOAT* value) override {
        return ReturnValue(value, Kilo(m_ullAvailable));
    }

protected:
    explicit CMemoryFigures(qv::system::ISystemQueries& queries) : m_queries(queries) {}

    // Takes a reading's figures at once; in use never goes below zero.
    void Keep(SHORT load, uint64_t total, uint64_t available) {
        m_nLoad = load;
        m_ullTotal = total;
        m_ullAvailable = available;
        m_ullInUse = total > available ? total - available : 0;
    }

    qv::system::ISystemQueries& m_queries;

private:
    static LONG Saturated(uint64_t bytes) {
        return bytes > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<LONG>(bytes);
    }
    static FLOAT Mega(uint64_t bytes) { return static_cast<FLOAT>(bytes) * 0x1p-20f; }
    static FLOAT Kilo(uint64_t bytes) { return static_cast<FLOAT>(bytes) * 0x1p-10f; }

    SHORT m_nLoad = 0;
    uint64_t m_ullTotal = 0;
    uint64_t m_ullAvailable = 0;
    uint64_t m_ullInUse = 0;
};

class CPhysicalMemory : public CMemoryFigures<IPhysicalMemory> {
public:
    explicit CPhysicalMemory(qv::system::ISystemQueries& queries = qv::system::HostQueries())
        : CMemoryFigures(queries) {}
    HRESULT Refresh() override;
};

class CMemoryStorage : public CMemoryFigures<IMemoryStorage> {
public:
    explicit CMemoryStorage(qv::system::ISystemQueries& queries = qv::system::HostQueries())
        : CMemoryFigures(queries) {}
    HRESULT Refresh() override;
};

// The store's load in whole kilobytes, truncated; 0 for a store smaller than one kilobyte,
// which would otherwise divide by zero.
SHORT StoreLoad(uint64_t total, uint64_t inUse);

class CBattery : public CDispatchObject<IBattery> {
public:
    explicit CBattery(qv::system::ISystemQueries& queries = qv::system::HostQueries())
        : m_queries(queries) {}
    HRESULT get_BatteryLifeTimePercent(SHORT* value) override;
    HRESULT Refresh() override;
    HRESULT get_LifeTime(BSTR* value) override;

private:
    qv::system::ISystemQueries& m_queries;
    SHORT m_nLifePercent = 0;
    CBstr m_bstrLifeTime{u""};
};

// "STRONGARM (Compatible)" for 2577, "UNKNOWN" for a code without a name.
const char* ProcessorText(uint32_t processorType);

class CGeneral : public CDispatchObject<IGeneral> {
public:
    explicit CGeneral(qv::system::ISystemQueries& queries = qv::system::HostQueries())
        : m_queries(queries) {}
    HRESULT Refresh() override;
    HRESULT get_ProcessorType(BSTR* value) override;
    HRESULT get_OSVersion(BSTR* value) override;
    HRESULT get_ScreenDimensions(BSTR* value) override;

private:
    qv::system::ISystemQueries& m_queries;
    CBstr m_bstrProcessorType{u""};
    CBstr m_bstrOSVersion{u""};
    CBstr m_bstrScreenDimensions{u""};
};

}  // namespace qv::sysinfo
