// The base kernel-tunable files of the flavours and their merge with custom tunables.

#include "internal/docker/sysctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace internal::docker {
namespace {

using pkg::types::List;
using pkg::types::Sysctl;

// Spelled out again rather than taken from the code under test, so that a change to the shared
// list shows up as a failure.
const std::string kCommon =
    "net.bridge.bridge-nf-call-iptables=1\nnet.bridge.bridge-nf-call-ip6tables=1\nnet.ipv4.ip_forward=1\n"
    "net.ipv6.conf.all.forwarding=1\nnet.ipv6.conf.all.disable_ipv6=0\nnet.ipv4.tcp_congestion_control=bbr\n"
    "net.ipv4.icmp_echo_ignore_broadcasts=1\nnet.ipv4.conf.all.arp_notify=1\nvm.overcommit_memory=1\n"
    "kernel.panic=10\nkernel.panic_on_oops=1\nfs.inotify.max_user_instances=8192\n"
    "fs.inotify.max_user_watches=524288\n";

TEST(MergeSysctlsTest, WithoutCustomTunablesEachBaseIsKeptByteForByte) {
  const std::pair<const std::string*, std::string> cases[] = {
      {&kLumoraBaseSysctls, kCommon + "net.ipv4.tcp_limit_output_bytes=524290"},
      {&kRhelBaseSysctls, kCommon + "net.ipv4.tcp_limit_output_bytes=524288\n"},
      {&kUbuntuBaseSysctls, kCommon + "net.ipv4.conf.all.rp_filter = 1\n\t\tnet.ipv4.tcp_limit_output_bytes=524290"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(*base, want);
    // Both ways of passing no custom tunables must return the base itself, without the header line
    // or any trimming.
    EXPECT_EQ(MergeSysctls(*base, {}), want);
    EXPECT_EQ(MergeSysctls(*base, List<Sysctl>::Empty()), want);
  }
}

TEST(MergeSysctlsTest, CustomValuesReplaceBaseValuesAndLinesAreSortedByKey) {
  // Ubuntu's base exercises the trimming: its tail has blanks around one '=' and tabs before the
  // next key, and neither may reach the merged text.
  std::string got = MergeSysctls(kUbuntuBaseSysctls, {{"vm.overcommit_memory", "0"}});
  // The order is that of the bytes: "ip6tables" comes before "iptables" because '6' sorts before
  // 't', and "kernel.panic" before "kernel.panic_on_oops" because a prefix sorts first.
  std::string want =
      "# Sysctl configuration (merged with custom parameters)\n"
      "fs.inotify.max_user_instances=8192\n"
      "fs.inotify.max_user_watches=524288\n"
      "kernel.panic=10\n"
      "kernel.panic_on_oops=1\n"
      "net.bridge.bridge-nf-call-ip6tables=1\n"
      "net.bridge.bridge-nf-call-iptables=1\n"
      "net.ipv4.conf.all.arp_notify=1\n"
      "net.ipv4.conf.all.rp_filter=1\n"
      "net.ipv4.icmp_echo_ignore_broadcasts=1\n"
      "net.ipv4.ip_forward=1\n"
      "net.ipv4.tcp_congestion_control=bbr\n"
      "net.ipv4.tcp_limit_output_bytes=524290\n"
      "net.ipv6.conf.all.disable_ipv6=0\n"
      "net.ipv6.conf.all.forwarding=1\n"
      "vm.overcommit_memory=0\n";
  EXPECT_EQ(got, want);
  std::string rhel = MergeSysctls(kRhelBaseSysctls, {{"vm.overcommit_memory", "0"}});
  // The match runs across the line break into the next key, which shows that RHEL's final line
  // break leaves no blank line behind.
  EXPECT_THAT(rhel, ::testing::HasSubstr("\nnet.ipv4.tcp_limit_output_bytes=524288\nnet.ipv6."));
  EXPECT_THAT(rhel, ::testing::HasSubstr("\nvm.overcommit_memory=0\n"));
  EXPECT_THAT(rhel, ::testing::Not(::testing::HasSubstr("rp_filter")));
}

TEST(MergeSysctlsTest, CommentsBlankLinesAndLinesWithoutEqualsAreDroppedCustomKeysKeptAsGiven) {
  // "a.b" is trimmed and then replaced by the custom 3; "c=x=y" is split at its first '=' and
  // loses the carriage return; "#d=4" is dropped as a comment although it has an '='.
  std::string base = "# comment\n\n  a.b = 1  \nno-equals-here\n c=x=y\r\n#d=4\n";
  // The key " e.f " keeps its blanks, so it sorts before "a.b", a blank being lower than any
  // letter.
  std::string got = MergeSysctls(base, {{" e.f ", " 2 "}, {"a.b", "3"}});
  EXPECT_EQ(got,
            "# Sysctl configuration (merged with custom parameters)\n"
            " e.f = 2 \n"
            "a.b=3\n"
            "c=x=y\n");
}

TEST(MergeSysctlsTest, TheSameInputGivesTheSameTextWhateverTheCustomOrder) {
  // The keys are distinct, which the test relies on: with a repeated key the last entry would win
  // and the order would matter.
  List<Sysctl> one = {{"z.last", "1"}, {"a.first", "2"}, {"m.mid", "3"}};
  List<Sysctl> other = {{"m.mid", "3"}, {"a.first", "2"}, {"z.last", "1"}};
  EXPECT_EQ(MergeSysctls(kLumoraBaseSysctls, one), MergeSysctls(kLumoraBaseSysctls, other));
}

}  // namespace
}  // namespace internal::docker
