#pragma once

// The numeric codes the tool reports: the platform's error numbers it meets
// and its own codes. Every outcome is one of these, so they are plain
// numbers rather than an enum.

#include <cstdint>

namespace kestru::tarnwell {

using Code = std::int32_t;

inline constexpr Code kSuccess = 0;
inline constexpr Code kErrorFileNotFound = 2;
inline constexpr Code kErrorPathNotFound = 3;
inline constexpr Code kErrorAccessDenied = 5;
inline constexpr Code kErrorInvalidData = 13;
inline constexpr Code kErrorGenFailure = 31;
inline constexpr Code kErrorSharingViolation = 32;
inline constexpr Code kErrorNotSupported = 50;
inline constexpr Code kErrorInvalidParameter = 87;
inline constexpr Code kErrorInsufficientBuffer = 122;
inline constexpr Code kErrorModNotFound = 126;
inline constexpr Code kErrorProcNotFound = 127;
inline constexpr Code kErrorAlreadyExists = 183;
inline constexpr Code kErrorFilenameTooLong = 206;
inline constexpr Code kErrorServiceRequestTimeout = 1053;
inline constexpr Code kErrorServiceAlreadyRunning = 1056;
inline constexpr Code kErrorServiceDisabled = 1058;
inline constexpr Code kErrorServiceDoesNotExist = 1060;
inline constexpr Code kErrorServiceNotActive = 1062;
inline constexpr Code kErrorServiceMarkedForDelete = 1072;
inline constexpr Code kErrorServiceExists = 1073;
inline constexpr Code kErrorCancelled = 1223;
inline constexpr Code kErrorDriverBlocked = 1275;
inline constexpr Code kErrorResourceDataNotFound = 1812;
inline constexpr Code kErrorResourceTypeNotFound = 1813;
inline constexpr Code kErrorUnknownProduct = 1614;

// The tool's own failure codes.
inline constexpr Code kCodeRunningDuringDiagnose = 101;
inline constexpr Code kCodeWrongBuild = 50;
inline constexpr Code kCodeServiceNotRunning = 1172;
inline constexpr Code kCodeNoVersion = 1462;
inline constexpr Code kCodeUnknownCommand = 1608;
inline constexpr Code kCodeFilteringEngineDown = 5002;
// A failing step that reported no code.
inline constexpr Code kCodeUnknownFailure = -1;

// Reboot needed to finish the co-installer's work.
inline constexpr Code kSuccessRebootRequired = 3010;

}  // namespace kestru::tarnwell
