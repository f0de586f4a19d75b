target_sources(pinlo_core PRIVATE
  src/main/app_paths.cpp
  src/main/capture_smoke.cpp
  src/main/command_bridge.cpp
  src/main/command_table.cpp
  src/main/log_commands.cpp
  src/main/session_log.cpp
  src/main/text.cpp
  src/main/worker_pool.cpp
)
