#!/bin/bash
# Writes /tmp/kernel_config: the configuration of the installed kernel or, when the image holds
# none, the list of its kernel packages.
set -e
set -o pipefail

out=/tmp/kernel_config

config=""
for f in /lib/modules/*/build/.config /boot/config-*; do
  if [ -f "$f" ]; then
    config="$f"
    break
  fi
done

if [ -n "$config" ]; then
  {
    echo "# Kernel configuration from: $config"
    cat "$config"
  } > "$out"
  exit 0
fi

list_kernel_packages() {
  if command -v dpkg > /dev/null 2>&1; then
    dpkg -l | awk '/^ii/ && /linux-/'
  elif command -v rpm > /dev/null 2>&1; then
    rpm -qa | awk '/^kernel/'
  elif command -v zopk > /dev/null 2>&1; then
    zopk list installed | awk '/^linux/'
  else
    return 1
  fi
}

{
  echo "# Kernel configuration not available in container build"
  echo "# Installed kernel packages:"
  if ! list_kernel_packages; then
    echo "# Could not list kernel packages"
  fi
} > "$out"
