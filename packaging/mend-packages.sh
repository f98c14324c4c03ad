#!/usr/bin/env bash
# Mends the packages CPack makes, in place:
#   mend-packages.sh PACKAGE.deb|PACKAGE.ddeb...
# CPack gives the members of a package's ar archive the mode its temporary
# files had under the umask of the build: every member becomes 0644 (the
# only field that changes). For the -dbgsym packages, CPack writes their md5sums with the staging directory's absolute path (so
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

# The mode field (bytes 40-47) of every ar member's header set to 0644.
ar_members_0644() {
  local file=$1 at=8 end size
  end=$(stat -c %s "$file")
  while ((at < end)); do
    size=$(dd if="$file" bs=1 skip=$((at + 48)) count=10 status=none | tr -d ' ')
    printf '100644  ' | dd of="$file" bs=1 seek=$((at + 40)) conv=notrunc status=none
    at=$((at + 60 + size + size % 2))
  done
}

for ddeb in "$@"; do
  if [[ $ddeb != *.ddeb ]]; then
    ar_members_0644 "$ddeb"
    continue
  fi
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
  ar_members_0644 "$ddeb"
  rm -rf "$work"
  trap - EXIT
done
