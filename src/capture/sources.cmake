target_sources(pinlo_core PRIVATE
  src/capture/base64.cpp
  src/capture/primary_capture_unavailable.cpp
  src/capture/screenshot_store.cpp
)
