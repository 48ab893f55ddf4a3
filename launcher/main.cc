// Kestru, the launcher.

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/app/app.h"
#include "launcher/internal/win/instance.h"

int main(int argc, char** argv) {
  // Held from start to exit so that the driver tool sees a running launcher
  // and leaves the driver alone; the launcher runs on without it.
  auto running = kestru::win::CreateNamedMutex("Global\\KestruRunning");
  // Every window and web view call of the launcher runs on this, the
  // process's first thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string_view> views(args.begin(), args.end());
  auto opts = kestru::app::ParseLaunchOptions(views);
  const int code = kestru::app::Run(std::move(opts), kestru::app::SystemEnvironment(args));
  curl_global_cleanup();
  return code;
}
