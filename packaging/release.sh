#!/usr/bin/env bash
# Builds, signs and announces an ORMI AppImage release.
#
#   packaging/release.sh [options] VERSION SECRET_KEY
#
# Produces in the output folder:
#   ORMI-VERSION-x86_64.AppImage
#   ORMI-VERSION-x86_64.AppImage.minisig    the minisign signature file
#   ORMI-VERSION-x86_64.AppImage.sig        Base64 of the .minisig file, as the manifest carries it
#   latest.json                             the release manifest, with the linux-x86_64-appimage entry
#   ORMI-VERSION-x86_64.AppImage.from-OLD.delta          with --patch-from: a patch that rebuilds the
#   ORMI-VERSION-x86_64.AppImage.from-OLD.delta.minisig  AppImage from the release OLD, its signature
#   ORMI-VERSION-x86_64.AppImage.from-OLD.delta.sig      and the Base64 of that, listed under `patches`
#
# SECRET_KEY is a minisign secret key file. It must not be a file the repository
# could take in: one inside the work tree that git does not ignore is refused.
# minisign asks for the key's password when it has one.
#
# Options:
#   --out DIR         output folder (default: build/release/VERSION)
#   --build-dir DIR   CMake build folder (default: build/release-VERSION). It must be new or
#                     empty, or one this script made before, which is emptied first: a release
#                     is always built from scratch.
#   --reuse-build-dir with --unreleased only: build incrementally in a folder this script
#                     made before (test builds); the check below still holds
#   --base-url URL    where the files will be downloaded from; the manifest's url is
#                     URL/ORMI-VERSION-x86_64.AppImage (default: <service origin>/releases/VERSION)
#   --notes TEXT      release notes for the manifest
#   --unreleased      build without ORMI_RELEASE=ON (test builds against the local service)
#   --patch-from FILE an earlier release's AppImage (repeatable): a patch from it to the new
#                     AppImage is made with the build's ormi-delta tool (an "ORMI delta": the
#                     squashfs blocks that changed are carried uncompressed, diffed against the
#                     blocks of the earlier AppImage that left, and compressed again by the
#                     shell with the same zstd level), signed with the trusted comment
#                     "ORMI patch OLD VERSION linux-x86_64-appimage TIME" and listed in the
#                     manifest under `patches` by OLD, the version the earlier AppImage's shell
#                     reports, with what applying it needs (`format`, the patch format; `zstd`,
#                     the libzstd version the build's ormi-delta compressed with; `level`, the
#                     zstd level the shell compresses the changed blocks again at, 0 for none):
#                     a shell with another libzstd does not fetch it. A patch that is not smaller
#                     than the new AppImage is left out, and every patch is applied once here and
#                     compared with the new AppImage before it is listed.
#   -DNAME=VALUE      further CMake settings of the build, e.g. -DORMI_UPDATER_PUBKEY=...
#
# Before anything is written to the output folder the AppImage is opened and its
# shell asked for its version and updater key (ormi-desktop --release-info): the
# version must be VERSION, and the signature must verify with that key, so a
# release can only be announced if the shell it contains is the one announced and
# accepts releases signed with the same key.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="" build="" base_url="" notes="" release=ON reuse=no
cmake_args=() patch_from=()
die() { echo "release: $*" >&2; exit 1; }

positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --patch-from) patch_from+=("$(readlink -m "$2")"); shift 2 ;;
    --unreleased) release=OFF; shift ;;
    --reuse-build-dir) reuse=yes; shift ;;
    -D*) cmake_args+=("$1"); shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -eq 2 ] || die "usage: $0 [options] VERSION SECRET_KEY (see --help)"
version=${positional[0]}
key=${positional[1]}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] || die "$version is not a semantic version"
[ -f "$key" ] || die "no secret key at $key"
[ "$reuse" = no ] || [ "$release" = OFF ] || die "--reuse-build-dir is for --unreleased test builds only"
for tool in cmake minisign base64 /usr/bin/python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
for old in "${patch_from[@]}"; do
  [ -f "$old" ] || die "no earlier AppImage at $old"
done

# The secret key stays out of the repository.
key=$(readlink -f "$key")
case "$key" in
  "$repo"/*)
    if ! git -C "$repo" check-ignore -q "$key" 2>/dev/null; then
      die "the secret key $key lies in the repository's work tree; keep it outside"
    fi ;;
esac

out=$(readlink -m "${out:-$repo/build/release/$version}")
build=$(readlink -m "${build:-$repo/build/release-$version}")
name=ORMI-$version-x86_64.AppImage

# A fresh build folder: new, empty, or made by this script before (then emptied).
# Only --reuse-build-dir keeps an earlier build of this script, configured again
# when the settings differ.
mark=$build/.ormi-release-build
settings=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DORMI_VERSION="$version" -DORMI_PACKAGE_KIND=appimage
          -DORMI_RELEASE="$release" -DORMI_BUILD_TESTS=OFF "${cmake_args[@]}")
if [ -d "$build" ] && [ -n "$(ls -A "$build")" ]; then
  # (.release-settings: the mark of earlier versions of this script)
  [ -f "$mark" ] || [ -f "$build/.release-settings" ] ||
    die "the build folder $build is in use and was not made by this script; give a new or empty one"
  if [ "$reuse" = no ]; then
    find "$build" -mindepth 1 -delete
  fi
fi
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$mark" 2>/dev/null)" != "${settings[*]}" ]; then
  cmake -S "$repo" -B "$build" "${settings[@]}" >/dev/null
fi
printf '%s' "${settings[*]}" > "$mark"
targets=(appimage)
[ ${#patch_from[@]} -eq 0 ] || targets+=(ormi-delta)
cmake --build "$build" --target "${targets[@]}" "${ORMI_RELEASE_JOBS:+-j$ORMI_RELEASE_JOBS}"
image=$build/packaging/$name
[ -f "$image" ] || die "the build made no $image"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -n "$base_url" ] || base_url=$(cache_value ORMI_SERVICE_ORIGIN)/releases/$version

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$image" "$work/$name"
minisign -S -s "$key" -m "$work/$name" -x "$work/$name.minisig" \
  -t "ORMI $version linux-x86_64-appimage $(date -u +%Y-%m-%dT%H:%M:%SZ)" >/dev/null
# What the AppImage itself says: its shell's version and updater key.
(cd "$work" && "$work/$name" --appimage-extract >/dev/null) || die "cannot extract $image"
info=$("$work/squashfs-root/usr/bin/ormi-desktop" --release-info) || die "the AppImage's shell cannot tell its release info"
field() { sed -n "s/^$1 //p" <<<"$info"; }
[ "$(field version)" = "$version" ] || die "the AppImage's shell is version $(field version), not $version"
[ "$(field package-kind)" = appimage ] || die "the AppImage's shell is marked $(field package-kind), not appimage"
field updater-pubkey | base64 -d > "$work/image.pub" || die "the AppImage's updater key is not Base64"
minisign -V -q -p "$work/image.pub" -m "$work/$name" -x "$work/$name.minisig" ||
  die "the signature does not verify with the updater key inside the AppImage (ORMI_UPDATER_PUBKEY of its build)"
rm -rf "$work/squashfs-root"
base64 -w0 "$work/$name.minisig" > "$work/$name.sig"

# Patches from earlier releases, made by the build's own ormi-delta and applied once with it
# as the shell applies them. It finds the zstd level build-appimage.sh packed the squashfs
# blocks with (the shell compresses the changed blocks again at it).
patches=()
size_of() { stat -c %s "$1"; }
delta_tool=$build/bin/ormi-delta
[ ${#patch_from[@]} -eq 0 ] || [ -x "$delta_tool" ] || die "the build made no $delta_tool"
for old in "${patch_from[@]}"; do
  rm -rf "$work/old" && mkdir "$work/old"
  (cd "$work/old" && "$old" --appimage-extract >/dev/null) || die "cannot extract the earlier AppImage $old"
  old_version=$(sed -n 's/^version //p' <<<"$("$work/old/squashfs-root/usr/bin/ormi-desktop" --release-info)") ||
    die "the shell in $old cannot tell its release info"
  rm -rf "$work/old"
  [[ $old_version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || die "the shell in $old reports no version"
  [ "$old_version" != "$version" ] || die "$old is version $version itself"
  patch=$name.from-$old_version.delta
  "$delta_tool" make "$old" "$work/$name" "$work/$patch" || die "cannot make the patch from $old"
  chmod 0644 "$work/$patch"
  "$delta_tool" apply "$old" "$work/$patch" "$work/check" &&
    cmp -s "$work/check" "$work/$name" || die "the patch from $old does not rebuild the new AppImage"
  rm -f "$work/check"
  if [ "$(size_of "$work/$patch")" -ge "$(size_of "$work/$name")" ]; then
    echo "release: the patch from $old_version is not smaller than the AppImage; not listed" >&2
    rm -f "$work/$patch"
    continue
  fi
  minisign -S -s "$key" -m "$work/$patch" -x "$work/$patch.minisig" \
    -t "ORMI patch $old_version $version linux-x86_64-appimage $(date -u +%Y-%m-%dT%H:%M:%SZ)" >/dev/null
  minisign -V -q -p "$work/image.pub" -m "$work/$patch" -x "$work/$patch.minisig" ||
    die "the patch's signature does not verify with the updater key inside the AppImage"
  base64 -w0 "$work/$patch.minisig" > "$work/$patch.sig"
  needs=$("$delta_tool" info "$work/$patch") || die "the patch from $old cannot be read back"
  need() { sed -n "s/^$1 //p" <<<"$needs"; }
  patches+=("$old_version" "$patch" "$(need format)" "$(need zstd)" "$(need level)")
done

/usr/bin/python3 - "$work" "$name" "$version" "$base_url" "$notes" "${patches[@]}" <<'EOF'
import datetime, json, os, sys
work, name, version, base_url, notes = sys.argv[1:6]
def signature_of(file):
    with open(os.path.join(work, file + ".sig")) as fh:
        return fh.read().strip()
entry = {"url": base_url + "/" + name, "signature": signature_of(name)}
listed = sys.argv[6:]  # per patch: from version, file, format, zstd version, level
if listed:
    entry["patches"] = {
        listed[i]: {"url": base_url + "/" + listed[i + 1], "signature": signature_of(listed[i + 1]),
                    "format": int(listed[i + 2]), "zstd": listed[i + 3], "level": int(listed[i + 4])}
        for i in range(0, len(listed), 5)}
manifest = {
    "version": version,
    "notes": notes or None,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64-appimage": entry},
}
with open(os.path.join(work, "latest.json"), "w") as fh:
    json.dump(manifest, fh, indent=2)
    fh.write("\n")
EOF

mkdir -p "$out"
# Patches of an earlier run into this folder are no longer listed.
rm -f "$out/$name".from-*.delta "$out/$name".from-*.delta.minisig "$out/$name".from-*.delta.sig
rm -f "$out/$name".from-*.zst "$out/$name".from-*.zst.minisig "$out/$name".from-*.zst.sig  # (earlier format)
files=("$name" "$name.minisig" "$name.sig")
for ((i = 1; i < ${#patches[@]}; i += 5)); do
  files+=("${patches[i]}" "${patches[i]}.minisig" "${patches[i]}.sig")
done
for f in "${files[@]}" latest.json; do
  mv -f "$work/$f" "$out/$f"
done
echo "release: $out/$name"
echo "release: $out/latest.json"
