target_sources(pinlo_shell PRIVATE
  src/shell/app_shell_gtk.cpp
  src/shell/asset_scheme_gtk.cpp
  src/shell/web_bridge_gtk.cpp
)
