#!/bin/sh
# Builds the Debian package of a native build's programs, from an install of
# that build under /usr staged in OUT_DIR (stripped, as Debian's are), with
# the control file, Depends, changelog, copyright and checksums that Debian
# packages have. Prints the package's path last.
#   packaging/deb/build-deb.sh BUILD_DIR OUT_DIR
# The build's install manifest (what make uninstall removes) is kept as it
# was.
set -eu
[ $# -eq 2 ] || { echo "usage: build-deb.sh BUILD_DIR OUT_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
umask 022

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
logged=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
if [ "$version" != "$logged" ]; then
    echo "build-deb: the project is at $version, packaging/deb/changelog at $logged:" \
         "give the package a changelog entry for $version" >&2
    exit 1
fi

# The staged install, without touching the build's manifest.
stage=$out/stage
rm -rf "$stage" "$out/debian"
mkdir -p "$stage/DEBIAN"
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && cp -p "$manifest" "$out/install_manifest.kept"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >"$out/install.log"
if [ -e "$out/install_manifest.kept" ]; then
    mv "$out/install_manifest.kept" "$manifest"
else
    rm -f "$manifest"
fi

# Debian's layout: manual pages and the changelog compressed, the copyright
# beside it.
find "$stage/usr/share/man" -type f -exec gzip -9n {} +
doc=$stage/usr/share/doc/ratebench
mkdir -p "$doc"
cp "$here/copyright" "$doc/copyright"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"

# The control file: Depends from the shared libraries the programs link
# against, Installed-Size from the staged tree.
mkdir -p "$out/debian"
cp "$here/control" "$here/changelog" "$out/debian/"
programs=$(find "$stage/usr/bin" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)
(cd "$out" &&
 # shellcheck disable=SC2086
 dpkg-shlibdeps -Tdebian/substvars $programs &&
 dpkg-gencontrol -pratebench -Tdebian/substvars -fdebian/files -P"$stage")
(cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"

arch=$(dpkg --print-architecture)
deb=$out/ratebench_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
