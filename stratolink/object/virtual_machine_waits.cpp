// Waits for the guest's addresses and the machine's power state, each watching properties of the
// machine on a private property collector of its own.
#include "platform/gocompat/ip.h"
#include "platform/gocompat/strings.h"
#include "stratolink/object/device_list.h"
#include "stratolink/object/virtual_machine.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/types/records/ArrayOfGuestNicInfo.gen.h"
#include "stratolink/oxla25/types/records/ArrayOfVirtualDevice.gen.h"
#include "stratolink/oxla25/types/records/VirtualEthernetCard.gen.h"
#include "stratolink/property/collector.h"

namespace stratolink::object {

namespace {

namespace wait_property = ::stratolink::property;
namespace wait_go = ::platform::gocompat;
using Changes = ::platform::rtype::List<oxtypes::PropertyChange>;

bool Assigned(const oxtypes::PropertyChange& c) { return c.Op.value == oxtypes::PropertyChangeOpAssign; }

/// The value a change carries when it is a T. A conforming server sends the watched property's
/// own type; a change of another type is passed over.
template <class T>
const T* ValueOf(const oxtypes::PropertyChange& c) {
  if (const T* v = c.Val.As<T>()) return v;
  if (const auto* v = c.Val.As<::platform::rtype::Opt<T>>()) return v->get();
  return nullptr;
}

/// Watches the paths of the machine until check answers true. The property wait reports success
/// also when the caller's context ended it: then the context's error is the outcome, as for
/// every other wait of the wrappers.
errors::Status WatchUntil(const Context& ctx, const ClientRef& c, const oxtypes::ManagedObjectReference& vm,
                          const ::platform::rtype::List<std::string>& paths,
                          const std::function<bool(const Changes&)>& check) {
  bool reached = false;
  auto pc = wait_property::DefaultCollector(c);
  auto st = wait_property::Wait(ctx, *pc, vm, paths, [&](const Changes& changes) {
    reached = check(changes);
    return reached;
  });
  if (!st) return st;
  if (!reached) {
    if (auto err = ctx.Err(); !err) return err;
  }
  return {};
}

}  // namespace

errors::Result<std::string> VirtualMachine::WaitForIP(const Context& ctx, const std::vector<bool>& v4) const {
  const bool only_v4 = v4.size() == 1 && v4.front();
  std::string ip;
  auto st = WatchUntil(ctx, c_, r_, {"guest.ipAddress"}, [&](const Changes& changes) {
    for (const auto& c : changes) {
      if (c.Name != "guest.ipAddress" || !Assigned(c)) continue;
      const auto* text = ValueOf<std::string>(c);
      if (!text) continue;
      ip = *text;
      return !only_v4 || wait_go::IsIPv4Text(ip);
    }
    return false;
  });
  if (!st) return errors::Fail(std::move(st.error()));
  return ip;
}

errors::Result<NetIPs> VirtualMachine::WaitForNetIP(const Context& ctx, bool v4,
                                                    const std::vector<std::string>& devices) const {
  NetIPs macs;
  std::map<std::string, std::string> names;  // a card's device name to its MAC address
  auto st = WatchUntil(ctx, c_, r_, {"config.hardware.device"}, [&](const Changes& changes) {
    for (const auto& c : changes) {
      if (!Assigned(c)) continue;
      const auto* listed = ValueOf<oxtypes::ArrayOfVirtualDevice>(c);
      if (!listed) continue;
      const VirtualDeviceList list = VirtualDeviceList::FromSlots(listed->VirtualDevice);
      for (const DeviceRef& d : list) {
        const auto card = d.To<oxtypes::VirtualEthernetCard>();
        if (!card) continue;
        std::string mac = wait_go::ToLower(card->MacAddress);
        // The server has not given every card its address yet.
        if (mac.empty()) return false;
        macs[mac] = {};
        names[VirtualDeviceList::Name(d)] = mac;
      }
    }
    return true;
  });
  if (!st) return errors::Fail(std::move(st.error()));

  if (!devices.empty()) {
    macs.clear();
    for (const auto& name : devices) {
      auto it = names.find(name);
      macs[it == names.end() ? name : it->second] = {};
    }
  }

  st = WatchUntil(ctx, c_, r_, {"guest.net"}, [&](const Changes& changes) {
    for (const auto& c : changes) {
      if (!Assigned(c)) continue;
      const auto* nics = ValueOf<oxtypes::ArrayOfGuestNicInfo>(c);
      if (!nics) continue;
      for (const auto& nic : nics->GuestNicInfo) {
        const std::string mac = wait_go::ToLower(nic.MacAddress);
        if (mac.empty() || !nic.IpConfig) continue;
        auto entry = macs.find(mac);
        for (const auto& ip : nic.IpConfig->IpAddress) {
          if (entry == macs.end()) continue;
          if (!v4 || wait_go::IsIPv4Text(ip.IpAddress)) entry->second.push_back(ip.IpAddress);
        }
      }
    }
    for (const auto& [mac, ips] : macs)
      if (ips.empty()) return false;
    return true;
  });
  if (!st) return errors::Fail(std::move(st.error()));
  return macs;
}

errors::Status VirtualMachine::WaitForPowerState(const Context& ctx,
                                                 const oxtypes::VirtualMachinePowerState& state) const {
  return WatchUntil(ctx, c_, r_, {"summary.runtime.powerState"}, [&](const Changes& changes) {
    for (const auto& c : changes) {
      if (c.Name != "summary.runtime.powerState") continue;
      const auto* now = ValueOf<oxtypes::VirtualMachinePowerState>(c);
      if (now && now->value == state.value) return true;
    }
    return false;
  });
}

}  // namespace stratolink::object
