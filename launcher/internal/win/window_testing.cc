#include "launcher/internal/win/window_testing.h"

#include <atomic>

namespace kestru::win {
namespace detail {
extern std::atomic<bool> g_window_created;
}  // namespace detail

void testing::AllowAnotherWindow() { detail::g_window_created.store(false); }

}  // namespace kestru::win
