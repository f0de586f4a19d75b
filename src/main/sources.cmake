pkg_check_modules(PINLO_LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(pinlo_core PRIVATE PkgConfig::PINLO_LIBPNG)

target_sources(pinlo_core PRIVATE
  src/capture/screen_recording.cpp
  src/main/app_paths.cpp
  src/main/capture_smoke.cpp
  src/main/command_bridge.cpp
  src/main/command_table.cpp
  src/main/log_commands.cpp
  src/main/process_runner.cpp
  src/main/session_log.cpp
  src/main/text.cpp
  src/main/tray_icon.cpp
  src/main/window_orchestration.cpp
  src/main/worker_pool.cpp
)
