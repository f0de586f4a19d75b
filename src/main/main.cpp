#include <cstdlib>
#include <string_view>

#include "main/app_shell.h"
#include "main/capture_smoke.h"

int main(int argc, char** argv) {
  const char* smoke = std::getenv("PINLO_CAPTURE_SMOKE");
  if (smoke != nullptr && std::string_view(smoke) == "1") return pinlo::run_capture_smoke();
  return pinlo::run_application(argc, argv);
}
