#include "config.h"

#include "identifiers.h"
#include "installation/install_folder.h"
#include "pictures.h"
#include "platform/files.h"
#include "platform/objects.h"

namespace qv::envmon {

namespace {

namespace files = qv::files;
namespace installation = qv::installation;

// Only the last level is created; a folder whose parent is missing stays missing.
void MakeFolder(const std::u16string& path) {
    // A folder that cannot be made shows when its files are written.
    if (!files::Stat(path)) (void)files::CreateDirectory(path);
}

}  // namespace

const InterfaceDesc& TypeInfoOf(const IQVConfig*) {
    using I = IQVConfig;
    static const InterfaceDesc desc(IID_IQVConfig, u"IQVConfig",
                                    {
                                        PropGet<&I::get_InstallPath>(1, u"InstallPath"),
                                        Method<&I::Initialize>(2, u"Initialize"),
                                        PropGet<&I::get_ImagesPath>(3, u"ImagesPath"),
                                        PropGet<&I::get_QuarantinePath>(4, u"QuarantinePath"),
                                        PropGet<&I::get_OnLineUpdatePath>(5, u"OnLineUpdatePath"),
                                        PropGet<&I::get_IsNormalStartUp>(6, u"IsNormalStartUp"),
                                    });
    return desc;
}

HRESULT CQVConfig::get_InstallPath(BSTR* value) {
    return ReturnText(m_sInstallPath, value);
}

HRESULT CQVConfig::Initialize() {
    m_sInstallPath = installation::LookupInstallFolder();
    m_sImagesPath = m_sInstallPath + std::u16string(installation::kImagesFolder);
    m_sQuarantinePath = m_sInstallPath + std::u16string(installation::kQuarantineFolder);
    m_sOnLineUpdatePath = m_sInstallPath + std::u16string(installation::kUpdatesFolder);
    MakeFolder(m_sImagesPath);
    MakeFolder(m_sQuarantinePath);
    MakeFolder(m_sOnLineUpdatePath);
    PlacePictures(m_sImagesPath);
    return S_OK;
}

HRESULT CQVConfig::get_ImagesPath(BSTR* value) {
    return ReturnText(m_sImagesPath, value);
}

HRESULT CQVConfig::get_QuarantinePath(BSTR* value) {
    return ReturnText(m_sQuarantinePath, value);
}

HRESULT CQVConfig::get_OnLineUpdatePath(BSTR* value) {
    return ReturnText(m_sOnLineUpdatePath, value);
}

HRESULT CQVConfig::get_IsNormalStartUp(LONG* value) {
    if (!value) return E_POINTER;
    // The loader holds the event while it waits; when it did not start us, the event is ours
    // alone and goes with the handle below.
    bool existed = false;
    const Result<objects::Event> event =
        objects::Event::Create(installation::kStartedByLoaderEvent, false, false, &existed);
    *value = 0;
    if (event && existed && event->Set()) *value = 1;
    return S_OK;
}

}  // namespace qv::envmon
