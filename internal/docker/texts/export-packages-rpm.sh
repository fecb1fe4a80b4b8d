#!/bin/bash
# Writes the installed RPM packages to /tmp/installed-packages.json: a JSON array of
# {"package": "<name>", "version": "<version>-<release>"}, sorted by package.
set -eo pipefail
rpm -qa --queryformat '%{NAME}\t%{VERSION}-%{RELEASE}\n' | LC_ALL=C sort |
  jq -R -s -c 'split("\n") | map(select(length > 0) | split("\t") | {package: .[0], version: .[1]})' \
    >/tmp/installed-packages-raw.json
jq '.' /tmp/installed-packages-raw.json >/tmp/installed-packages.json
rm -f /tmp/installed-packages-raw.json
