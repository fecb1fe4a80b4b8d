/*
 * Builds the base kernel-tunable texts from one shared list plus a tail per flavour, and merges a
 * base with custom tunables by parsing it into a sorted map whose values the custom entries then
 * overwrite.
 */
#include "internal/docker/sysctl.h"

#include <map>

#include "platform/gocompat/strings.h"

namespace internal::docker {

namespace {

// Each entry, the last included, ends with a line break, so a flavour's tail can be appended
// directly.
std::string CommonSysctls() {
  return "net.bridge.bridge-nf-call-iptables=1\n"
         "net.bridge.bridge-nf-call-ip6tables=1\n"
         "net.ipv4.ip_forward=1\n"
         "net.ipv6.conf.all.forwarding=1\n"
         "net.ipv6.conf.all.disable_ipv6=0\n"
         "net.ipv4.tcp_congestion_control=bbr\n"
         "net.ipv4.icmp_echo_ignore_broadcasts=1\n"
         "net.ipv4.conf.all.arp_notify=1\n"
         "vm.overcommit_memory=1\n"
         "kernel.panic=10\n"
         "kernel.panic_on_oops=1\n"
         "fs.inotify.max_user_instances=8192\n"
         "fs.inotify.max_user_watches=524288\n";
}

}  // namespace

const std::string kLumoraBaseSysctls = CommonSysctls() + "net.ipv4.tcp_limit_output_bytes=524290";
const std::string kRhelBaseSysctls = CommonSysctls() + "net.ipv4.tcp_limit_output_bytes=524288\n";
const std::string kUbuntuBaseSysctls =
    CommonSysctls() + "net.ipv4.conf.all.rp_filter = 1\n\t\tnet.ipv4.tcp_limit_output_bytes=524290";

std::string MergeSysctls(std::string_view base, const pkg::types::List<pkg::types::Sysctl>& custom) {
  if (custom.empty()) return std::string(base);
  using platform::gocompat::TrimSpace;
  // Sorted by key, so that one input always gives the same file (and the same graph digest).
  std::map<std::string, std::string, std::less<>> values;
  size_t start = 0;
  // The bound is inclusive because start equals base.size() after a final line break: for "a=1\n"
  // the second pass sees an empty line, skips it, and start becomes 5, which ends the loop.
  while (start <= base.size()) {
    size_t end = base.find('\n', start);
    if (end == std::string_view::npos) end = base.size();
    auto line = TrimSpace(base.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "c=x=y" gives key "c" and value "x=y".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  // Runs after the base is parsed so that custom values win; of two custom entries with one key,
  // the later stays.
  for (const auto& s : custom) values[s.Key] = s.Value;

  std::string out = "# Sysctl configuration (merged with custom parameters)";
  for (const auto& [k, v] : values) {
    out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  out += '\n';
  return out;
}

}  // namespace internal::docker
