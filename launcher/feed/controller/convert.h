#pragma once

// Conversion of the controller's windowed statistics into the feed's
// snapshot, history and path records.

#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/feed/model.h"

namespace kestru::feed::controller {

// The snapshot a statistics window shows; without a window or samples the
// state is "connecting". Session and totals are left for the tracker.
feed::Snapshot Snapshot(const ::controllergrpc::WindowedStatsResponse* window);

// One history point per sample with a time, in the window's order.
std::vector<feed::HistorySample> History(const ::controllergrpc::WindowedStatsResponse* window);

// The routes of one sample: its multipath entries, or else the node names
// quoted in its chain text.
std::vector<feed::Path> Paths(const ::controllergrpc::NSCPOutputMetric* sample);

// The time of a protocol timestamp (clamped to what Time can hold).
Time TimeOf(const google::protobuf::Timestamp& ts);

}  // namespace kestru::feed::controller
