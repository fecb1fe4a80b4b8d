#!/bin/bash
# Writes /tmp/installed-packages.json: one {"package": name.architecture, "version": version}
# object per installed package, with the architectures written x86_64, aarch64 and noarch.
# A failing listing fails the script rather than leaving an empty list.
set -eo pipefail

raw=/tmp/installed-packages-raw.json
dpkg-query -W -f='${db:Status-Status}\t${Package}.${Architecture}\t${Version}\n' |
  awk -F'\t' '$1 == "installed" { print $2 "\t" $3 }' |
  sed -e 's/\.amd64\t/.x86_64\t/' -e 's/\.arm64\t/.aarch64\t/' -e 's/\.all\t/.noarch\t/' |
  jq -R -s -c '[split("\n")[] | select(length > 0) | split("\t") | {package: .[0], version: .[1]}]' > "$raw"
jq '.' "$raw" > /tmp/installed-packages.json
rm -f "$raw"
