#!/bin/sh
# Registers a Pinlo binary as the handler of pinlo: links for the current user:
# writes the desktop entry to ~/.local/share/applications with Exec pointing at
# the binary and makes it the default for x-scheme-handler/pinlo.
#   packaging/register-url-handler.sh [path/to/pinlo]   (default: build/dev/pinlo)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/dev/pinlo"}
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
[ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }
case "$binary" in
  *[!A-Za-z0-9_./-]*) echo "path must not contain spaces or quotes: $binary" >&2; exit 1 ;;
esac
applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$applications"
sed "s|^Exec=.*|Exec=$binary %u|" "$here/com.relaynote.desktop.desktop" \
  > "$applications/com.relaynote.desktop.desktop"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" || true
fi
xdg-mime default com.relaynote.desktop.desktop x-scheme-handler/pinlo
echo "pinlo: links now open $binary"
