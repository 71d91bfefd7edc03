// The automation class QVConfig: where the suite is installed, its working folders and the
// interface's pictures, and whether the loader started the script.
#pragma once

#include <string>

#include "automation/dispatch.h"

namespace qv::envmon {

using namespace qv::com;

struct IQVConfig : IDispatch {
    virtual HRESULT get_InstallPath(BSTR* value) = 0;       // 1
    virtual HRESULT Initialize() = 0;                       // 2
    virtual HRESULT get_ImagesPath(BSTR* value) = 0;        // 3
    virtual HRESULT get_QuarantinePath(BSTR* value) = 0;    // 4
    virtual HRESULT get_OnLineUpdatePath(BSTR* value) = 0;  // 5
    virtual HRESULT get_IsNormalStartUp(LONG* value) = 0;   // 6
};

const InterfaceDesc& TypeInfoOf(const IQVConfig*);

class CQVConfig : public CDispatchObject<IQVConfig> {
public:
    HRESULT get_InstallPath(BSTR* value) override;
    HRESULT Initialize() override;
    HRESULT get_ImagesPath(BSTR* value) override;
    HRESULT get_QuarantinePath(BSTR* value) override;
    HRESULT get_OnLineUpdatePath(BSTR* value) override;
    HRESULT get_IsNormalStartUp(LONG* value) override;

private:
    // Empty until Initialize.
    std::u16string m_sInstallPath;
    std::u16string m_sImagesPath;
    std::u16string m_sQuarantinePath;
    std::u16string m_sOnLineUpdatePath;
};

}  // namespace qv::envmon
