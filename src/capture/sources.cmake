target_sources(pinlo_core PRIVATE
  src/capture/primary_capture_unavailable.cpp
)
