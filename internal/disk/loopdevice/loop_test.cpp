/*
 * Checks the search for a free loop device and the bind against FakeHost, which records calls as
 * text and tracks open descriptors. The tests set the fake's answers, run one function and compare
 * the call list, the error text or the descriptors left open. Because whole call lists are
 * compared in the search cases, an added, dropped or reordered system call in loop.cpp fails them
 * even when the same device is found.
 */
#include "internal/disk/loopdevice/loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "internal/disk/loopdevice/fake_host.h"

namespace internal::disk::loopdevice {
namespace {

namespace errors = platform::errors;

// Paths from /dev/loop0 up to, but not including, number n: 3 gives loop0, loop1 and loop2, and 0
// gives an empty list.
std::vector<std::string> BoundUpTo(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("/dev/loop{}", i));
  return out;
}

// Every case here ends with a device found; the search that finds none is tested in AllBound.
TEST(NextFreeLoopDeviceTest, Search) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> setup;
    std::string want_path;  // empty: fails
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {"control device offers a free device",
       [](FakeHost& h) { h.get_free = 3; },
       "/dev/loop3",
       {"open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop3", "LOOP_GET_STATUS64 /dev/loop3"}},
      {"no control device: the first device that opens and is free",
       [](FakeHost& h) {
         // The scan meets three kinds of device in turn. loop0 does not open, so it gets neither a
         // status query nor a close; loop1 is bound, so it is queried and closed; loop2 is free
         // and stays open.
         h.open_errno["/dev/loop-control"] = ENOENT;
         h.open_errno["/dev/loop0"] = EACCES;
         h.bound.insert("/dev/loop1");
       },
       "/dev/loop2",
       {"open /dev/loop-control", "open /dev/loop0", "open /dev/loop1",
        "LOOP_GET_STATUS64 /dev/loop1", "close /dev/loop1", "open /dev/loop2",
        "LOOP_GET_STATUS64 /dev/loop2"}},
      {"control device named a device taken since: it is asked again",
       [](FakeHost& h) {
         // The control device names loop0, then loop1, then loop2. The first two are bound, so two
         // rounds end as in use and the third returns its device without a scan.
         h.get_free_first = {0, 1};
         h.get_free = 2;
         h.bound = {"/dev/loop0", "/dev/loop1"};
       },
       "/dev/loop2",
       {"open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop0", "LOOP_GET_STATUS64 /dev/loop0", "close /dev/loop0",
        "open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop1", "LOOP_GET_STATUS64 /dev/loop1", "close /dev/loop1",
        "open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop2", "LOOP_GET_STATUS64 /dev/loop2"}},
      {"control device keeps offering a bound device: the first free one is searched for",
       [](FakeHost& h) {
         // The same bound device is named in every round, so asking again never helps and the
         // retry limit is reached.
         h.get_free = 0;
         h.bound.insert("/dev/loop0");
       },
       "/dev/loop1",
       [] {
         // Sixteen rounds of six calls use up the attempts in NextFreeLoopDevice, which makes 96
         // calls. The count must change together with kAttempts there.
         std::vector<std::string> calls;
         for (int i = 0; i < 16; ++i)
           calls.insert(calls.end(), {"open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control",
                                      "close /dev/loop-control", "open /dev/loop0",
                                      "LOOP_GET_STATUS64 /dev/loop0", "close /dev/loop0"});
         // The scan starts at loop0 again, although that device was just seen bound, and takes
         // loop1: five more calls, 101 in all.
         calls.insert(calls.end(), {"open /dev/loop0", "LOOP_GET_STATUS64 /dev/loop0", "close /dev/loop0",
                                    "open /dev/loop1", "LOOP_GET_STATUS64 /dev/loop1"});
         return calls;
       }()},
      {"control device answers a negative number",
       [](FakeHost& h) { h.get_free = -1; },
       "/dev/loop0",
       {"open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop0", "LOOP_GET_STATUS64 /dev/loop0"}},
      {"control device fails to answer",
       [](FakeHost& h) { h.get_free_errno = ENOSPC; },
       "/dev/loop0",
       {"open /dev/loop-control", "LOOP_CTL_GET_FREE /dev/loop-control", "close /dev/loop-control",
        "open /dev/loop0", "LOOP_GET_STATUS64 /dev/loop0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps the calls and descriptors of one case out of the next.
    FakeHost host;
    c.setup(host);
    auto dev = NextFreeLoopDevice(host);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ(dev->path, c.want_path);
    EXPECT_EQ(host.calls, c.want_calls);
    EXPECT_EQ(host.open_fds, std::vector<int>{dev->fd});  // only the device handed out stays open
  }
}

TEST(NextFreeLoopDeviceTest, AllBound) {
  FakeHost host;
  // A control device that does not open is not the in-use error, so it is asked once and the scan
  // starts at once.
  host.open_errno["/dev/loop-control"] = ENOENT;
  // The bound devices are loop0 to loop255, exactly the range scanned, so the loop runs to its
  // end. The last call being the close of loop255 shows that the scan neither stops early nor goes
  // further.
  for (const auto& p : BoundUpTo(256)) host.bound.insert(p);
  auto dev = NextFreeLoopDevice(host);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), ErrNoFreeLoopDevice);
  EXPECT_EQ(dev.error().Message(), "loopdevice: no free loop device found in /dev/loop0..255");
  EXPECT_EQ(host.calls.back(), "close /dev/loop255");
  EXPECT_TRUE(host.open_fds.empty());
}

// One case for each failing way out of TryLoopControl, in the order of its steps. The text names
// the step or the device, followed by the cause.
TEST(TryLoopControlTest, ErrorTexts) {
  struct Case {
    std::function<void(FakeHost&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](FakeHost& h) { h.open_errno["/dev/loop-control"] = ENOENT; },
       "open /dev/loop-control: no such file or directory"},
      {[](FakeHost& h) { h.get_free_errno = ENOSPC; },
       "LOOP_CTL_GET_FREE: no space left on device"},
      {[](FakeHost& h) { h.get_free = -2; }, "LOOP_CTL_GET_FREE: no such device"},
      {[](FakeHost& h) {
         h.get_free = 7;
         h.open_errno["/dev/loop7"] = EACCES;
       },
       "open loop device /dev/loop7: permission denied"},
      {[](FakeHost& h) {
         h.get_free = 7;
         h.bound.insert("/dev/loop7");
       },
       "loop device /dev/loop7 is already in use"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    c.setup(host);
    auto dev = TryLoopControl(host);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(), c.error);
    // Whichever step fails, neither the control device nor the loop device may stay open.
    EXPECT_TRUE(host.open_fds.empty()) << c.error;
  }
}

// Binds once with success and once with EBUSY. AttachLoopDevice adds no text of its own to the
// error, and EBUSY must stay recognisable in it, since AttachToFreeLoopDevice decides by it
// whether to try again.
TEST(AttachLoopDeviceTest, BindsTheFile) {
  FakeHost host;
  int loop = *host.Open("/dev/loop4");
  int file = *host.Open("cache/raw-disk.img");
  EXPECT_TRUE(AttachLoopDevice(host, loop, file));
  EXPECT_EQ(host.calls.back(), "LOOP_SET_FD /dev/loop4 cache/raw-disk.img");
  host.set_fd_errno = EBUSY;
  auto s = AttachLoopDevice(host, loop, file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "device or resource busy");
  EXPECT_TRUE(ErrnoIs(s.error(), EBUSY));
  EXPECT_EQ(PartitionPath("/dev/loop3", 1), "/dev/loop3p1");
}

// Between "this device is free" and the bind, another process may take the device.
TEST(AttachToFreeLoopDeviceTest, ABusyDeviceIsPassedOver) {
  // busy_times is the number of binds that fail busy before one can succeed, other_errno an error
  // for a bind that is not busy (0 for none), and binds the number of LOOP_SET_FD calls expected.
  struct Case {
    int busy_times;
    int other_errno;
    bool ok;
    int binds;
    std::string error;
  };
  // Two busy binds and one success make 3 calls. With 100 busy binds the limit of 16 ends the
  // loop, and EINVAL is not tried again, so it takes 1 call.
  const Case cases[] = {
      {0, 0, true, 1, ""},
      {2, 0, true, 3, ""},
      {100, 0, false, 16, "device or resource busy"},
      {0, EINVAL, false, 1, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy_times);
    FakeHost host;
    // loop7 is never in the fake's bound set, so each round finds it free again and only the bind
    // fails.
    host.get_free = 7;
    host.set_fd_busy_times = c.busy_times;
    host.set_fd_errno = c.other_errno;
    // The file is opened through the fake as well, so it counts in open_fds below.
    int file = *host.Open("cache/raw-disk.img");
    std::string tried;
    auto dev = AttachToFreeLoopDevice(host, file, &tried);
    // Only binds are counted, because each round also records control, open and status calls.
    EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                            [](const std::string& call) { return call.starts_with("LOOP_SET_FD "); }),
              c.binds);
    EXPECT_EQ(tried, "/dev/loop7");
    if (c.ok) {
      ASSERT_TRUE(dev) << dev.error().Message();
      EXPECT_EQ(dev->path, "/dev/loop7");
      EXPECT_EQ(host.open_fds.size(), 2u) << "the file and the bound device stay open";
    } else {
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error().Message(), c.error);
      EXPECT_EQ(host.open_fds.size(), 1u) << "every device tried is closed";
    }
  }
}

}  // namespace
}  // namespace internal::disk::loopdevice
