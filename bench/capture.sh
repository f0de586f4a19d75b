#!/bin/sh
# Screen capture speed and PNG size, side by side with the usual screenshot tools.
#
#   bench/capture.sh [RUNS]
#
# For 3840x2160 and 1920x1080 X screens (Xvfb) showing a UI-like and a photo-like picture, prints
# the whole-process median wall time of `PINLO_CAPTURE_SMOKE=1 pinlo`, scrot, maim and
# `import -window root` (hyperfine, RUNS runs after 2 warm-ups, as ratios to scrot), the PNG
# sizes of Pinlo and of libpng at its default settings for the same pixels, whether Pinlo's
# pixels equal scrot's (ImageMagick `compare -metric AE`, 0 = identical), and the in-app time of
# grab + encode + data URL for a warm capture in a running process (median of RUNS).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-7}
BUILD=$ROOT/build/release
PINLO=${PINLO_BINARY:-$BUILD/pinlo}

for tool in Xvfb hyperfine scrot maim import compare node; do
  command -v "$tool" >/dev/null || { echo "bench/capture.sh needs $tool" >&2; exit 2; }
done

cd "$ROOT"
cmake --preset release >/dev/null
cmake --build --preset release --target pinlo pinlo_app pinlo_capture_bench >/dev/null

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export XDG_DATA_HOME="$work/data"

median_seconds() {  # hyperfine JSON, command index
  node -e 'const [file, index] = process.argv.slice(1);
    console.log(JSON.parse(require("fs").readFileSync(file, "utf8")).results[Number(index)].median.toFixed(3));' "$1" "$2"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

printf '%-9s %-5s | %8s %8s %8s %8s | %6s %6s %6s | %10s %10s %5s | %3s | %8s %6s\n' \
  screen content pinlo_s scrot_s maim_s import_s pinlo/s maim/s import/s png_pinlo png_libpng ratio AE inapp_ms /scrot
for size in 3840x2160 1920x1080; do
  width=${size%x*}
  height=${size#*x}
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  while [ ! -s "$work/display" ]; do sleep 0.1; done
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  for kind in ui photo; do
    picture="$work/$kind.png"
    "$ROOT/bench/capture/content.sh" "$kind" "$width" "$height" "$picture"
    display -window root "$picture" 2>/dev/null || true  # sets the root background, then exits

    hyperfine -N --warmup 2 --runs "$RUNS" --export-json "$work/times.json" \
      "env PINLO_CAPTURE_SMOKE=1 $PINLO" \
      "scrot -o $work/scrot.png" \
      "maim $work/maim.png" \
      "import -window root $work/import.png" >/dev/null 2>&1
    pinlo_s=$(median_seconds "$work/times.json" 0)
    scrot_s=$(median_seconds "$work/times.json" 1)
    maim_s=$(median_seconds "$work/times.json" 2)
    import_s=$(median_seconds "$work/times.json" 3)

    "$BUILD/pinlo_capture_bench" write "$work/pinlo.png" "$work/libpng.png" 2>/dev/null
    ours=$(stat -c %s "$work/pinlo.png")
    libpng=$(stat -c %s "$work/libpng.png")
    ae=$(compare -metric AE "$work/pinlo.png" "$work/scrot.png" null: 2>&1 || true)
    inapp_ms=$("$BUILD/pinlo_capture_bench" time "$RUNS" 2>/dev/null | sed -n 's/.*total_ms=\([0-9.]*\).*/\1/p')

    printf '%-9s %-5s | %8s %8s %8s %8s | %6s %6s %6s | %10s %10s %5s | %3s | %8s %6s\n' \
      "$size" "$kind" "$pinlo_s" "$scrot_s" "$maim_s" "$import_s" \
      "$(ratio "$pinlo_s" "$scrot_s")" "$(ratio "$maim_s" "$scrot_s")" "$(ratio "$import_s" "$scrot_s")" \
      "$ours" "$libpng" "$(ratio "$ours" "$libpng")" "$ae" \
      "$inapp_ms" "$(ratio "$inapp_ms" "$(awk -v s="$scrot_s" 'BEGIN { print s * 1000 }')")"
  done
  kill "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
