#!/bin/bash
# Writes /tmp/offline-packages.json: one {"package": name.architecture, "version": version}
# object per package of the offline repository in /opt/local-packages.
set -eo pipefail

index=/opt/local-packages/Packages
out=/tmp/offline-packages.json

if [ ! -f "$index" ]; then
  echo "[]" > "$out"
  exit 0
fi

arch_name() {
  case "$1" in
    amd64) echo x86_64 ;;
    arm64) echo aarch64 ;;
    all) echo noarch ;;
    *) echo "$1" ;;
  esac
}

# $1 without the blanks around it.
trim() {
  local s="$1"
  s="${s#"${s%%[![:space:]]*}"}"
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# One object per stanza; a blank line or the end of the index closes a stanza.
emit() {
  if [ -n "$name" ]; then
    jq -n -c --arg p "$name.$(arch_name "$arch")" --arg v "$version" '{package: $p, version: $v}'
  fi
  name=""
  version=""
  arch=""
}

name=""
version=""
arch=""
{
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      "") emit ;;
      Package:*) name="$(trim "${line#Package:}")" ;;
      Version:*) version="$(trim "${line#Version:}")" ;;
      Architecture:*) arch="$(trim "${line#Architecture:}")" ;;
    esac
  done < "$index"
  emit
} | jq -s '.' > "$out"
