// SoftwareLicensingProduct: activation state has no Linux source; rows come only from the
// state directory (wmi/SoftwareLicensingProduct.json).

#include "wmi_engine.h"

namespace WinApi::Wmi {

const ClassProvider& SoftwareLicensingProductProvider() {
    static const ClassProvider provider{"SoftwareLicensingProduct",
                                        {{"ApplicationID", CIM_STRING},
                                         {"Description", CIM_STRING},
                                         {"ID", CIM_STRING},
                                         {"LicenseStatus", CIM_UINT32},
                                         {"LicenseStatusReason", CIM_UINT32},
                                         {"Name", CIM_STRING},
                                         {"PartialProductKey", CIM_STRING}},
                                        nullptr};
    return provider;
}

}  // namespace WinApi::Wmi
