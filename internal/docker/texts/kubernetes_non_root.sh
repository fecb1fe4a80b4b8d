# shellcheck shell=sh
# Gives a non-root user of a control-plane node their own copy of the cluster's admin
# configuration at their first interactive bash login. Sourced by login shells of any kind, so
# it stays POSIX: only bash goes on.
if [ -n "${BASH_VERSION:-}" ]; then
  case $- in
    *i*)
      if [ "$(id -u)" -ne 0 ] && [ -f /etc/kubernetes/admin.conf ] && [ ! -e "$HOME/.kube/config" ]; then
        mkdir -p "$HOME/.kube"
        sudo cp /etc/kubernetes/admin.conf "$HOME/.kube/config"
        sudo chown "$(id -u):$(id -g)" "$HOME/.kube/config"
      fi
      ;;
  esac
fi
