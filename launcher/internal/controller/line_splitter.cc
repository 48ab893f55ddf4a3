#include "launcher/internal/controller/line_splitter.h"

#include <algorithm>

namespace kestru::controller {

LineSplitter::LineSplitter(std::size_t max_line, Emit emit)
    : maxLine_(max_line), emit_(std::move(emit)) {
  partial_.reserve(std::min<std::size_t>(maxLine_, 64 * 1024));
}

void LineSplitter::Feed(std::string_view data) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    const std::string_view piece = data.substr(0, nl);
    if (!skipping_) {
      // Room for one byte beyond the limit: a "\r" there still belongs to the line end.
      const std::size_t room = maxLine_ + 1 - partial_.size();
      if (piece.size() > room) {
        partial_.append(piece.substr(0, room));
        partial_.resize(maxLine_);
        emit_(partial_);
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) Deliver();
    skipping_ = false;
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!skipping_ && !partial_.empty()) Deliver();
  skipping_ = false;
}

void LineSplitter::Deliver() {
  std::string_view line = partial_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  emit_(line.substr(0, maxLine_));
  partial_.clear();
}

}  // namespace kestru::controller
