#pragma once

// The driver's presence in the filtering platform: injection and redirect
// handles, four kernel callouts, and a dynamic management session holding the
// provider, the callout descriptions and the filters.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

// Registers everything in order; on a failure undoes what was done, in
// reverse order, and returns the failing step's status.
kp::NTSTATUS KesEngineRegister(kp::DEVICE_OBJECT* device);
// Closes the engine session, unregisters the callouts, destroys the handles.
void KesEngineUnregister();

kp::FWPS_CALLOUT_NOTIFY_FN KesCalloutNotify;

// How often, and how far apart, a callout still referenced by the engine is
// asked again at unload before it is left registered.
constexpr int kUnregisterAttempts = 100;
constexpr kp::UINT32 kUnregisterRetryMilliseconds = 10;

}  // namespace kestru::morvane
