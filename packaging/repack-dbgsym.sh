#!/usr/bin/env bash
# Mends the -dbgsym packages CPack makes beside the .deb files, in place:
#   repack-dbgsym.sh PACKAGE.ddeb...
# CPack writes their md5sums with the staging directory's absolute path (so
# dpkg --verify never checks the debug files, and the package differs between
# two build directories), leaves the debug files executable and gives the
# packages no copyright or changelog. The repacked package carries the
# documentation of the package it belongs to as Debian's own debug packages
# do (usr/share/doc/NAME-dbgsym a link to NAME, the package it depends on),
# debug files 0644, md5sums of the paths as installed, and every time stamp
# at SOURCE_DATE_EPOCH. BREVON_SOURCE_PACKAGE is the Source field given to a
# package that has none.
set -euo pipefail
: "${SOURCE_DATE_EPOCH:?set SOURCE_DATE_EPOCH (the time stamp of every file)}"
export SOURCE_DATE_EPOCH

for ddeb in "$@"; do
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  package=$(dpkg-deb -f "$ddeb" Package)
  owner=${package%-dbgsym}
  root=$work/root
  dpkg-deb -R "$ddeb" "$root"
  find "$root/usr/lib/debug" -type f -exec chmod 0644 {} +
  # The source package every package names, so lintian checks the link against its owner.
  grep -q '^Source:' "$root/DEBIAN/control" || sed -i "/^Package:/a Source: ${BREVON_SOURCE_PACKAGE:?}" "$root/DEBIAN/control"
  mkdir -p "$root/usr/share/doc"
  ln -s "$owner" "$root/usr/share/doc/$package"
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"
  find "$root" -type d -exec chmod 0755 {} +
  size=$(du -k -s --apparent-size "$root/usr" | cut -f1)
  sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$root/DEBIAN/control"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz -b "$root" "$ddeb.new" >/dev/null
  mv "$ddeb.new" "$ddeb"
  rm -rf "$work"
  trap - EXIT
done
