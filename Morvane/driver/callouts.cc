#include "Morvane/driver/callouts.h"

namespace kestru::morvane {
namespace {

// Lets the classified traffic through unchanged.
void permit(kp::FWPS_CLASSIFY_OUT* out) {
  if (out != nullptr && (out->Rights & kp::RIGHT_ACTION_WRITE) != 0) {
    out->ActionType = kp::Action::kPermit;
  }
}

}  // namespace

// Redirection is not decided here yet: every classification is permitted.
void ConnectRedirectClassify(const kp::FWPS_INCOMING_VALUES*,
                             const kp::FWPS_INCOMING_METADATA_VALUES*, void*, const void*,
                             const kp::FWPS_FILTER*, kp::UINT64, kp::FWPS_CLASSIFY_OUT* out) {
  permit(out);
}

void DatagramClassify(const kp::FWPS_INCOMING_VALUES*, const kp::FWPS_INCOMING_METADATA_VALUES*,
                      void*, const void*, const kp::FWPS_FILTER*, kp::UINT64,
                      kp::FWPS_CLASSIFY_OUT* out) {
  permit(out);
}

void InboundPacketClassify(const kp::FWPS_INCOMING_VALUES*,
                           const kp::FWPS_INCOMING_METADATA_VALUES*, void*, const void*,
                           const kp::FWPS_FILTER*, kp::UINT64, kp::FWPS_CLASSIFY_OUT* out) {
  permit(out);
}

}  // namespace kestru::morvane
