#pragma once

// The driver's entry and unload, and the control device's file close.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

kp::NTSTATUS DriverEntry(kp::DRIVER_OBJECT* driver_object, const char16_t* registry_path);

kp::EVT_WDF_DRIVER_UNLOAD KesEngineEvtDriverUnload;
kp::EVT_WDF_FILE_CLOSE KesEngineEvtFileClose;

}  // namespace kestru::morvane
