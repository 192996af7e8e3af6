#!/usr/bin/env bash
# Turns an installed ORMI tree into an AppImage, with Debian tools only.
#
#   build-appimage.sh --appdir DIR --runtime FILE --output FILE [--compression zstd|gzip|xz|lz4]
#
# DIR holds the installation under DIR/usr (cmake --install --prefix DIR/usr).
# The script completes the AppDir (AppRun, the desktop entry and the icon at its
# top, .DirIcon), bundles the shared libraries that a Debian 12 system with GTK 3
# and WebKitGTK 4.1 does not already guarantee, packs the AppDir with mksquashfs
# and appends the image to the runtime, whose ELF header gets the type-2 AppImage
# mark "AI\x02" at offset 8.
#
# Which libraries are the host's: the packages libgtk-3-0 and libwebkit2gtk-4.1-0,
# every package Essential or of Priority required, and everything these depend on
# without an alternative. Every other library the executable, the shell library,
# its HTTP module (loaded on the first request) or its web-process extension
# loads is copied to usr/lib/ormi-desktop/lib, and RUNPATH entries
# ($ORIGIN-relative, set with patchelf) make the bundled copies the ones used.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
app_id=dev.solvar.ormi
host_roots="libgtk-3-0 libwebkit2gtk-4.1-0"
appdir="" runtime="" output="" compression=zstd

die() { echo "build-appimage: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --appdir) appdir=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --compression) compression=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ -n "$appdir" ] && [ -n "$runtime" ] && [ -n "$output" ] || die "usage: $0 --appdir DIR --runtime FILE --output FILE [--compression C]"
exe=$appdir/usr/bin/ormi-desktop
shell_lib=$appdir/usr/lib/ormi-desktop/libormi-shell.so
http_module=$appdir/usr/lib/ormi-desktop/libormi-http.so
webext_dir=$appdir/usr/lib/ormi-desktop/web-extensions
bundle_dir=$appdir/usr/lib/ormi-desktop/lib
[ -x "$exe" ] || die "$exe is missing: install the build into $appdir/usr first"
[ -f "$shell_lib" ] || die "$shell_lib is missing: install the build into $appdir/usr first"
[ -f "$http_module" ] || die "$http_module is missing: install the build into $appdir/usr first"
for tool in mksquashfs patchelf dpkg-query ldd; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian packages: squashfs-tools, patchelf, dpkg, libc-bin)"
done

# ---- Top of the AppDir -------------------------------------------------------
install -m 0755 "$here/AppRun" "$appdir/AppRun"
desktop=$appdir/usr/share/applications/$app_id.desktop
icon=$appdir/usr/share/icons/hicolor/256x256/apps/$app_id.png
[ -f "$desktop" ] || die "$desktop is missing"
[ -f "$icon" ] || die "$icon is missing"
version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$appdir/usr/share/metainfo/$app_id.metainfo.xml" | head -n1)
# The copy at the top is the one integration tools read; it names the version.
sed "/^\[Desktop Entry\]/a X-AppImage-Version=$version" "$desktop" > "$appdir/$app_id.desktop"
cp "$icon" "$appdir/$app_id.png"
ln -sfn "$app_id.png" "$appdir/.DirIcon"

# ---- Libraries ---------------------------------------------------------------
host_packages() {
  dpkg-query -W -f='${Package}\t${Essential}\t${Priority}\t${Pre-Depends}, ${Depends}\n' | awk -F'\t' -v roots="$host_roots" '
    { deps[$1] = $4; if ($2 == "yes" || $3 == "required") queue[++n] = $1 }
    END {
      split(roots, r, " "); for (i in r) queue[++n] = r[i]
      for (i = 1; i <= n; i++) {
        p = queue[i]
        if ((p in host) || !(p in deps)) continue
        host[p] = 1
        m = split(deps[p], d, ",")
        for (j = 1; j <= m; j++) {
          x = d[j]
          if (x ~ /\|/) continue            # an alternative: no single package is guaranteed
          sub(/\(.*\)/, "", x); sub(/:any/, "", x); gsub(/[ \t]/, "", x)
          if (x != "" && !(x in host)) queue[++n] = x
        }
      }
      for (p in host) print p
    }'
}

declare -A host=()
while read -r p; do host[$p]=1; done < <(host_packages)
for root in $host_roots; do
  [ -n "${host[$root]:-}" ] || die "$root is not installed here; cannot tell the host's libraries"
done

# Every library the executable, the shell library, its HTTP module and the extension load (the
# module, loaded on the first request, bundled with what it needs like the rest), and the package that ships
# each. With merged /usr a file may be known to dpkg under /lib or /usr/lib, by
# the name the loader used or the file that name resolves to: ask for all forms
# in one query.
# (A tree that went through this script before is reset to the host's view first.)
rm -rf "$bundle_dir"
for elf in "$exe" "$shell_lib" "$http_module" "$webext_dir"/*.so; do patchelf --remove-rpath "$elf"; done
mapfile -t libs < <(ldd "$exe" "$shell_lib" "$http_module" "$webext_dir"/*.so | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u)
declare -A forms=() owner=()
for lib in "${libs[@]}"; do
  real=$(readlink -f "$lib")
  for p in "$lib" "$real"; do
    forms[$p]=1 forms[${p#/usr}]=1 forms[/usr${p#/usr}]=1
  done
done
while IFS= read -r line; do
  pkgs=${line%%: /*}
  owner[${line#*: }]=$(echo "${pkgs%%,*}" | sed 's/:.*//')
done < <(dpkg-query -S "${!forms[@]}" 2>/dev/null || true)
package_of() {
  local real p
  real=$(readlink -f "$1")
  for p in "$1" "$real" "${1#/usr}" "${real#/usr}" "/usr${1#/usr}" "/usr${real#/usr}"; do
    if [ -n "${owner[$p]:-}" ]; then echo "${owner[$p]}"; return; fi
  done
}

mkdir -p "$bundle_dir"
bundled=()
for lib in "${libs[@]}"; do
  pkg=$(package_of "$lib")
  if [ -n "$pkg" ] && [ -n "${host[$pkg]:-}" ]; then continue; fi
  cp -L "$lib" "$bundle_dir/"
  chmod 0644 "$bundle_dir/${lib##*/}"
  patchelf --set-rpath '$ORIGIN' "$bundle_dir/${lib##*/}"
  bundled+=("${lib##*/} (${pkg:-no package})")
done

if [ ${#bundled[@]} -gt 0 ]; then
  patchelf --set-rpath '$ORIGIN/../lib/ormi-desktop/lib' "$exe"
  patchelf --set-rpath '$ORIGIN/lib' "$shell_lib"
  patchelf --set-rpath '$ORIGIN/lib' "$http_module"
  for ext in "$webext_dir"/*.so; do patchelf --set-rpath '$ORIGIN/../lib' "$ext"; done
  printf 'build-appimage: bundled %s\n' "${bundled[@]}"
else
  rmdir "$bundle_dir"
fi
# Nothing may be left unresolved inside the AppDir.
if missing=$(ldd "$exe" "$shell_lib" "$http_module" "$webext_dir"/*.so | grep 'not found'); then die "unresolved libraries: $missing"; fi

# ---- Image and runtime -------------------------------------------------------
work=$(mktemp -d "${output%/*}/.appimage.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The image is reproducible, so that consecutive releases differ only where their files do
# and a patch between them stays small: mksquashfs stores directories sorted and (its
# default, -reproducible) packs files in that order however many threads compress them;
# every time stamp is one fixed time (SOURCE_DATE_EPOCH, else 0), owners are root, no extended attributes of the build
# host go in, and the block size and compression are always the same.
epoch=${SOURCE_DATE_EPOCH:-0}
[[ $epoch =~ ^[0-9]+$ ]] || epoch=0
# (mksquashfs refuses SOURCE_DATE_EPOCH beside the explicit times.)
# zstd's level is pinned rather than left to the squashfs-tools version: a release patch
# carries the changed blocks uncompressed and the shell compresses them again at this level,
# so it must be fast. Level 3 (zstd's own default) packs 128 KiB blocks of the shell library
# about 15% larger than mksquashfs's default 15 and compresses them twenty times as fast (140
# against 6.5 MB/s a core, with a third of the memory).
level=()
[ "$compression" != zstd ] || level=(-Xcompression-level 3)
env -u SOURCE_DATE_EPOCH mksquashfs "$appdir" "$work/image.squashfs" -comp "$compression" "${level[@]}" -b 131072 -noappend -all-root -no-xattrs \
  -reproducible -all-time "$epoch" -mkfs-time "$epoch" -quiet -no-progress >/dev/null
cp "$runtime" "$work/out"
printf 'AI\002' | dd of="$work/out" bs=1 seek=8 conv=notrunc status=none
cat "$work/image.squashfs" >> "$work/out"
chmod 0755 "$work/out"
offset=$("$work/out" --appimage-offset)
[ "$offset" = "$(stat -c %s "$runtime")" ] || die "the runtime finds its image at $offset, not after its $(stat -c %s "$runtime") bytes"
mv -f "$work/out" "$output"
echo "build-appimage: $output ($(stat -c %s "$output") bytes, $compression)"
