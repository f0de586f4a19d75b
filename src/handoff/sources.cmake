# Agent hand-off and system helper commands (portable core).
target_sources(pinlo_core PRIVATE
  src/handoff/system_helpers.cpp
  src/handoff/terminal_handoff.cpp
  src/handoff/provider_config.cpp
  src/handoff/provider_checks.cpp
  src/handoff/desktop_link.cpp
)
